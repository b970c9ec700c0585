#pragma once
// The transport of a danmaku session: one whole packet per Read and per Write. A
// session reads from one thread and writes from several; implementations must keep
// each written packet whole and let Close run while a Read waits.
#include <cstddef>
#include <cstdint>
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
};

// Over fastws; read and write timeouts of 10 s. Thread-safe as above.
std::shared_ptr<DanmuClient> newWebSocketDanmuClient();

}  // namespace zelvodanmu
