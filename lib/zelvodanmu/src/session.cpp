// One danmaku session: dial, register, then read, decode and handle each packet on the
// session's own thread until the connection ends. The same thread sends the heartbeat
// (while its read waits, or between packets when they keep coming) and ends the read on a
// cancel: one thread per session. Handling in arrival order on one thread keeps the
// messages in the order sent and costs no hand-off per packet.
#include "session.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <span>

#include "zelvodanmu/log.h"
#include "zelvodanmu/packet.h"
#include "zelvodanmu/site_hosts.h"

namespace zelvodanmu::detail {
namespace {

// A heartbeat interval outside this range is the service's mistake, not a wish.
constexpr std::chrono::milliseconds kMinHeartbeat{1000};
constexpr std::chrono::milliseconds kMaxHeartbeat{3600 * 1000};

void fail(ErrorQueue& errq, const Error& err) {
    logPrintf("Recovering from panic in clientStart(), the error is:  %v", err.message());
    logLine("停止获取弹幕");
    errq.put(err);
    errq.close();
}

void succeed(ErrorQueue& errq) {
    errq.put(std::nullopt);
    errq.close();
}

std::chrono::steady_clock::time_point sendHeartbeat(LiveState& s, SessionRun& run) {
    return heartbeatTick(s, run.heartbeat, std::chrono::steady_clock::now());
}

// A buffer that grew for a large packet is not kept, so one big packet does not pin memory
// for the rest of the session.
void shrinkToPacketSize(std::vector<uint8_t>& buf) {
    if (buf.capacity() <= maxBytesLength) return;
    std::vector<uint8_t>().swap(buf);
    buf.reserve(maxBytesLength);
}

// Reads, decodes and handles packets until a read fails or the service gave a reason to end.
void receive(LiveState& s, SessionRun& run, std::vector<uint8_t>& buf, Status& readErr) {
    std::vector<uint8_t> plain;
    plain.reserve(maxBytesLength);
    for (;;) {
        auto n = s.danmuClient->Read(buf);
        if (!n) {
            readErr = n.error();
            return;
        }
        if (s.t.err.load() || run.stop.stop_requested()) return;
        // The payload's fields point into buf or plain until the next packet.
        auto p =
            s.t.decodeView(std::string_view(reinterpret_cast<const char*>(buf.data()), *n), plain);
        if (!p) {
            logPrintf("解码接收到的弹幕数据出现错误：%v", p.error().message());
        } else {
            Status err;
            try {
                err = handleCommand(s, *p);
            } catch (const std::exception& e) {
                err = Error::wrap("handleCommand", Error(e.what()));
            }
            if (err) logPrintf("处理接收到的弹幕数据出现错误：%v", err->message());
        }
        shrinkToPacketSize(buf);
        shrinkToPacketSize(plain);
        // Packets that keep coming leave the read no wait to send the heartbeat in.
        if (run.heartbeat.next <= std::chrono::steady_clock::now()) sendHeartbeat(s, run);
    }
}

}  // namespace

std::chrono::milliseconds heartbeatInterval(int64_t ms) {
    if (ms < 1) return std::chrono::milliseconds(10000);
    return std::clamp(std::chrono::milliseconds(std::min<int64_t>(ms, kMaxHeartbeat.count())),
                      kMinHeartbeat, kMaxHeartbeat);
}

Status writePacket(LiveState& s, const Result<std::string>& packet) {
    if (!packet) return packet.error();
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(packet->data()), packet->size());
    auto n = s.danmuClient->Write(bytes);
    if (!n) return n.error();
    return std::nullopt;
}

Status writeEnterRoom(LiveState& s) {
    auto packet = s.t.enterRoom();
    if (s.run) s.run->enterAsked.fetch_add(1);
    return writePacket(s, packet);
}

Status clientStop(LiveState& s, std::string_view reason) {
    if (auto err = writePacket(s, s.t.userExit())) return err;
    if (auto err = writePacket(s, s.t.unregister())) return err;
    if (auto err = s.danmuClient->Close(reason); err && !isOrdinaryEnd(*err)) return err;
    return std::nullopt;
}

