// Arbitrary requests through the body decoder, the route table and the whole request chain.
// Input: method, path, query and one header value on the first four lines, the body after.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/body_decoder.h"
#include "web/chain.h"
#include "web/routes.h"

using namespace zl::web;

namespace {

// Cuts the first line off in and returns it without its newline. With no newline left it takes
// everything and leaves in empty, so a short input gives empty values for the remaining parts.
std::string_view line(std::string_view& in) {
    size_t nl = in.find('\n');
    std::string_view out = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    return out;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    Request req;
    req.method = std::string(line(in));
    req.path = std::string(line(in));
    req.rawQuery = std::string(line(in));
    std::string auth(line(in));
    // The fourth line fills both headers and, below, the peer address, which therefore need not
    // look like an address at all.
    req.headers = {{"Authorization", auth}, {"X-Auth-Token", auth}};
    req.body = std::string(in);
    req.remoteAddr = auth;

    RouteMatch m = matchRoute(req.method, req.path);
    if (m.kind == RouteMatch::found) {
        // The id of a found route is used directly as an index into kRoutes, so the checks also
        // prove that table and ids are in the same order.
        const Route& r = kRoutes[static_cast<size_t>(m.id)];
        check(r.path == req.path);
        check(r.method == req.method || (r.method == "GET" && req.method == "HEAD"));
    }
    if (m.kind == RouteMatch::wrongMethod) check(!m.allow.empty());

    int64_t n = 0;
    bool b = false;
    std::string s;
    std::optional<int64_t> oi;
    std::optional<double> od;
    std::vector<std::string> list;
    // The outcome is ignored; decoding only has to survive any body, with one field of each kind
    // asked for.
    BodyFields()
        .integer("uid", n)
        .boolean("danmu", b)
        .text("token", s)
        .optInteger("bitrate", oi)
        .optNumber("offset", od)
        .textList("videos", list)
        .decode(req);

    // The whole chain with the delay and the workers run at once.
    static AuthFailTable fails;
    bool reached = false;
    RouteHandlers h;
    for (auto& one : h)
        one.fn = [&reached](const Request&) {
            reached = true;
            return replyTrue();
        };
    // Both runners call their function on the spot, so every reply has arrived when handle returns
    // and the count can be checked right after it.
    ChainEnv env{[] { return std::string("the-right-token"); },
                 [](std::function<void()> fn) { fn(); },
                 [](std::function<void()> fn) { fn(); },
                 {}};
    auto chain = std::make_shared<WebChain>(std::move(env), fails, std::move(h));
    int replies = 0;
    // Passes a copy, because req is read again below.
    chain->handle(Request(req), [&replies](Response r) {
        ++replies;
        check(r.header("X-Frame-Options").has_value());
    });
    check(replies == 1);
    // A handler under /api/ may run only when the request carried the right token.
    if (req.path.rfind("/api/", 0) == 0 && reached)
        check(authTokenFromRequest(req) == "the-right-token");
    // The table is static, so failures left in it would make the next input's result depend on
    // this one.
    fails.authFailClear(clientIP(req));
    return 0;
}
