#include "fastws/conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "bytes.h"
#include "transport.h"

namespace fastws {

using detail::Clock;
using detail::deadlineAfter;

namespace {

// A large payload is masked and written this much at a time.
constexpr std::size_t kWriteChunk = 256 * 1024;
// Held frames go out at once beyond this.
constexpr std::size_t kMaxHeld = 64 * 1024;
// The read frame gives back a payload buffer grown beyond this.
constexpr std::size_t kKeepFramePayload = 64 * 1024;
constexpr std::size_t kMaxHeader = 14;
constexpr auto kCloseWait = std::chrono::seconds(5);
constexpr std::uint8_t kStatusNormal[2] = {StatusNone >> 8, StatusNone & 0xff};

}  // namespace

// The right to read the network, held by one thread at a time.
class Conn::ReadTurn {
  public:
    explicit ReadTurn(Conn& c) : c_(c) {
        std::unique_lock lk(c_.readMu_);
        c_.readFree_.wait(lk, [&] { return !c_.reading_; });
        c_.reading_ = held_ = true;
    }
    // Gives up at until, or once the peer's close frame has been read by another reader.
    ReadTurn(Conn& c, Clock::time_point until) : c_(c) {
        std::unique_lock lk(c_.readMu_);
        c_.readFree_.wait_until(lk, until, [&] { return !c_.reading_ || c_.peerClosed_.load(); });
        if (!c_.reading_ && !c_.peerClosed_.load()) c_.reading_ = held_ = true;
    }
    ~ReadTurn() {
        if (!held_) return;
        {
            std::lock_guard lk(c_.readMu_);
            c_.reading_ = false;
        }
        c_.readFree_.notify_all();
    }
    ReadTurn(const ReadTurn&) = delete;
    ReadTurn& operator=(const ReadTurn&) = delete;
    explicit operator bool() const { return held_; }

