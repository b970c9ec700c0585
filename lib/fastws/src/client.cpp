/*
 * Turns a URL into an open connection: it connects over TCP, adds TLS if the URL asks for it,
 * sends the upgrade request and checks the answer. The first step to fail ends the dial with its
 * error. The transport and its reader then pass together to the new Conn.
 */
#include "fastws/client.h"

#include "bytes.h"
#include "transport.h"
#include "upgrader.h"

namespace fastws {

namespace {

// Largest upgrade answer accepted, status line and headers together.
constexpr std::size_t kMaxAnswer = 16 * 1024;

}  // namespace

class Dialer {
  public:
    static Result<std::unique_ptr<Conn>> dial(std::string_view url,
                                              std::chrono::nanoseconds timeout) {
        auto target = detail::parseUrl(url);
        if (!target) return target.error();
        // A fixed point in time shared by all later steps, so a slow connect leaves less for TLS
        // and the upgrade.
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
                                          req.size(), deadline, nullptr))
            return e;

        auto bf = std::make_unique<detail::BufferedReader>(*transport);
        bf->setDeadline(deadline);
        auto answer = bf->readHeaderBlock(kMaxAnswer);
        if (!answer) return answer.error();
        if (Error e = detail::checkUpgradeAnswer(*answer, *key)) return e;
        // The reader goes along because it may already hold frame bytes that followed the answer.
        // Its reference to the transport stays valid, as moving the unique_ptr does not move the
        // object. Conn's constructor is private, so make_unique cannot be used here.
        return std::unique_ptr<Conn>(new Conn(std::move(transport), std::move(bf)));
    }
};

Result<std::unique_ptr<Conn>> Dial(std::string_view url, std::chrono::nanoseconds timeout) {
    return Dialer::dial(url, timeout);
}

}  // namespace fastws
