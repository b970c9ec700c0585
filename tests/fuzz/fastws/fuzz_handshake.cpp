// Feeds arbitrary text to the upgrade answer check and the URL parser. The answer comes
// from the server; a URL may come from a site answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "upgrader.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool safe(std::string_view s) {
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const fastws::Error answer = fastws::detail::checkUpgradeAnswer(text, key);
    check(answer.ok() || answer.message() == "cannot upgrade connection");
    // Nothing passes without the accept value for this key.
    if (answer.ok()) check(text.find(fastws::detail::acceptFor(key)) != std::string_view::npos);

    auto t = fastws::detail::parseUrl(text);
    if (t.ok()) {
        // Whatever reaches the request line and headers cannot split them.
        check(!t->hostname.empty() && !t->port.empty());
        check(safe(t->host) && safe(t->requestUri));
        check(t->requestUri.front() == '/');
        for (char c : t->port) check(c >= '0' && c <= '9');
        const std::string req =
            fastws::detail::upgradeRequest(t->httpScheme, t->host, t->requestUri, "k");
        check(req.find("\r\n\r\n") == req.size() - 4);
    }
    return 0;
}