std::chrono::steady_clock::time_point heartbeatTick(LiveState& s, Heartbeat& h,
                                                    std::chrono::steady_clock::time_point now) {
    if (now < h.next) return h.next;
    Status err;
    try {
        int64_t seq = 0;
        err = writePacket(s, s.t.heartbeatSeq(seq));
        // The heartbeats with sequence 3, 8, 13, ... are followed by a keep-alive.
        if (!err && (seq + 1) % 5 == 4) err = writePacket(s, s.t.keepAlive());
    } catch (const std::exception& e) {
        err = Error(e.what());
    }
    if (err) {
        logPrintf("Recovering from panic in clientHeartbeat(), the error is: %v", err->message());
        // A pause, then the beat starts again.
        h.next = now + s.heartbeatRetry + h.interval;
    } else {
        // A tick missed while writing is dropped, as a ticker does.
        h.next = std::max(h.next + h.interval, now);
    }
    return h.next;
}

Status startHeartbeat(LiveState& s, std::chrono::milliseconds interval) {
    SessionRun* run = s.run;
    if (!run) return std::nullopt;
    // Only an answer to an enter-room packet of ours counts.
    int asked = run->enterAsked.load();
    do {
        if (asked <= 0) return std::nullopt;
    } while (!run->enterAsked.compare_exchange_weak(asked, asked - 1));
    if (run->stop.stop_requested()) return std::nullopt;
    // The new answer replaces the running heartbeat; the first beat is one interval away.
    run->heartbeat = {interval, std::chrono::steady_clock::now() + interval};
    s.danmuClient->SetIdleTask(run->heartbeat.next, [&s, run] { return sendHeartbeat(s, *run); });
    return std::nullopt;
}

void clientStart(const std::shared_ptr<LiveState>& sp, std::stop_token cancel,
                 const std::shared_ptr<ErrorQueue>& errq) {
    LiveState& s = *sp;
    SessionRun run;
    // Undone in reverse on every way out: the danmu queue is disposed (which ends any
    // waiting GetDanmu), and handleCommand no longer sees this run.
    struct Cleanup {
        LiveState& s;
        SessionRun& run;
        ~Cleanup() {
            run.stop.request_stop();
            s.run = nullptr;
            if (s.q) s.q->dispose();
        }
    } cleanup{s, run};
    std::stop_callback link(cancel, [&run] { run.stop.request_stop(); });
    s.run = &run;
    auto cancelled = [&run] { return run.stop.stop_requested(); };

    // A cancel that comes during the start stops it at the next step: nothing more is
    // sent to the service once the caller has let go.
    try {
        if (cancelled()) return succeed(*errq);
        const std::string address = "wss://" + siteHost(SiteHost::danmaku) + "/";
        if (auto err = s.danmuClient->Dial(address)) return fail(*errq, *err);
        if (cancelled()) {
            s.danmuClient->Close("");
            return succeed(*errq);
        }
        if (auto err = writePacket(s, s.t.registerPacket())) {
            s.danmuClient->Close("");  // the connection is of no further use
            return fail(*errq, *err);
        }
    } catch (const std::exception& e) {
        s.danmuClient->Close("");
        return fail(*errq, Error(e.what()));
    }

    // A cancel ends the read where it waits; the session then closes the transport below.
    std::optional<std::stop_callback<std::function<void()>>> interrupt;
    interrupt.emplace(run.stop.get_token(), [&s] { s.danmuClient->Interrupt(); });

    std::vector<uint8_t> buf;
    buf.reserve(maxBytesLength);
    Status readErr;
    try {
        receive(s, run, buf, readErr);
    } catch (const std::exception& e) {
        readErr = Error(e.what());
    }
    s.danmuClient->SetIdleTask(std::chrono::steady_clock::time_point::max(), {});
    // A reason the service gave always counts; a read error only when it is not an
    // ordinary end of the stream.
    Status err = s.t.err.load();
    if (!err && readErr && !isOrdinaryEnd(*readErr)) err = readErr;
    if (err) {
        logPrintf("接收弹幕数据出现错误：%v", err->message());
        logPrintf("停止获取 uid 为 %d 的主播的直播弹幕", s.t.liverUID);
        errq->put(*err);
        errq->close();
    } else {
        succeed(*errq);
    }
    run.stop.request_stop();
    interrupt.reset();  // waits for one running on a cancelling thread
    s.danmuClient->Close("");
}

}  // namespace zelvodanmu::detail
