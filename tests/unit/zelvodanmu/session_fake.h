#pragma once
// An in-memory transport and a tiny service side for session tests: packets the client
// writes are recorded (and may be answered); packets the test queues are read in order.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "live_state.h"
#include "zelvodanmu/danmu_client.h"
#include "zelvodanmu/proto/basic.pb.h"
#include "zelvodanmu/proto/live_command.pb.h"
#include "zelvodanmu/proto/live_signal.pb.h"
#include "zelvodanmu/token.h"

namespace fake {

namespace basic = ZelvoDanmu::Im::Basic;

inline const std::string kSecurityKey = "MDEyMzQ1Njc4OWFiY2RlZg==";  // "0123456789abcdef"
inline const std::string kSessionKey = "session-key-of-24-bytes!";

class Transport final : public zelvodanmu::DanmuClient {
  public:
    using Clock = std::chrono::steady_clock;
    // Called with each written packet, outside the lock; may queue answers.
    std::function<void(Transport&, const std::string&)> onWrite;
    std::function<void()> onDial;  // called first in Dial
    zelvodanmu::Status dialError;
    zelvodanmu::Status writeError;  // every write fails with it while set
    // As a WebSocket connection does: a failed write breaks the connection, and once the
    // packets already received are read, the next read returns that write error.
    bool breakOnWriteError = false;

    zelvodanmu::Status Dial(std::string_view address) override {
        if (onDial) onDial();
        std::lock_guard lk(mu_);
        dialed_ = std::string(address);
        return dialError;
    }
    zelvodanmu::Result<size_t> Read(std::vector<uint8_t>& buffer) override {
        std::unique_lock lk(mu_);
        if (!closed_ && !broken_ && inbox_.empty()) {
            // The reader is about to wait: note what it had written by then.
            writtenAtWait_.push_back(written_.size());
            cv_.notify_all();
        }
        for (;;) {
            if (closed_) return zelvodanmu::errEOF();
            if (!inbox_.empty()) break;
            if (broken_) return *broken_;
            if (interrupted_) {
                interrupted_ = false;
                return zelvodanmu::errInterrupted();
            }
            if (idleTask_ && Clock::now() >= idleAt_) {
                auto task = idleTask_;
                lk.unlock();  // the task writes
                const auto next = task();
                lk.lock();
                idleAt_ = next;
                continue;
            }
            if (idleTask_ && idleAt_ != Clock::time_point::max())
                cv_.wait_until(lk, idleAt_);
            else
                cv_.wait(lk);
        }
        std::string p = std::move(inbox_.front());
        inbox_.pop_front();
        buffer.assign(p.begin(), p.end());
        return buffer.size();
    }
    void SetIdleTask(Clock::time_point at, std::function<Clock::time_point()> task) override {
        std::lock_guard lk(mu_);
        idleAt_ = at;
        idleTask_ = std::move(task);
    }
    void Interrupt() override {
        {
            std::lock_guard lk(mu_);
            interrupted_ = true;
        }
        cv_.notify_all();
    }
    zelvodanmu::Result<size_t> Write(std::span<const uint8_t> bytes) override {
        std::string p(bytes.begin(), bytes.end());
        {
            std::lock_guard lk(mu_);
            if (closed_) return zelvodanmu::errClosedConn();
            if (writeError) {
                if (breakOnWriteError && !broken_) broken_ = writeError;
                cv_.notify_all();
                return *writeError;
            }
        }
        // Answered before it counts as written: a test that waits for a packet then finds
        // the answer already queued ahead of anything it sends itself.
        if (onWrite) onWrite(*this, p);
        {
            std::lock_guard lk(mu_);
            written_.push_back(p);
        }
        cv_.notify_all();
        return p.size();
    }
    zelvodanmu::Status Close(std::string_view reason) override {
        {
            std::lock_guard lk(mu_);
            if (!closed_) closeReasons_.emplace_back(reason);
            closed_ = true;
        }
        cv_.notify_all();
        return std::nullopt;
    }
    zelvodanmu::DanmuClientType Type() const override {
        return zelvodanmu::WebSocketDanmuClientType;
    }

