// The client's side of the opening handshake: key, request text, answer check.
#pragma once

#include <string>
#include <string_view>

#include "fastws/error.h"

namespace fastws::detail {

// 16 random bytes, base64 (standard alphabet, 24 characters).
Result<std::string> makeKey();

// The upgrade request for the rewritten URL parts.
std::string upgradeRequest(std::string_view httpScheme, std::string_view host,
                           std::string_view requestUri, std::string_view key);

// The Sec-WebSocket-Accept value a server must answer for key.
std::string acceptFor(std::string_view key);

// Checks an answer's header block (status line to blank line) to the request made with key:
// status 101, an Upgrade header of "websocket" in any letter case and the accept value.
Error checkUpgradeAnswer(std::string_view block, std::string_view key);

}  // namespace fastws::detail

namespace fastws::detail {

// Where and how to connect for a ws or wss URL.
struct DialTarget {
    bool tls = false;
    std::string httpScheme;  // "http" or "https"
    std::string host;        // the URL's host text, with its port when it has one
    std::string hostname;    // host without port and IPv6 brackets: SNI and verification
    std::string port;
    std::string requestUri;  // path and query, "/" when empty
};

Result<DialTarget> parseUrl(std::string_view url);

}  // namespace fastws::detail
