#include "fastws/conn.h"

#include <openssl/rand.h>

#include <condition_variable>
#include <cstring>
#include <deque>

#include "bytes.h"
#include "transport.h"

namespace fastws {

namespace detail {

// The frame queue and the error queue of one connection, under one lock so that a reader
// can wait for whichever comes first.
struct Inbox {
    static constexpr std::size_t kCapacity = 128;

    enum class Got { Frame, Error, End, Timeout };

    std::mutex mu;
    std::condition_variable readable, writable;
    std::deque<FramePtr> framer;
    std::deque<Error> errch;
    bool framerClosed = false;
    bool errchClosed = false;
    bool abandoned = false;   // nobody will read any more: the read task stops pushing
    bool peerClosed = false;  // some reader has taken the peer's close frame

    bool pushFrame(FramePtr& fr) {
        std::unique_lock lk(mu);
        writable.wait(lk, [&] { return framer.size() < kCapacity || abandoned; });
        if (abandoned) return false;
        framer.push_back(std::move(fr));
        readable.notify_all();
        return true;
    }

    void pushError(Error e) {
        std::lock_guard lk(mu);
        if (!errchClosed && errch.size() < kCapacity) errch.push_back(std::move(e));
        readable.notify_all();
    }

    void closeFramer() {
        std::lock_guard lk(mu);
        framerClosed = true;
        readable.notify_all();
    }

    void closeErrch() {
        std::lock_guard lk(mu);
        errchClosed = true;
        readable.notify_all();
    }

    void abandon() {
        std::lock_guard lk(mu);
        abandoned = true;
        writable.notify_all();
    }

    void notePeerClose() {
        std::lock_guard lk(mu);
        peerClosed = true;
        readable.notify_all();
    }

    // Waits until the peer's close frame arrives (whoever takes it off the queue), the
    // queues end or the time is up; other frames are dropped.
    void awaitPeerClose(Deadline d) {
        std::unique_lock lk(mu);
        while (!peerClosed && !framerClosed && !errchClosed) {
            if (!framer.empty()) {
                FramePtr fr = std::move(framer.front());
                framer.pop_front();
                writable.notify_one();
                peerClosed = fr->code() == CodeClose;
                lk.unlock();
                putFrame(std::move(fr));
                lk.lock();
                continue;
            }
            if (readable.wait_until(lk, d) == std::cv_status::timeout && Clock::now() >= d) return;
        }
    }