    void deliver(std::string packet) { deliverAll({std::move(packet)}); }
    // Packets that arrive together: the reader finds all of them at once.
    void deliverAll(std::vector<std::string> packets) {
        {
            std::lock_guard lk(mu_);
            for (auto& p : packets) inbox_.push_back(std::move(p));
        }
        cv_.notify_all();
    }
    std::vector<std::string> written() const {
        std::lock_guard lk(mu_);
        return written_;
    }
    std::string dialed() const {
        std::lock_guard lk(mu_);
        return dialed_;
    }
    std::vector<std::string> closeReasons() const {
        std::lock_guard lk(mu_);
        return closeReasons_;
    }
    // Waits until the reader has waited for an empty inbox n times; how many packets had been
    // written at each of those moments.
    std::vector<size_t> waitReaderWaits(size_t n) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return writtenAtWait_.size() >= n; });
        return writtenAtWait_;
    }
    // Waits until pred(written) holds.
    void waitWritten(const std::function<bool(const std::vector<std::string>&)>& pred) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return pred(written_); });
    }

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> inbox_;
    std::vector<std::string> written_;
    std::vector<std::string> closeReasons_;
    std::vector<size_t> writtenAtWait_;
    std::string dialed_;
    bool closed_ = false;
    bool interrupted_ = false;
    zelvodanmu::Status broken_;
    std::function<Clock::time_point()> idleTask_;
    Clock::time_point idleAt_ = Clock::time_point::max();
};

// The client side's state as it stands after NewZelvoLive.
inline std::shared_ptr<zelvodanmu::detail::LiveState> newState(std::shared_ptr<Transport> tr) {
    auto s = std::make_shared<zelvodanmu::detail::LiveState>();
    auto& t = s->t;
    t.UserID = 987654321;
    t.SecurityKey = kSecurityKey;
    t.ServiceToken = "service-token";
    t.liveID = "live-42";
    t.enterRoomAttach = "attach";
    t.tickets = {"ticket-a", "ticket-b", "ticket-c"};
    t.liverUID = 42;
    s->danmuClient = std::move(tr);
    s->heartbeatRetry = std::chrono::milliseconds(1);
    return s;
}

// Builds and opens packets as the service does, with keys of its own copy of the token.
class Service {
  public:
    Service() {
        t_.SecurityKey = kSecurityKey;
        t_.setSessionKey(kSessionKey);
    }

    std::string packet(const basic::DownstreamPayload& d, int mode = 2) {
        basic::PacketHeader h;
        h.set_appid(13);
        h.set_seqid(d.seqid());
        h.set_encryptionmode(basic::PacketHeader::EncryptionMode(mode));
        const std::string plain = d.SerializeAsString();
        h.set_decodedpayloadlen(uint32_t(plain.size()));
        if (mode != 0) return t_.encode(h, plain).value();
        // Mode 0 travels as it is.
        const std::string head = h.SerializeAsString();
        auto be32 = [](size_t v) {
            return std::string{char(v >> 24), char(v >> 16 & 0xff), char(v >> 8 & 0xff),
                               char(v & 0xff)};
        };
        return be32(zelvodanmu::kPacketMagic) + be32(head.size()) + be32(plain.size()) + head +
               plain;
    }
    std::string command(const std::string& cmd, const std::string& data = {}, int mode = 2) {
        basic::DownstreamPayload d;
        d.set_command(cmd);
        d.set_seqid(++seq_);
        d.set_payloaddata(data);
        return packet(d, mode);
    }
    std::string registerAnswer() {
        basic::RegisterResponse r;
        r.set_sesskey(kSessionKey);
        r.set_instanceid(77);
        return command("Basic.Register", r.SerializeAsString(), 1);
    }
    std::string ack(const std::string& type, const std::string& payload = {}) {
        ZelvoDanmu::ZtLiveCsCmdAck a;
        a.set_cmdacktype(type);
        a.set_payload(payload);
        return command("Global.ZtLiveInteractive.CsCmd", a.SerializeAsString());
    }
    std::string enterAck(int64_t ms) {
        ZelvoDanmu::ZtLiveCsEnterRoomAck e;
        e.set_heartbeatintervalms(ms);
        return ack("ZtLiveCsEnterRoomAck", e.SerializeAsString());
    }
    std::string push(const std::string& type, const std::string& payload, int mode = 2) {
        ZelvoDanmu::ZtLiveScMessage m;
        m.set_messagetype(type);
        m.set_compressiontype(ZelvoDanmu::ZtLiveScMessage::NONE);
        m.set_payload(payload);
        return command("Push.ZtLiveInteractive.Message", m.SerializeAsString(), mode);
    }

