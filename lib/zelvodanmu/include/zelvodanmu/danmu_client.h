#pragma once
// The transport of a danmaku session: one whole packet per Read and per Write. A
// session reads, and does its timed work, on one thread; implementations must still keep
// each written packet whole when writes come from several, and let Close run while a
// Read waits.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "zelvodanmu/error.h"

namespace zelvodanmu {

using DanmuClientType = uint8_t;
inline constexpr DanmuClientType WebSocketDanmuClientType = 0;

// The ordinary ends of a read: the peer or this side ended the stream, or the
// connection was already closed here. A session ends on them without an error.
inline Error errEOF() {
    return Error("EOF", Error::Kind::endOfStream);
}
inline Error errClosedConn() {
    return Error("use of closed network connection", Error::Kind::closedConn);
}
// What a Read ended by Interrupt returns: an ordinary end, the connection is closed next.
inline Error errInterrupted() {
    return Error("read interrupted", Error::Kind::closedConn);
}
inline bool isOrdinaryEnd(const Error& e) {
    return e.kind() == Error::Kind::endOfStream || e.kind() == Error::Kind::closedConn;
}

class DanmuClient {
  public:
    virtual ~DanmuClient() = default;
    // Orderly close with the reason; succeeds when there is nothing to close.
    virtual Status Close(std::string_view reason) = 0;
    virtual Status Dial(std::string_view address) = 0;
    // The next whole packet into buffer (replacing its bytes, growing it when needed).
    virtual Result<size_t> Read(std::vector<uint8_t>& buffer) = 0;
    virtual DanmuClientType Type() const = 0;
    virtual Result<size_t> Write(std::span<const uint8_t> bytes) = 0;
    // Work done by the reading thread while Read waits for a packet: from at on, task runs
    // there (it may Write) and returns when it is due next, time_point::max() for never. An
    // empty task removes it. Called by the reading thread.
    virtual void SetIdleTask(std::chrono::steady_clock::time_point at,
                             std::function<std::chrono::steady_clock::time_point()> task) = 0;
    // The Read waiting, or the next one to wait, returns errInterrupted(). Any thread;
    // never blocks.
    virtual void Interrupt() = 0;
};

// Over fastws; read and write timeouts of 10 s. Thread-safe as above.
std::shared_ptr<DanmuClient> newWebSocketDanmuClient();

}  // namespace zelvodanmu
