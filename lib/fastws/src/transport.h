// Byte transports under a connection: plain TCP and TLS over TCP, both on non-blocking
// sockets with absolute deadlines. One thread may read while others write; shutdown() may
// be called from any thread and wakes every blocked call. close() releases the socket and
// must only run once no other thread uses the transport.
//
// A read that finds nothing to take first runs the wait hook (the connection writes what it
// held back), then waits; while it waits, the idle task runs at its times, and interrupt()
// from any thread ends the wait. After a read that emptied the socket the next one waits for data
// before it reads, so a reader that keeps up costs one poll and one read per arrival, not a
// failed read besides.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "fastws/error.h"

typedef struct ssl_st SSL;

namespace fastws::detail {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

inline Deadline deadlineAfter(std::chrono::nanoseconds d) {
    return d.count() > 0 ? Clock::now() + d : kNoDeadline;
}

class Transport {
  public:
    explicit Transport(int fd);
    virtual ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // At least one byte, unless the stream ends (Error::eof), the deadline passes
    // (Error::timeout) or the transport was shut down (Error::closed).
    virtual Result<std::size_t> readSome(std::uint8_t* p, std::size_t n, Deadline d) = 0;
    // Writes all n bytes. On failure *started (when given) tells whether the stream may
    // hold part of them: it is then cut mid-write and no later write can mend it.
    virtual Error writeAll(const std::uint8_t* p, std::size_t n, Deadline d, bool* started) = 0;

    // Bytes the transport has taken off the socket but not yet handed out (TLS records).
    virtual bool hasBuffered() { return false; }
    // Runs on the reading thread just before a read waits for the network.
    void setWaitHook(std::function<void()> hook) { waitHook_ = std::move(hook); }
    // Runs on the reading thread while a read waits, once at has come; it returns when it
    // is due next. Set by the reading thread.
    void setIdleTask(Deadline at, std::function<Deadline()> task) {
        idleAt_ = at;
        idleTask_ = std::move(task);
    }
    // The read waiting for the network, or the next one to wait, fails with
    // Error::interrupted() instead. Any thread; never blocks.
    void interrupt();

    // Calls into the system: reads (including failed ones), waits, writes. For tests and
    // benchmarks; each counter is touched by one thread at a time but read by any.
    struct Counts {
        std::atomic<std::uint64_t> reads{0}, waits{0}, writes{0};
    };
    const Counts& counts() const { return counts_; }

    // Wakes blocked calls and makes later ones fail; idempotent.
    virtual void shutdown();
    // Releases the socket; the result of the first call, Error::closed() afterwards.
    virtual Error close();

  protected:
    // Waits until fd has the events, the deadline passes or shutdown() is called; a wait of
    // the reader also ends at interrupt().
    Error waitFd(short events, Deadline d, bool reader = false);
    void drainWake();
    Error sysError(const char* op, int err) const;
    // The hook, then waitFd(POLLIN): what a read does when nothing has arrived.
    Error waitReadable(Deadline d);

    std::function<void()> waitHook_;
    std::function<Deadline()> idleTask_;
    Deadline idleAt_ = kNoDeadline;
    Counts counts_;
    // The last read emptied the socket, or a write went out since (its answer is not there
    // yet): the next read waits first instead of failing once. Only ever a guess that costs a
    // call when wrong, so a write may set it while a read runs.
    std::atomic<bool> drained_{false};

    int fd_;
    int wakeFd_;
    std::atomic<bool> shut_{false};
    std::atomic<bool> interrupted_{false};  // not yet reported by a read
    std::mutex wakeMu_;                     // guards released_ and closing wakeFd_
    bool released_ = false;
};

class TcpTransport final : public Transport {
  public:
    using Transport::Transport;
    Result<std::size_t> readSome(std::uint8_t* p, std::size_t n, Deadline d) override;
    Error writeAll(const std::uint8_t* p, std::size_t n, Deadline d, bool* started) override;
};

class TlsTransport final : public Transport {
  public:
    TlsTransport(int fd, SSL* ssl);
    ~TlsTransport() override;
    Result<std::size_t> readSome(std::uint8_t* p, std::size_t n, Deadline d) override;
    Error writeAll(const std::uint8_t* p, std::size_t n, Deadline d, bool* started) override;
    bool hasBuffered() override;
    void shutdown() override;
    Error close() override;

    // Client handshake with SNI and host-name verification for host.
    Error handshake(Deadline d);

  private:
    Error sslError(int code, const char* op);

    SSL* ssl_;
    std::mutex mu_;  // OpenSSL calls on one SSL object never overlap
    bool writePending_ = false;
};

// A connected TCP socket (non-blocking) to host:port, or an error.
Result<int> connectTcp(const std::string& host, const std::string& port, Deadline d);

// A TLS transport over fd for serverName; verification on. Takes ownership of fd.
Result<std::unique_ptr<Transport>> startTls(int fd, const std::string& serverName, Deadline d);

}  // namespace fastws::detail