    // What the client wrote: the upstream payload's command, seqId and data, and for
    // live-room commands the ZtLiveCsCmd.
    struct Up {
        std::string command;
        int64_t seqId = 0;
        std::string data;
        ZelvoDanmu::ZtLiveCsCmd cmd;
    };
    Up open(const std::string& packet) {
        // UpstreamPayload shares numbers 1, 2 and 4 with DownstreamPayload.
        auto d = t_.decode(packet);
        Up u;
        if (!d) {
            u.command = "(bad) " + d.error().message();
            return u;
        }
        u.command = d->command();
        u.seqId = d->seqid();
        u.data = d->payloaddata();
        if (u.command == "Global.ZtLiveInteractive.CsCmd") u.cmd.ParseFromString(u.data);
        return u;
    }
    std::vector<std::string> kinds(const std::vector<std::string>& packets) {
        std::vector<std::string> out;
        for (const auto& p : packets) {
            auto u = open(p);
            out.push_back(u.cmd.cmdtype().empty() ? u.command : u.cmd.cmdtype());
        }
        return out;
    }

  private:
    zelvodanmu::token t_;
    int64_t seq_ = 0;
};

inline ZelvoDanmu::ZtLiveUserInfo user(int64_t id, const std::string& name,
                                       const std::string& badge = {}) {
    ZelvoDanmu::ZtLiveUserInfo u;
    u.set_userid(id);
    u.set_nickname(name);
    u.add_avatar()->set_url("https://a/" + std::to_string(id));
    if (!badge.empty()) u.set_badge(badge);
    return u;
}

inline std::string comment(const std::string& text, int64_t ms, bool withUser = true) {
    ZelvoDanmu::CommonActionSignalComment c;
    c.set_content(text);
    c.set_sendtimems(ms);
    if (withUser) *c.mutable_userinfo() = user(7, "观众");
    return c.SerializeAsString();
}

// One action signal; each item is (signal type, payloads).
inline std::string action(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& items) {
    ZelvoDanmu::ZtLiveScActionSignal sig;
    for (const auto& [type, payloads] : items) {
        auto* it = sig.add_item();
        it->set_signaltype(type);
        for (const auto& p : payloads) it->add_payload(p);
    }
    return sig.SerializeAsString();
}

// A loopback listener that never answers; counts the connections made to it.
// Points ZELVO_API_HOST at it while it lives.
struct SilentCatalogue {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    std::vector<int> accepted;
    SilentCatalogue() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0)
            std::abort();  // no loopback port: nothing to test against
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        setenv("ZELVO_API_HOST", ("127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str(), 1);
    }
    ~SilentCatalogue() {
        hangUp();
        unsetenv("ZELVO_API_HOST");
    }
    // Ends every connection made to it, and refuses new ones.
    void hangUp() {
        for (int c : accepted) close(c);
        accepted.clear();
        if (fd >= 0) close(fd);
        fd = -1;
    }
    // Connections made so far; a refresh that timed out here has certainly connected.
    // Waits for the next connection (a refresh that connects), up to 10 s.
    bool waitConnection() {
        pollfd p{fd, POLLIN, 0};
        if (fd < 0 || ::poll(&p, 1, 10000) != 1) return false;
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) return false;
        accepted.push_back(c);
        return true;
    }
    size_t connections() {
        for (int c; fd >= 0 && (c = accept(fd, nullptr, nullptr)) >= 0;) accepted.push_back(c);
        return accepted.size();
    }
};

}  // namespace fake