    // Queued frames come before a queued error, which comes before the end of the queues.
    Got pop(FramePtr& fr, Error& err, Deadline d) {
        // A plain blocking wait: spinning first for a frame a few microseconds away cost
        // more CPU per message than it saved in latency (bench_fastws).
        std::unique_lock lk(mu);
        for (;;) {
            if (!framer.empty()) {
                fr = std::move(framer.front());
                framer.pop_front();
                writable.notify_one();
                return Got::Frame;
            }
            if (!errch.empty()) {
                err = std::move(errch.front());
                errch.pop_front();
                return Got::Error;
            }
            if (framerClosed || errchClosed) return Got::End;
            if (d == kNoDeadline) {
                readable.wait(lk);
            } else if (readable.wait_until(lk, d) == std::cv_status::timeout && Clock::now() >= d) {
                if (framer.empty() && errch.empty() && !framerClosed && !errchClosed)
                    return Got::Timeout;
            }
        }
    }
};

}  // namespace detail

using detail::Clock;
using detail::deadlineAfter;
using detail::Inbox;

namespace {

constexpr std::size_t kWriteChunk = 256 * 1024;
constexpr auto kCloseWait = std::chrono::seconds(5);
constexpr std::uint8_t kStatusNormal[2] = {StatusNone >> 8, StatusNone & 0xff};

}  // namespace

Conn::Conn(std::unique_ptr<detail::Transport> c, std::unique_ptr<detail::BufferedReader> bf)
    : c_(std::move(c)), bf_(std::move(bf)), inbox_(std::make_unique<Inbox>()) {}

Conn::~Conn() {
    if (!closed_.load()) closeConn(false);
    if (readTask_.joinable()) readTask_.join();
}

void Conn::startReading() {
    std::lock_guard lk(taskMu_);
    if (taskStarted_) return;
    taskStarted_ = true;
    readTask_ = std::thread(&Conn::readLoop, this);
}

void Conn::readLoop() {
    for (;;) {
        // Settings are taken per frame, so a change applies from the next one.
        auto fr = detail::getFrame();
        fr->max = MaxPayloadSize.load();
        bf_->setDeadline(deadlineAfter(ReadTimeout()));
        Error err = readFrame(*bf_, *fr);
        if (err) {
            detail::putFrame(std::move(fr));
            const bool quiet = err.is(ErrorKind::Eof) ||
                               err.message().find("closed") != std::string::npos || closed_.load();
            if (!quiet) inbox_->pushError(std::move(err));
            break;
        }
        if (!inbox_->pushFrame(fr)) {
            detail::putFrame(std::move(fr));
            break;
        }
    }
    inbox_->closeFramer();
}

Error Conn::brokenError() const {
    return broken_.load(std::memory_order_acquire) ? brokenErr_ : Error{};
}

Error Conn::ReadFrame(Frame& fr) {
    startReading();
    detail::FramePtr q;
    Error err;
    switch (inbox_->pop(q, err, deadlineAfter(ReadTimeout()))) {
        case Inbox::Got::Frame:
            fr.op = q->op;
            fr.mask = q->mask;
            fr.status = q->status;
            fr.b.swap(q->b);
            detail::putFrame(std::move(q));
            return {};
        case Inbox::Got::Error:
            return err;
        case Inbox::Got::End:
            // A connection failed by a cut write says why, not just that it ended.
            if (Error b = brokenError()) return b;
            return Error::eof();
        case Inbox::Got::Timeout:
            break;
    }
    return Error::timeout();
}

Result<fastws::Mode> Conn::ReadMessage(std::vector<std::uint8_t>& buf) {
    auto fr = detail::getFrame();
    MessageAssembler assembler(MaxPayloadSize.load());
    for (;;) {
        fr->reset();
        if (Error err = ReadFrame(*fr)) {
            detail::putFrame(std::move(fr));
            return failRead(std::move(err));
        }
        switch (assembler.feed(*fr, buf)) {
            case MessageAssembler::Step::More:
            case MessageAssembler::Step::Ignore:
                continue;
            case MessageAssembler::Step::Pong:
                // A failed pong means the connection is going; the next read tells.
                (void)writeRaw(true, CodePong, nullptr, fr->b);
                continue;
            case MessageAssembler::Step::Close: {
                inbox_->notePeerClose();
                const std::uint8_t* status = fr->hasStatus() ? fr->status.data() : nullptr;
                (void)sendClose(status, {});
                detail::putFrame(std::move(fr));
                (void)closeConn(false);
                return Error::eof();
            }
            case MessageAssembler::Step::Complete:
                detail::putFrame(std::move(fr));
                return assembler.mode();
            case MessageAssembler::Step::Fail:
                detail::putFrame(std::move(fr));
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
    (void)closeConn(false);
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

Error Conn::writeLocked(bool fin, std::uint8_t code, const std::uint8_t* status,
                        std::span<const std::uint8_t> payload,
                        std::chrono::nanoseconds overrideTimeout) {
    if (Error e = brokenError()) return e;
    std::array<std::uint8_t, 4> key;
    if (RAND_bytes(key.data(), 4) != 1) return {ErrorKind::Io, "cannot make a mask key"};

    const auto deadline =
        deadlineAfter(overrideTimeout.count() > 0 ? overrideTimeout : WriteTimeout());
    const std::size_t statusLen = status ? 2 : 0;
    std::uint8_t hdr[14];
    const std::size_t hlen = encodeHeader(hdr, fin, code, key.data(), statusLen + payload.size());

    auto buf = detail::getBuffer();
    const std::size_t want = std::min(kWriteChunk, hlen + statusLen + payload.size());
    if (buf->size() < want) buf->resize(want);
    std::uint8_t* out = buf->data();

    std::memcpy(out, hdr, hlen);
    std::size_t pos = hlen;
    if (status) {
        maskBytes(out + pos, status, 2, key, 0);
        pos += 2;
    }
    std::size_t sent = 0;
    bool started = false;  // some of this frame may be on the wire
    Error err;
    for (;;) {
        const std::size_t k = std::min(payload.size() - sent, buf->size() - pos);
        maskBytes(out + pos, payload.data() + sent, k, key, statusLen + sent);
        bool partial = false;
        if ((err = c_->writeAll(out, pos + k, deadline, &partial))) {
            started = started || partial;
            break;
        }
        started = true;
        sent += k;
        if (sent == payload.size()) break;
        pos = 0;
    }
    detail::putBuffer(std::move(buf));
    if (err && started) {
        // The peer would take whatever is written next for the rest of this frame: nothing
        // can be sent any more. Fail the connection; the next read or close ends it.
        brokenErr_ = err;
        broken_.store(true, std::memory_order_release);
        c_->shutdown();
    }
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

Error Conn::sendClose(const std::uint8_t* status, std::span<const std::uint8_t> reason) {
    // A close frame never waits for ever, even with write timeouts switched off.
    const auto timeout = WriteTimeout().count() == 0 ? std::chrono::nanoseconds(kCloseWait)
                                                     : std::chrono::nanoseconds(0);
    auto lk = lockForClose();
    return writeLocked(true, CodeClose, status, reason, timeout);
}

Error Conn::CloseString(std::string_view reason) {
    if (closed_.load()) return Error::eof();
    startReading();  // the peer's answer has to be read
    Error werr =
        sendClose(kStatusNormal,
                  std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
    // Waiting for an answer only makes sense when the close frame went out.
    return closeConn(!werr);
}

Error Conn::closeConn(bool waitForPeer) {
    if (closed_.exchange(true)) return Error::eof();
    {
        std::lock_guard lk(taskMu_);
        taskStarted_ = true;  // no read task may start from now on
    }
    // After this no write is half done; one that was in flight has been cut.
    (void)lockForClose();

    if (waitForPeer) inbox_->awaitPeerClose(Clock::now() + kCloseWait);

    c_->shutdown();
    inbox_->abandon();
    if (readTask_.joinable() && readTask_.get_id() != std::this_thread::get_id()) readTask_.join();
    inbox_->closeFramer();  // also when no read task ever ran
    inbox_->closeErrch();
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