  private:
    Conn& c_;
    bool held_ = false;
};

Conn::Conn(std::unique_ptr<detail::Transport> c, std::unique_ptr<detail::BufferedReader> bf)
    : c_(std::move(c)), bf_(std::move(bf)) {
    // Before the reader waits for more, what it held back leaves in one write. A writer
    // inside already sends the held frames ahead of its own, and may be stuck on a peer that
    // does not read: the reader does not wait behind it.
    c_->setWaitHook([this] {
        std::unique_lock lk(lck_, std::try_to_lock);
        if (!lk.owns_lock()) return;
        holding_ = false;
        heldFor_ = {};
        (void)flushLocked({});
    });
}

Conn::~Conn() {
    if (!closed_.load()) closeConn(false, false);
}

Error Conn::brokenError() const {
    return broken_.load(std::memory_order_acquire) ? brokenErr_ : Error{};
}

Conn::Counts Conn::TransportCounts() const {
    const auto& k = c_->counts();
    return {k.reads.load(), k.waits.load(), k.writes.load()};
}

Error Conn::ReadFrame(Frame& fr) {
    ReadTurn turn(*this);
    return readFrameLocked(fr);
}

Error Conn::readFrameLocked(Frame& fr) {
    Error err;
    if (!ended_.load()) {
        // Settings are taken per frame, so a change applies from the next one.
        fr.max = MaxPayloadSize.load();
        bf_->setDeadline(deadlineAfter(ReadTimeout()));
        err = readFrame(*bf_, fr);
        if (!err) return {};
        const bool quiet = err.is(ErrorKind::Eof) ||
                           err.message().find("closed") != std::string::npos || closed_.load();
        if (!quiet) return err;
    }
    // A connection failed by a cut write says why, not just that it ended.
    if (Error b = brokenError()) return b;
    return Error::eof();
}

void Conn::SetIdleTask(Clock::time_point at, std::function<Clock::time_point()> task) {
    if (!task) {
        c_->setIdleTask(detail::kNoDeadline, {});
        return;
    }
    // Nothing is due any more once the connection is closing.
    c_->setIdleTask(at, [this, task = std::move(task)] {
        return closed_.load() ? detail::kNoDeadline : task();
    });
}

void Conn::Interrupt() {
    c_->interrupt();
}

void Conn::holdWrites(bool on) {
    if (on == holding_) return;
    holding_ = on;
    std::lock_guard lk(lck_);
    heldFor_ = on ? std::this_thread::get_id() : std::thread::id();
}

Result<fastws::Mode> Conn::ReadMessage(std::vector<std::uint8_t>& buf) {
    ReadTurn turn(*this);
    Frame& fr = frame_;
    MessageAssembler assembler(MaxPayloadSize.load());
    for (;;) {
        fr.reset();
        if (Error err = readFrameLocked(fr)) {
            if (err.is(ErrorKind::Interrupted)) return err;  // the caller closes
            return failRead(std::move(err));
        }
        switch (assembler.feed(fr, buf)) {
            case MessageAssembler::Step::More:
            case MessageAssembler::Step::Ignore:
                continue;
            case MessageAssembler::Step::Pong:
                // A failed pong means the connection is going; the next read tells.
                (void)writeRaw(true, CodePong, nullptr, fr.b);
                continue;
            case MessageAssembler::Step::Close: {
                // Our own close may be waiting for exactly this answer, even when the
                // answer comes before that close has marked the connection closed.
                if (peerClosed_.exchange(true) || closed_.load() || closeSent_.load())
                    return Error::eof();
                const std::uint8_t* status = fr.hasStatus() ? fr.status.data() : nullptr;
                (void)sendClose(status, {});
                (void)closeConn(false, true);
                return Error::eof();
            }
            case MessageAssembler::Step::Complete:
                if (fr.b.capacity() > kKeepFramePayload) std::vector<std::uint8_t>().swap(fr.b);
                // More has arrived: the answers to this message wait for the rest of the batch.
                holdWrites(bf_->hasBuffered());
                return assembler.mode();
            case MessageAssembler::Step::Fail:
                return failRead(assembler.error());
        }
    }
}

Error Conn::failRead(Error err) {
    if (const std::uint16_t status = closeStatusFor(err)) {
        const std::uint8_t st[2] = {static_cast<std::uint8_t>(status >> 8),
                                    static_cast<std::uint8_t>(status)};
        if (Error werr = sendClose(st, {})) {
            err = Error(ErrorKind::CloseFailed,
                        "error closing connection due to " + err.message() + ": " + werr.message());
        }
    }
    (void)closeConn(false, true);
    return err;
}

Result<std::size_t> Conn::WriteMessage(fastws::Mode mode, std::span<const std::uint8_t> data) {
    if (Error e = writeRaw(true, mode == ModeBinary ? CodeBinary : CodeText, nullptr, data))
        return e;
    return data.size();
}

Result<std::size_t> Conn::WriteMessage(fastws::Mode mode, std::string_view data) {
    return WriteMessage(mode,
                        std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Result<std::size_t> Conn::Write(std::span<const std::uint8_t> data) {
    return WriteMessage(Mode.load(), data);
}

Error Conn::WriteFrame(const Frame& fr) {
    return writeRaw(fr.fin(), fr.code(), fr.hasStatus() ? fr.status.data() : nullptr, fr.b);
}

Error Conn::writeRaw(bool fin, std::uint8_t code, const std::uint8_t* status,
                     std::span<const std::uint8_t> payload) {
    if (Error e = brokenError()) return e;
    if (closed_.load()) return Error::eof();
    std::lock_guard lk(lck_);
    return writeLocked(fin, code, status, payload, {});
}

bool Conn::nextMaskKey(std::uint8_t* key) {
    // Drawn from the random source a few dozen keys at a time.
    if (keyPos_ + 4 > keys_.size()) {
        if (RAND_bytes(keys_.data(), static_cast<int>(keys_.size())) != 1) return false;
        keyPos_ = 0;
    }
    std::memcpy(key, keys_.data() + keyPos_, 4);
    keyPos_ += 4;
    return true;
}

std::uint8_t* Conn::reserveWrite(std::size_t n) {
    if (wcap_ - wlen_ < n) {
        const std::size_t cap = std::max({wcap_ * 2, wlen_ + n, std::size_t{4096}});
        std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[cap]);
        if (wlen_) std::memcpy(grown.get(), wbuf_.get(), wlen_);
        wbuf_ = std::move(grown);
        wcap_ = cap;
    }
    return wbuf_.get() + wlen_;
}

Error Conn::failWrite(Error err) {
    // The peer would take whatever is written next for the rest of a frame, or frames
    // already reported as sent are lost: nothing can be sent any more. Fail the connection;
    // the next read or close ends it.
    brokenErr_ = err;
    broken_.store(true, std::memory_order_release);
    c_->shutdown();
    return err;
}

Error Conn::flushLocked(std::chrono::nanoseconds overrideTimeout) {
    if (Error b = brokenError()) {
        wlen_ = 0;
        return b;
    }
    if (wlen_ == 0) return {};
    const auto deadline =
        deadlineAfter(overrideTimeout.count() > 0 ? overrideTimeout : WriteTimeout());
    Error err = c_->writeAll(wbuf_.get(), wlen_, deadline, nullptr);
    wlen_ = 0;
    return err ? failWrite(std::move(err)) : Error{};
}

Error Conn::writeLocked(bool fin, std::uint8_t code, const std::uint8_t* status,
                        std::span<const std::uint8_t> payload,
                        std::chrono::nanoseconds overrideTimeout) {
    if (Error e = brokenError()) return e;
    std::array<std::uint8_t, 4> key;
    if (!nextMaskKey(key.data())) return {ErrorKind::Io, "cannot make a mask key"};

    const std::size_t statusLen = status ? 2 : 0;
    const std::size_t total = statusLen + payload.size();
    const std::size_t held = wlen_;
    std::size_t k = std::min(payload.size(), kWriteChunk);
    std::uint8_t* out = reserveWrite(kMaxHeader + statusLen + k);
    std::size_t pos = encodeHeader(out, fin, code, key.data(), total);
    if (status) {
        maskBytes(out + pos, status, 2, key, 0);
        pos += 2;
    }
    maskBytes(out + pos, payload.data(), k, key, statusLen);
    wlen_ += pos + k;
    // A close frame never waits: it is the last thing this side sends.
    if (heldFor_ == std::this_thread::get_id() && code != CodeClose && wlen_ <= kMaxHeld &&
        k == payload.size())
        return {};  // leaves with the rest of the batch

    const auto deadline =
        deadlineAfter(overrideTimeout.count() > 0 ? overrideTimeout : WriteTimeout());
    std::size_t sent = k;
    bool started = held > 0;  // frames held back were reported as sent
    Error err;
    for (;;) {
        bool partial = false;
        if ((err = c_->writeAll(wbuf_.get(), wlen_, deadline, &partial))) {
            started = started || partial;
            break;
        }
        started = true;
        wlen_ = 0;
        if (sent == payload.size()) break;
        k = std::min(payload.size() - sent, kWriteChunk);
        maskBytes(reserveWrite(k), payload.data() + sent, k, key, statusLen + sent);
        wlen_ = k;
        sent += k;
    }
    wlen_ = 0;
    if (err && started) return failWrite(std::move(err));
    return err;
}

std::unique_lock<std::mutex> Conn::lockForClose() {
    std::unique_lock lk(lck_, std::try_to_lock);
    if (!lk.owns_lock()) {
        // A write is under way, perhaps stuck on a peer that does not read: closing must
        // not wait behind it, so cut the transport first (that write then fails).
        c_->shutdown();
        lk.lock();
    }
    return lk;
}

std::chrono::nanoseconds Conn::closeWriteTimeout() const {
    // Closing never waits for ever, even with write timeouts switched off.
    return WriteTimeout().count() == 0 ? std::chrono::nanoseconds(kCloseWait)
                                       : std::chrono::nanoseconds(0);
}

Error Conn::sendClose(const std::uint8_t* status, std::span<const std::uint8_t> reason) {
    auto lk = lockForClose();
    closeSent_.store(true);
    return writeLocked(true, CodeClose, status, reason, closeWriteTimeout());
}

Error Conn::CloseString(std::string_view reason) {
    if (closed_.load()) return Error::eof();
    Error werr =
        sendClose(kStatusNormal,
                  std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
    // Waiting for an answer only makes sense when the close frame went out.
    return closeConn(!werr, false);
}

void Conn::awaitPeerClose(Clock::time_point until) {
    // A reader that is busy meanwhile takes the answer itself.
    ReadTurn turn(*this, until);
    if (!turn) return;
    Frame& fr = frame_;
    while (!peerClosed_.load()) {
        fr.reset();
        fr.max = MaxPayloadSize.load();
        bf_->setDeadline(until);
        if (readFrame(*bf_, fr)) return;
        if (fr.code() == CodeClose) peerClosed_ = true;  // anything else is dropped
    }
}

Error Conn::closeConn(bool waitForPeer, bool byReader) {
    if (closed_.exchange(true)) return Error::eof();
    {
        // After this no write is half done (one in flight has been cut) and none is held.
        auto lk = lockForClose();
        (void)flushLocked(closeWriteTimeout());
    }
    if (waitForPeer) awaitPeerClose(Clock::now() + kCloseWait);
    ended_ = true;
    c_->shutdown();
    // The transport is released only once no reader can be inside it.
    std::optional<ReadTurn> turn;
    if (!byReader) turn.emplace(*this);
    std::lock_guard lk(lck_);
    return c_->close();
}

void Conn::SetUserValue(const std::string& key, std::any value) {
    std::lock_guard lk(userMu_);
    userValues_[key] = std::move(value);
}

std::any Conn::UserValue(const std::string& key) const {
    std::lock_guard lk(userMu_);
    auto it = userValues_.find(key);
    return it == userValues_.end() ? std::any{} : it->second;
}

}  // namespace fastws
