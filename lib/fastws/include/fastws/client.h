// Dialing a WebSocket server.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "fastws/conn.h"
#include "fastws/error.h"

namespace fastws {

// Connects to a "ws" or "wss" URL and performs the opening handshake. wss uses TLS 1.1 or
// later with SNI, certificate and host-name checks; SSL_CERT_FILE, when set, names the only
// CA bundle trusted, otherwise the system's default paths are used. Connecting, the TLS
// handshake and the upgrade together may take at most the timeout.
Result<std::unique_ptr<Conn>> Dial(std::string_view url,
                                   std::chrono::nanoseconds timeout = defaultDeadline);

}  // namespace fastws
