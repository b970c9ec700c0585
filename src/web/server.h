#pragma once
// An event-driven HTTP/1.1 server: one loop thread owns every socket, so idle keep-alive
// connections, delayed replies and slow readers cost a little memory, never a thread.
// The request handler is called on the loop thread and must not block; it answers through
// the Reply it is given, from any thread, exactly once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "web/http_types.h"

namespace zl::web {

struct ServerLimits {
    std::chrono::milliseconds readHeader{10000};   // from the accept, later from the first byte
    std::chrono::milliseconds readRequest{30000};  // the whole request with its body
    std::chrono::milliseconds idle{60000};         // between requests on one connection
    // A reply to a request without the right token (the page, errors) must be taken in this
    // time; authorised replies (downloads) have none.
    std::chrono::milliseconds writeUnauthorised{10000};
    // Replies without the right token on one connection; the last one closes it.
    size_t unauthorisedPerConnection = 8;
    std::chrono::milliseconds shutdownGrace{5000};
    size_t bodyLimit = 1 << 20;
    size_t headerLimit = 64 << 10;
    // Open connections in all and from one address. Past either, the oldest connection that
    // never showed the right token is closed for the new one.
    size_t maxConnections = 256;
    size_t maxPerAddress = 128;
};

// Connection caps well below an open-file limit, so the recorder keeps most of its files.
ServerLimits withConnectionCaps(ServerLimits l, uint64_t openFileLimit);

// What the server makes of a connection's bytes, without a socket (tests and fuzzing): the
// requests it hands on, in order, and the status of the refusal that ends the connection (0:
// none; the bytes ran out, or the last request closes it).
struct Framed {
    std::vector<Request> requests;
    int refusal = 0;
};
Framed frameRequests(std::string_view bytes, const ServerLimits& limits);

// Sends the reply of one request; callable from any thread, also after the server is gone
// (then it is dropped). Later calls are ignored.
using Reply = std::function<void(Response)>;
using AsyncHandler = std::function<void(Request&&, Reply)>;

class HttpServer {
  public:
    HttpServer(ServerLimits limits, AsyncHandler handler);
    // Connections still answered by a handler keep the loop's state alive until their reply.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // host empty: every interface (IPv6 and IPv4). port 0 picks a free one.
    Status listen(const std::string& host, uint16_t port);
    uint16_t port() const;
    // Runs the loop on the calling thread until a shutdown has finished.
    void serve();
    // From any thread: stops accepting, closes idle connections and lets running requests end;
    // past the grace every connection is closed. done(false) tells that the grace passed.
    void shutdown(std::function<void(bool inTime)> done = {});
    // Open connections, for tests and benchmarks (loop-thread count, read racily).
    size_t connections() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zl::web
