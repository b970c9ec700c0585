#include "fastws/client.h"

#include "bytes.h"
#include "transport.h"
#include "upgrader.h"

namespace fastws {

namespace detail {

namespace {

// Largest upgrade answer accepted, status line and headers together.
constexpr std::size_t kMaxAnswer = 16 * 1024;

Error badUrl(std::string_view url) {
    return {ErrorKind::Url, "invalid WebSocket URL \"" + std::string(url) + "\""};
}

// Bytes that would break the request line or a header if copied into it.
bool unsafeForRequest(std::string_view s) {
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

Result<DialTarget> parseUrl(std::string_view url) {
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return badUrl(url);
    std::string scheme(url.substr(0, sep));
    for (char& ch : scheme)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    std::string_view rest = url.substr(sep + 3);
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos)
        rest = rest.substr(0, hash);
    const std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    if (authority.empty() || unsafeForRequest(authority) || unsafeForRequest(tail))
        return badUrl(url);

    DialTarget t;
    t.tls = scheme != "ws";
    t.httpScheme = t.tls ? "https" : "http";
    t.host = std::string(authority);
    const std::string defaultPort = t.tls ? "443" : "80";

    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return badUrl(url);
        t.hostname = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (after.empty()) {
            t.port = defaultPort;
        } else if (after.front() == ':' && after.size() > 1) {
            t.port = std::string(after.substr(1));
        } else {
            return badUrl(url);
        }
    } else if (const std::size_t colon = authority.find(':'); colon == std::string_view::npos) {
        t.hostname = t.host;
        t.port = defaultPort;
    } else {
        t.hostname = std::string(authority.substr(0, colon));
        t.port = std::string(authority.substr(colon + 1));
        if (t.hostname.empty() || t.port.empty()) return badUrl(url);
    }
    for (char ch : t.port)
        if (ch < '0' || ch > '9') return badUrl(url);

    t.requestUri = std::string(tail);
    if (t.requestUri.empty() || t.requestUri.front() == '?') t.requestUri.insert(0, "/");
    return t;
}

}  // namespace detail

class Dialer {
  public:
    static Result<std::unique_ptr<Conn>> dial(std::string_view url,
                                              std::chrono::nanoseconds timeout) {
        auto target = detail::parseUrl(url);
        if (!target) return target.error();
        const auto deadline = detail::deadlineAfter(timeout);

        auto fd = detail::connectTcp(target->hostname, target->port, deadline);
        if (!fd) return fd.error();
        std::unique_ptr<detail::Transport> transport;
        if (target->tls) {
            auto tls = detail::startTls(*fd, target->hostname, deadline);
            if (!tls) return tls.error();
            transport = std::move(tls.value());
        } else {
            transport = std::make_unique<detail::TcpTransport>(*fd);
        }

        auto key = detail::makeKey();
        if (!key) return key.error();
        const std::string req =
            detail::upgradeRequest(target->httpScheme, target->host, target->requestUri, *key);
        if (Error e = transport->writeAll(reinterpret_cast<const std::uint8_t*>(req.data()),
                                          req.size(), deadline))
            return e;

        auto bf = std::make_unique<detail::BufferedReader>(*transport);
        bf->setDeadline(deadline);
        auto answer = bf->readHeaderBlock(detail::kMaxAnswer);
        if (!answer) return answer.error();
        if (Error e = detail::checkUpgradeAnswer(*answer)) return e;
        return std::unique_ptr<Conn>(new Conn(std::move(transport), std::move(bf)));
    }
};

Result<std::unique_ptr<Conn>> Dial(std::string_view url, std::chrono::nanoseconds timeout) {
    return Dialer::dial(url, timeout);
}

}  // namespace fastws
