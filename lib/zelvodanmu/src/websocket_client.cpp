// The WebSocket transport of a session: one binary message per packet.
#include <fastws/fastws.h>

#include <chrono>
#include <mutex>

#include "zelvodanmu/danmu_client.h"

namespace zelvodanmu {
namespace {

constexpr auto duration = std::chrono::seconds(10);
constexpr char kNotDialed[] = "请先调用 Dail() 连接服务器";

// Three kinds become the library's own error values, so callers can tell an interrupt, the end of
// the stream and a closed connection apart; other kinds keep only their message text.
Error fromFastws(const fastws::Error& e) {
    if (e.is(fastws::ErrorKind::Interrupted)) return errInterrupted();
    if (e.is(fastws::ErrorKind::Eof)) return errEOF();
    if (e.is(fastws::ErrorKind::Closed)) return errClosedConn();
    return Error(e.message());
}

// The methods that use the connection fetch its pointer through conn() and then work without mu_,
// so a Read waiting for data does not hold up a Write or an Interrupt from another thread.
class WebSocketDanmuClient final : public DanmuClient {
  public:
    Status Dial(std::string_view address) override {
        // Dialled before the lock is taken: holding mu_ during a slow connect would block the
        // other methods, which need it to fetch the pointer.
        auto c = fastws::Dial(address);
        std::lock_guard lk(mu_);
        if (!c) {
            // With conn_ empty, Read and Write answer kNotDialed, while Close, SetIdleTask and
            // Interrupt do nothing.
            conn_.reset();
            return fromFastws(c.error());
        }
        conn_ = std::move(*c);
        conn_->SetReadTimeout(duration);
        conn_->SetWriteTimeout(duration);
        return std::nullopt;
    }

    Result<size_t> Read(std::vector<uint8_t>& buffer) override {
        fastws::Conn* c = conn();
        if (!c) return Error(kNotDialed);
        buffer.clear();
        auto mode = c->ReadMessage(buffer);
        if (!mode) return fromFastws(mode.error());
        return buffer.size();
    }

    Result<size_t> Write(std::span<const uint8_t> bytes) override {
        fastws::Conn* c = conn();
        if (!c) return Error(kNotDialed);
        auto n = c->WriteMessage(fastws::ModeBinary, bytes);
        if (!n) return fromFastws(n.error());
        return *n;
    }

    Status Close(std::string_view reason) override {
        fastws::Conn* c = conn();
        if (!c) return std::nullopt;
        if (auto err = c->CloseString(reason)) return fromFastws(err);
        return std::nullopt;
    }

    void SetIdleTask(std::chrono::steady_clock::time_point at,
                     std::function<std::chrono::steady_clock::time_point()> task) override {
        // Without a connection the task is dropped, not kept for later, so it has to be set after
        // a successful Dial.
        if (fastws::Conn* c = conn()) c->SetIdleTask(at, std::move(task));
    }

    void Interrupt() override {
        if (fastws::Conn* c = conn()) c->Interrupt();
    }

    DanmuClientType Type() const override { return WebSocketDanmuClientType; }

  private:
    // The connection lives until the client is destroyed, so the pointer stays valid.
    fastws::Conn* conn() {
        std::lock_guard lk(mu_);
        return conn_.get();
    }

    std::mutex mu_;
    std::unique_ptr<fastws::Conn> conn_;
};

}  // namespace

std::shared_ptr<DanmuClient> newWebSocketDanmuClient() {
    return std::make_shared<WebSocketDanmuClient>();
}

}  // namespace zelvodanmu
