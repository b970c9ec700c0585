#include <zlib.h>

#include <fmt/format.h>

#include "zelvodanmu/encoding.h"
#include "zelvodanmu/site_api.h"
#include "zelvodanmu/site_hosts.h"

namespace zelvodanmu {
namespace {

// A gzip answer that inflates beyond this is treated as not gzip (raw body kept),
// so a small hostile answer cannot blow up into gigabytes.
constexpr size_t kMaxInflated = 64 << 20;

bool gunzip(std::string_view in, std::string& out) {
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = uInt(in.size());
    if (in.size() > UINT32_MAX) {
        inflateEnd(&zs);
        return false;
    }
    char buf[16384];
    bool ok = false;
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        int rc = inflate(&zs, Z_NO_FLUSH);
        size_t got = sizeof buf - zs.avail_out;
        if (out.size() + got > kMaxInflated) break;
        out.append(buf, got);
        if (rc == Z_STREAM_END) {
            if (zs.avail_in == 0) {
                ok = true;
                break;
            }
            // Another gzip member follows.
            if (inflateReset(&zs) != Z_OK) break;
            continue;
        }
        if (rc != Z_OK) break;
        if (got == 0 && zs.avail_in == 0) break;  // truncated stream
    }
    inflateEnd(&zs);
    return ok;
}

}  // namespace

httpc::Client& defaultClient() {
    static httpc::Client client([] {
        httpc::Options o;
        o.stallTimeout = std::chrono::seconds(10);  // read and write timeout
        o.idleKeep = std::chrono::seconds(90);      // maxIdleConnDuration
        return o;
    }());
    return client;
}

std::string genRandomNum(const Entropy& entropy) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = std::to_string(entropy.uniformBelow(1000000000));
    for (int i = 0; i < 7; ++i) out += hex[entropy.uniformBelow(16)];
    return out;
}

Result<httpc::Response> doRequest(const httpClient& hc, const Entropy& entropy) {
    auto fail = [](std::string text) { return Error::wrap("doRequest", Error(std::move(text))); };
    httpc::Client& client = hc.client ? *hc.client : defaultClient();
    if (hc.url.empty()) return fail("请求的 url 不能为空");

    httpc::Request req;
    req.url = hc.url;
    req.body = hc.body;
    req.method = hc.method.empty() ? "GET" : hc.method;

    std::vector<Cookie> cookies = hc.cookies;
    const std::string referer = hc.referer.empty() ? liveRootURL() : hc.referer;
    if (!hc.deviceID.empty()) cookies.push_back({"_did", hc.deviceID});
    if (!hc.noReqID) {
        std::string reqID = genRandomNum(entropy) + "_self_" + md5Hex(referer);
        cookies.push_back({"cur_req_id", reqID});
        cookies.push_back({"cur_group_id", reqID + "_0"});
    }
    if (!cookies.empty()) {
        std::string line;
        for (const auto& c : cookies) {
            if (!line.empty()) line += "; ";
            line += c.Name + "=" + c.Value;
        }
        req.headers.emplace_back("Cookie", std::move(line));
    }
    if (!hc.contentType.empty()) req.headers.emplace_back("Content-Type", hc.contentType);
    req.headers.emplace_back("Referer", referer);
    req.headers.emplace_back("User-Agent", hc.userAgent.empty() ? kUserAgent : hc.userAgent);
    req.headers.emplace_back("Accept-Encoding", "gzip");

    httpc::Response resp;
    if (auto err = client.perform(req, resp)) return fail(*err);
    return resp;
}

std::string getBody(const httpc::Response& resp) {
    // httpc looks headers up without case, which covers both spellings.
    if (resp.header("content-encoding") == "gzip") {
        std::string out;
        if (gunzip(resp.body, out)) return out;
    }
    return resp.body;
}

Result<std::string> request(const httpClient& hc, const Entropy& entropy) {
    auto resp = doRequest(hc, entropy);
    if (!resp) return Error::wrap("request", resp.error());
    return getBody(*resp);
}

Result<std::string> getDeviceID(httpc::Client* client, const Entropy& entropy) {
    httpClient hc;
    hc.client = client;
    hc.url = liveRootURL();
    auto resp = doRequest(hc, entropy);
    if (!resp) return Error::wrap("getDeviceID", resp.error());
    for (const auto& [name, value] : resp->setCookies())
        if (name == "_did") return value;
    return Error::wrap("getDeviceID", Error("无法获取 didCookie"));
}

Result<std::string> GetDeviceID() {
    return getDeviceID();
}

}  // namespace zelvodanmu
