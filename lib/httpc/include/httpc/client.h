// Low-level HTTPS transport shared by the program's and the danmaku library's request
// wrappers. It sends exactly what it is given and hands back exactly what it received: no
// default user agent, no cookie engine, no gzip decoding, no redirects.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpc {

struct Request {
    std::string method;  // empty = GET
    std::string url;
    std::string body;                                          // empty = none
    std::vector<std::pair<std::string, std::string>> headers;  // sent as given, in order
    size_t maxBody = 0;  // answer body limit for this request; 0 = the client's
};

struct Response {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // all received, in order
    std::string body;  // raw bytes as received (no decoding)

    // First header value by name, compared without case; empty when absent.
    std::string header(std::string_view name) const;
    // Every Set-Cookie as (name, value); attributes after the first ';' are dropped.
    std::vector<std::pair<std::string, std::string>> setCookies() const;
};

// One rule for answer sizes: a body may hold this many bytes, counted as received and again
// after unpacking (see gzip.h); past either count the answer is a failure, never a quiet
// fallback to other bytes.
inline constexpr size_t kDefaultMaxBody = 64u << 20;
// Whole-exchange limit: the stall limit alone lets an answer trickling a byte every few
// seconds hold its caller forever.
inline constexpr std::chrono::seconds kDefaultDeadline{30};

struct Options {
    std::chrono::seconds connectTimeout{10};
    std::chrono::seconds stallTimeout{10};  // read/write inactivity limit
    std::chrono::seconds idleKeep{90};      // idle connections kept for reuse
    size_t maxBody = kDefaultMaxBody;       // larger answers fail instead of growing memory
    std::chrono::seconds totalTimeout = kDefaultDeadline;  // whole exchange limit; 0 = none
    // CA bundle to trust; empty = $SSL_CERT_FILE when set, else the system default.
    std::string caFile;
};

// The failure text of a body over `limit` bytes.
std::string bodyTooLarge(size_t limit);

// Limits on what a server may send besides the body.
inline constexpr size_t kMaxHeaderBytes = 256 << 10;
inline constexpr size_t kMaxHeaderCount = 500;

// Thread-safe: one shared instance serves many threads. Connections, DNS answers and TLS
// sessions are reused across calls and threads.
class Client {
  public:
    explicit Client(Options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Returns empty on success, else a short English transport error text. The HTTP status
    // is not judged: any complete answer is a success.
    std::optional<std::string> perform(const Request&, Response&);

    const Options& options() const { return opts_; }

  private:
    struct Impl;
    Options opts_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace httpc
