// One danmaku session: dial, register, then read, decode and handle each packet on the
// session's own thread until the connection ends; one heartbeat beside it. Handling in
// arrival order on one thread keeps the messages in the order sent and costs no hand-off
// per packet.
#include "session.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <span>

#include "threads.h"
#include "zelvodanmu/log.h"
#include "zelvodanmu/packet.h"
#include "zelvodanmu/site_hosts.h"

namespace zelvodanmu::detail {
namespace {

// A heartbeat interval outside this range is the service's mistake, not a wish.
constexpr std::chrono::milliseconds kMinHeartbeat{1000};
constexpr std::chrono::milliseconds kMaxHeartbeat{3600 * 1000};

// Waits until the deadline; false when stop came first.
bool sleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point until) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait_until(lk, stop, until, [] { return false; });
    return !stop.stop_requested();
}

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

void stopHeartbeat(SessionRun& run) {
    std::thread old;
    {
        std::lock_guard lk(run.heartbeatMu);
        run.heartbeatStop.request_stop();
        old = std::move(run.heartbeat);
    }
    if (old.joinable()) old.join();
}

// Reads, decodes and handles packets until a read fails or the service gave a reason to end.
void receive(LiveState& s, std::vector<uint8_t>& buf, Status& readErr) {
    for (;;) {
        auto n = s.danmuClient->Read(buf);
        if (!n) {
            readErr = n.error();
            return;
        }
        if (s.t.err.load()) return;
        auto p = s.t.decode(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
        // A buffer that grew for a large packet is not kept, so one big packet does not
        // pin memory for the rest of the session.
        if (buf.capacity() > maxBytesLength) {
            std::vector<uint8_t>().swap(buf);
            buf.reserve(maxBytesLength);
        }
        if (!p) {
            logPrintf("解码接收到的弹幕数据出现错误：%v", p.error().message());
            continue;
        }
        Status err;
        try {
            err = handleCommand(s, &*p);
        } catch (const std::exception& e) {
            err = Error::wrap("handleCommand", Error(e.what()));
        }
        if (err) logPrintf("处理接收到的弹幕数据出现错误：%v", err->message());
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

void clientHeartbeat(LiveState& s, std::stop_token stop, std::chrono::milliseconds interval) {
    using clock = std::chrono::steady_clock;
    while (!stop.stop_requested()) {
        Status err;
        auto next = clock::now() + interval;
        while (!err) {
            if (!sleepUntil(stop, next)) return;
            // A tick missed while writing is dropped, as a ticker does.
            next = std::max(next + interval, clock::now());
            int64_t seq = 0;
            err = writePacket(s, s.t.heartbeatSeq(seq));
            // The heartbeats with sequence 3, 8, 13, ... are followed by a keep-alive.
            if (!err && (seq + 1) % 5 == 4) err = writePacket(s, s.t.keepAlive());
        }
        logPrintf("Recovering from panic in clientHeartbeat(), the error is: %v", err->message());
        if (!sleepUntil(stop, clock::now() + s.heartbeatRetry)) return;
    }
}

Status startHeartbeat(LiveState& s, std::chrono::milliseconds interval) {
    SessionRun* run = s.run;
    if (!run) return std::nullopt;
    // Only an answer to an enter-room packet of ours counts.
    int asked = run->enterAsked.load();
    do {
        if (asked <= 0) return std::nullopt;
    } while (!run->enterAsked.compare_exchange_weak(asked, asked - 1));
    stopHeartbeat(*run);  // the new answer replaces the running heartbeat
    std::lock_guard lk(run->heartbeatMu);
    if (run->stop.stop_requested()) return std::nullopt;
    run->heartbeatStop = std::stop_source();
    auto t = startThread([&s, stop = run->heartbeatStop.get_token(), interval] {
        clientHeartbeat(s, stop, interval);
    });
    if (!t) return t.error();
    run->heartbeat = std::move(*t);
    return std::nullopt;
}

void clientStart(const std::shared_ptr<LiveState>& sp, std::stop_token cancel,
                 const std::shared_ptr<ErrorQueue>& errq) {
    LiveState& s = *sp;
    SessionRun run;
    // Undone in reverse on every way out: the heartbeat ends, the danmu queue is disposed
    // (which ends any waiting GetDanmu), and handleCommand no longer sees this run.
    struct Cleanup {
        LiveState& s;
        SessionRun& run;
        ~Cleanup() {
            run.stop.request_stop();
            stopHeartbeat(run);
            s.run = nullptr;
            if (s.q) s.q->dispose();
        }
    } cleanup{s, run};
    std::stop_callback link(cancel, [&run] { run.stop.request_stop(); });
    std::stop_callback endHeartbeat(run.stop.get_token(), [&run] {
        std::lock_guard lk(run.heartbeatMu);
        run.heartbeatStop.request_stop();
    });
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

    // Watcher: a cancelled session closes its transport, which ends the read below.
    auto watcher = startThread([&s, stop = run.stop.get_token()] {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lk(m);
        cv.wait(lk, stop, [] { return false; });
        s.danmuClient->Close("");
    });
    if (!watcher) {
        s.danmuClient->Close("");
        return fail(*errq, watcher.error());
    }

    std::vector<uint8_t> buf;
    buf.reserve(maxBytesLength);
    Status readErr;
    try {
        receive(s, buf, readErr);
    } catch (const std::exception& e) {
        readErr = Error(e.what());
    }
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
    watcher->join();
}

}  // namespace zelvodanmu::detail
