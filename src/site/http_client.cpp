/*
 * Turns an httpClient description into one exchange on a transport and unwraps the answer's body.
 * doRequest fills in defaults, gathers the cookies into one header and drops values that would
 * break a header line; getBody then consumes the response it returned. The device id is a
 * Requester's only state besides its mutex, so requests may run while another thread changes it.
 */
#include "site/http_client.h"

#include "core/log.h"
#include "httpc/gzip.h"

namespace zl {

httpc::Client& defaultClient() {
    // The static's initialiser runs once even when several threads make the first call together.
    // The client is left on the heap so that threads still sending during program exit find it
    // alive.
    static httpc::Client* c = [] {
        httpc::Options o;
        o.connectTimeout = std::chrono::seconds(10);
        o.stallTimeout = std::chrono::seconds(10);
        o.idleKeep = std::chrono::seconds(90);
        return new httpc::Client(o);
    }();
    return *c;
}

void Requester::setDeviceID(std::string id) {
    std::lock_guard lk(mu_);
    deviceID_ = std::move(id);
}

std::string Requester::deviceID() const {
    std::lock_guard lk(mu_);
    return deviceID_;
}

namespace {

// Cookie values go out verbatim in one header line: keep bytes that cannot end the header or
// start another cookie out of it.
bool cookieSafe(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f || c == ';') return false;
    return true;
}

bool headerSafe(std::string_view s) {
    for (unsigned char c : s)
        if (c == '\r' || c == '\n' || c == 0) return false;
    return true;
}

}  // namespace

Result<httpc::Response> Requester::doRequest(const httpClient& c) const {
    if (c.url.empty()) return Error("请求的 url 不能为空");
    httpc::Client& client = c.client ? *c.client : defaultClient();
    httpc::Request req;
    req.method = c.method.empty() ? "GET" : c.method;
    req.url = c.url;
    req.body = c.body;
    req.maxBody = c.maxBody ? c.maxBody : kMaxAnswerBody;
    std::string cookies;
    auto addCookie = [&](std::string_view name, std::string_view value) {
        // An unusable cookie is dropped and the request still goes out. A name holding '=' would
        // be split in the wrong place: name "a=b" with value "c" would read as cookie "a" with
        // value "b=c".
        if (name.empty() || !cookieSafe(name) || !cookieSafe(value) ||
            name.find('=') != std::string_view::npos)
            return;
        if (!cookies.empty()) cookies += "; ";
        cookies.append(name).append("=").append(value);
    };
    for (const auto& ck : c.cookies) addCookie(ck.name, ck.value);
    std::string ua = c.userAgent.empty() ? std::string(kDesktopUA) : c.userAgent;
    if (headerSafe(ua)) req.headers.emplace_back("User-Agent", ua);
    if (!c.contentType.empty() && headerSafe(c.contentType))
        req.headers.emplace_back("Content-Type", c.contentType);
    if (!c.referer.empty() && headerSafe(c.referer)) req.headers.emplace_back("Referer", c.referer);
    // deviceID() hands back a copy, so the mutex is not held during the exchange.
    if (std::string did = deviceID(); !did.empty()) addCookie("_did", did);
    if (!cookies.empty()) req.headers.emplace_back("Cookie", cookies);
    req.headers.emplace_back("Accept-Encoding", "gzip");

    httpc::Response resp;
    if (auto err = client.perform(req, resp)) {
        lPrintErrf("Recovering from panic in doRequest(), the error is: %v", *err);
        return Error(goSprintf("请求 %s 时出错，错误为 %v", c.url, *err));
    }
    return resp;
}

Result<std::string> getBody(httpc::Response&& r, size_t limit, size_t pad) {
    std::string body;
    if (auto err = httpc::answerBody(std::move(r), body, limit, pad)) return Error(std::move(*err));
    return body;
}

}  // namespace zl
