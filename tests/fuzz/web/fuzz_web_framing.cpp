// Arbitrary bytes of one connection through the server's own request framing (the parser,
// its limits and the transfer-coding rule), then each framed request through the chain.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/chain.h"
#include "web/server.h"

using namespace zl::web;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// The last transfer coding of a request, trimmed and lower-cased; empty without any.
std::string lastCoding(const Request& r) {
    std::string last;
    for (const auto& [k, v] : r.headers) {
        if (lower(k) != "transfer-encoding") continue;
        size_t comma = v.rfind(',');
        std::string_view t = std::string_view(v).substr(comma == std::string::npos ? 0 : comma + 1);
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
        last = lower(t);
    }
    return last;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    ServerLimits limits;
    limits.headerLimit = 4 << 10;
    limits.bodyLimit = 16 << 10;
    Framed f = frameRequests(in, limits);
    check(f.refusal == 0 || f.refusal == 400 || f.refusal == 431);
    check(f.requests.size() <= size / 16 + 1);  // every request line takes bytes

    static AuthFailTable fails;
    RouteHandlers h;
    for (auto& one : h) one.fn = [](const Request&) { return replyTrue(); };
    ChainEnv env{[] { return std::string("the-right-token"); },
                 [](std::function<void()> fn) { fn(); },
                 [](std::function<void()> fn) { fn(); },
                 {}};
    auto chain = std::make_shared<WebChain>(std::move(env), fails, std::move(h));
    for (Request& r : f.requests) {
        check(r.body.size() <= limits.bodyLimit);
        // Nothing reaches a handler whose length came from a coding other than chunked.
        std::string last = lastCoding(r);
        bool hasTE = false;
        for (const auto& [k, v] : r.headers) hasTE = hasTE || lower(k) == "transfer-encoding";
        check(!hasTE || last == "chunked" || r.bodyTooLarge);
        r.remoteAddr = "127.0.0.1:1";
        int replies = 0;
        chain->handle(std::move(r), [&replies](Response) { ++replies; });
        check(replies == 1);
    }
    fails.authFailClear("127.0.0.1");
    return 0;
}
