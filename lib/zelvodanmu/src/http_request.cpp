/*
 * Sends the HTTP requests, filling in the cookies and headers a caller left out, and returns their
 * bodies. doRequest builds and performs one exchange, request adds reading the body on top of it,
 * and getDeviceID looks only at the cookies of the answer. When no client is given they all share
 * one default client. Errors gain the name of each function they pass through.
 */
#include <fmt/format.h>

#include "httpc/gzip.h"
#include "zelvodanmu/encoding.h"
#include "zelvodanmu/site_api.h"
#include "zelvodanmu/site_hosts.h"

namespace zelvodanmu {
// Created on first use and shared from then on; initialisation of a local static is thread-safe.
httpc::Client& defaultClient() {
    static httpc::Client client([] {
        httpc::Options o;
        o.stallTimeout = std::chrono::seconds(10);  // read and write timeout
        o.idleKeep = std::chrono::seconds(90);      // maxIdleConnDuration
        // Answers and the whole-exchange deadline keep the transport's defaults.
        return o;
    }());
    return client;
}

// The decimal part is not zero-padded, so the result has 8 to 16 characters: 1 to 9 digits
// followed by 7 hex digits.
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
    // Settled before the cookies, because the request id below contains the MD5 of the referer
    // that is actually sent.
    const std::string referer = hc.referer.empty() ? liveRootURL() : hc.referer;
    if (!hc.deviceID.empty()) cookies.push_back({"_did", hc.deviceID});
    if (!hc.noReqID) {
        std::string reqID = genRandomNum(entropy) + "_self_" + md5Hex(referer);
        // Both cookies carry the same id, the group one with "_0" appended, so the id is generated
        // once and reused.
        cookies.push_back({"cur_req_id", reqID});
        cookies.push_back({"cur_group_id", reqID + "_0"});
    }
    // Caller cookies come first, then the added ones, all joined into a single header such as
    // "a=1; b=2". With no cookies the header is left out entirely.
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
    // Only a failed exchange is an error here; the response is returned whatever its status.
    if (auto err = client.perform(req, resp)) return fail(*err);
    return resp;
}

Result<std::string> getBody(httpc::Response resp, size_t limit) {
    // httpc looks headers up without case, which covers both spellings.
    std::string body;
    if (auto err = httpc::answerBody(std::move(resp), body, limit)) return Error(std::move(*err));
    return body;
}

Result<std::string> request(const httpClient& hc, const Entropy& entropy) {
    auto resp = doRequest(hc, entropy);
    if (!resp) return Error::wrap("request", resp.error());
    // Chosen by the same rule as in doRequest, so the body limit is that of the client which
    // performed the exchange.
    const httpc::Client& client = hc.client ? *hc.client : defaultClient();
    auto body = getBody(std::move(*resp), client.options().maxBody);
    if (!body) return Error::wrap("request", body.error());
    return body;
}

// Asks for the live root page without a device id and returns the first "_did" cookie the answer
// sets. The body is not read, and an answer without that cookie is an error.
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
