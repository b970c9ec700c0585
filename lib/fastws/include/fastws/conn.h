// A client WebSocket connection.
//
// Made by Dial (client.h). There is no thread of its own: ReadMessage reads and decodes
// frames from the network on the calling thread, answers pings and close frames. Writes
// that the reading thread makes while received data is still buffered (the answers to a
// batch of messages that arrived together) are held and leave together in one write, each
// still its own frame, in order: before the next read waits for the network, with the next
// write that goes out at once (from any thread), when 64 KiB are held, or with a close.
// A write that fails part way through a frame, or a held write that cannot go out, fails
// the connection: the transport is shut down and every later write returns that first
// error, as does the next read. Thread safety: any number of threads may write
// (WriteMessage, WriteFrame, CloseString, Close) at once, frames never interleave. One
// thread at a time reads (ReadMessage, ReadFrame); CloseString may run while another thread
// reads. The timeouts and the payload limit may be changed from any thread and apply from
// the next frame. Destroying a Conn closes it without waiting; no other thread may still be
// using it then.
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fastws/error.h"
#include "fastws/frame.h"

namespace fastws {

namespace detail {
class Transport;
class BufferedReader;
}  // namespace detail

// Read and write timeout of a new connection.
inline constexpr std::chrono::nanoseconds defaultDeadline = std::chrono::seconds(8);

class Conn {
  public:
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // The next whole message, appended to buf, and its mode. The peer's close frame is
    // answered and gives Error::eof(); every failure closes the connection.
    Result<fastws::Mode> ReadMessage(std::vector<std::uint8_t>& buf);

    // Sends one message as one masked frame; returns the payload size written.
    Result<std::size_t> WriteMessage(fastws::Mode mode, std::span<const std::uint8_t> data);
    Result<std::size_t> WriteMessage(fastws::Mode mode, std::string_view data);
    // WriteMessage with the connection's default mode.
    Result<std::size_t> Write(std::span<const std::uint8_t> data);

    // The next frame off the network into fr, as received. Waits at most the read timeout.
    Error ReadFrame(Frame& fr);
    // Sends fr (header bits, status and payload) masked with a fresh key.
    Error WriteFrame(const Frame& fr);

    // Work for the thread that reads, done while ReadMessage or ReadFrame waits for the
    // network (so a reader needs no timer thread beside it): from at on, task runs on that
    // thread (it may write) and returns when it is due next, time_point::max() for never.
    // Not run once the connection is closing; an empty task removes it. Called by the
    // thread that reads, or before reading starts.
    void SetIdleTask(std::chrono::steady_clock::time_point at,
                     std::function<std::chrono::steady_clock::time_point()> task);
    // The read waiting for the network, or the next one to wait, returns
    // ErrorKind::Interrupted without closing the connection; a message partly read by then
    // is dropped, so what follows is a close. Any thread; never blocks.
    void Interrupt();

    // Orderly close with status 1000 and the reason: waits up to 5 seconds for the peer's
    // close frame. A write in progress is cut short rather than waited for (the close frame
    // then cannot go out). A second close gives Error::eof().
    Error CloseString(std::string_view reason);
    Error Close() { return CloseString({}); }

    // 0 switches the timeout off.
    void SetReadTimeout(std::chrono::nanoseconds d) { readTimeout_.store(d.count()); }
    void SetWriteTimeout(std::chrono::nanoseconds d) { writeTimeout_.store(d.count()); }
    std::chrono::nanoseconds ReadTimeout() const {
        return std::chrono::nanoseconds(readTimeout_.load());
    }
    std::chrono::nanoseconds WriteTimeout() const {
        return std::chrono::nanoseconds(writeTimeout_.load());
    }

    // Closed, or failed by a write cut short (see above).
    bool IsClosed() const { return closed_.load() || broken_.load(); }

    // Reads, waits and writes of the transport below (socket calls, or TLS calls over TLS).
    struct Counts {
        std::uint64_t reads = 0, waits = 0, writes = 0;
    };
    Counts TransportCounts() const;

    // Values for the caller's own use; the library never reads them.
    void SetUserValue(const std::string& key, std::any value);
    std::any UserValue(const std::string& key) const;

    // Default mode of Write.
    std::atomic<fastws::Mode> Mode{ModeText};
    // Largest accepted frame payload (and assembled message); 0 means up to 4 GiB.
    std::atomic<std::uint64_t> MaxPayloadSize{DefaultPayloadSize};

  private:
    friend class Dialer;
    Conn(std::unique_ptr<detail::Transport> c, std::unique_ptr<detail::BufferedReader> bf);

    // The caller has the read turn.
    Error readFrameLocked(Frame& fr);
    void holdWrites(bool on);
    Error writeRaw(bool fin, std::uint8_t code, const std::uint8_t* status,
                   std::span<const std::uint8_t> payload);
    // The caller holds lck_.
    Error writeLocked(bool fin, std::uint8_t code, const std::uint8_t* status,
                      std::span<const std::uint8_t> payload,
                      std::chrono::nanoseconds overrideTimeout);
    Error flushLocked(std::chrono::nanoseconds overrideTimeout);
    std::uint8_t* reserveWrite(std::size_t n);
    Error failWrite(Error err);
    bool nextMaskKey(std::uint8_t* key);
    std::unique_lock<std::mutex> lockForClose();
    std::chrono::nanoseconds closeWriteTimeout() const;
    Error brokenError() const;
    Error sendClose(const std::uint8_t* status, std::span<const std::uint8_t> reason);
    // byReader: the calling thread has the read turn.
    Error closeConn(bool waitForPeer, bool byReader);
    void awaitPeerClose(std::chrono::steady_clock::time_point until);
    Error failRead(Error err);

    std::unique_ptr<detail::Transport> c_;
    std::unique_ptr<detail::BufferedReader> bf_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> peerClosed_{false};  // the peer's close frame has been read
    std::atomic<bool> closeSent_{false};   // ours is out: the peer's is its answer
    std::atomic<bool> ended_{false};       // closed and done waiting: nothing more is read
    // One reader of the network at a time: the turn is taken under readMu_.
    std::mutex readMu_;
    std::condition_variable readFree_;
    bool reading_ = false;
    class ReadTurn;
    Frame frame_;           // the frame being read; by the reader
    bool holding_ = false;  // the reader's view of heldFor_
    static constexpr bool server_ = false;
    static constexpr bool compress_ = false;
    std::mutex lck_;  // serialises frame writes; guards the fields below
    // Frames held back, then the frame being written: [0, wlen_) of wcap_ bytes.
    std::unique_ptr<std::uint8_t[]> wbuf_;
    std::size_t wcap_ = 0, wlen_ = 0;
    std::thread::id heldFor_;               // writes of this thread are held; none when empty
    std::array<std::uint8_t, 256> keys_{};  // random bytes for mask keys
    std::size_t keyPos_ = 256;
    // The first write error that cut a frame; set once under lck_, then broken_.
    Error brokenErr_;
    std::atomic<bool> broken_{false};
    mutable std::mutex userMu_;
    std::map<std::string, std::any> userValues_;
    std::atomic<std::int64_t> readTimeout_{defaultDeadline.count()};
    std::atomic<std::int64_t> writeTimeout_{defaultDeadline.count()};
};

}  // namespace fastws
