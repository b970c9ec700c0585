#pragma once
// The web handlers' view of HTTP: a decoded request in, a reply out. The server adapts its
// library to these, so every handler is a plain function that tests call without a socket.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/unique_fd.h"

namespace zl::web {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;         // "GET", "HEAD", "POST", ... as sent
    std::string path;           // percent-decoded path, no query
    std::string rawQuery;       // the text after '?', undecoded
    HeaderList headers;         // as received, in order
    std::string body;           // at most the body cap
    bool bodyTooLarge = false;  // the body passed the cap; `body` holds what fit
    std::string remoteAddr;     // "ip:port", IPv6 as "[addr]:port"

    // First header of that name, names compared without regard to letter case.
    std::optional<std::string_view> header(std::string_view name) const;
    // First query parameter of that name, decoded (+ as blank, %XX).
    std::optional<std::string> query(std::string_view name) const;
};

// A file sent as the body: `length` bytes from `offset` of the open descriptor, which the
// reply owns. The server streams it; it is never read into memory.
struct FileBody {
    UniqueFd fd;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct Response {
    int status = 200;
    HeaderList headers;
    std::string body;
    std::optional<FileBody> file;  // when set, sent instead of `body`
    bool closeConnection = false;  // close the connection after this reply
    // Sent only after this wait (the failed-token delay), held by the server, not a thread.
    std::chrono::milliseconds delay{0};
    // The request showed the right token: its connection is kept before strangers' ones and
    // the reply has no write deadline.
    bool authorised = false;

    void setHeader(std::string name, std::string value);
    std::optional<std::string_view> header(std::string_view name) const;
};

using Handler = std::function<Response(const Request&)>;

// The shared reply conventions.
Response replyTrue();                                       // 200, application/json, `true`
Response replyJSON(std::string document);                   // 200, application/json, as given
Response replyError(int status, std::string_view message);  // text/plain, nosniff, message + "\n"

}  // namespace zl::web
