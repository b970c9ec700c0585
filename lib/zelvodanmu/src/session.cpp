// One danmaku session: dial, register, then reader -> decoder -> dispatcher until the
// connection ends; heartbeats beside it. Payloads are handled one after another on the
// dispatcher, in arrival order, so messages reach the danmu queue in the order sent.
#include "session.h"

#include <condition_variable>
#include <exception>
#include <span>
#include <thread>

#include "bounded_queue.h"
#include "zelvodanmu/log.h"
#include "zelvodanmu/packet.h"
#include "zelvodanmu/site_hosts.h"

namespace zelvodanmu::detail {
namespace {

constexpr size_t kQueueCap = 100;
constexpr size_t kPoolKeep = 16;

struct message {
    std::vector<uint8_t> buf;
    size_t len = 0;
};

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

}  // namespace

Status writePacket(LiveState& s, const Result<std::string>& packet) {
    if (!packet) return packet.error();
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(packet->data()), packet->size());
    auto n = s.danmuClient->Write(bytes);
    if (!n) return n.error();
    return std::nullopt;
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

void startHeartbeat(LiveState& s, std::chrono::milliseconds interval) {
    SessionRun* run = s.run;
    if (!run) return;
    std::lock_guard lk(run->heartbeatsMu);
    run->heartbeats.emplace_back(
        [&s, stop = run->stop.get_token(), interval] { clientHeartbeat(s, stop, interval); });
}

void clientStart(const std::shared_ptr<LiveState>& sp, std::stop_token cancel,
                 const std::shared_ptr<ErrorQueue>& errq) {
    LiveState& s = *sp;
    struct DisposeOnExit {
        DanmuQueue* q;
        ~DisposeOnExit() {
            if (q) q->dispose();
        }
    } disposeOnExit{s.q.get()};

    SessionRun run;
    std::stop_callback link(cancel, [&run] { run.stop.request_stop(); });
    s.run = &run;

    try {
        const std::string address = "wss://" + siteHost(SiteHost::danmaku) + "/";
        if (auto err = s.danmuClient->Dial(address)) return fail(*errq, *err);
        if (auto err = writePacket(s, s.t.registerPacket())) {
            s.danmuClient->Close("");  // the connection is of no further use
            return fail(*errq, *err);
        }
    } catch (const std::exception& e) {
        return fail(*errq, Error(e.what()));
    }

    // Watcher: a cancelled session closes its transport, which ends the reader.
    std::jthread watcher([&s, stop = run.stop.get_token()] {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lk(m);
        cv.wait(lk, stop, [] { return false; });
        s.danmuClient->Close("");
    });

    BufferPool pool(maxBytesLength, kPoolKeep);
    BoundedQueue<message> messages(kQueueCap);
    BoundedQueue<ZelvoDanmu::Im::Basic::DownstreamPayload> payloads(kQueueCap);
    bool failed = false;  // written by the reader only, read after it has ended

    std::thread reader([&] {
        Status readErr;
        for (;;) {
            auto buf = pool.get();
            auto n = s.danmuClient->Read(buf);
            if (!n) {
                readErr = n.error();
                pool.put(std::move(buf));
                break;
            }
            if (s.t.err.load()) {
                pool.put(std::move(buf));
                break;
            }
            if (!messages.send(message{std::move(buf), *n})) break;
        }
        Status err = s.t.err.load();
        if (!err) err = readErr;
        if (err && !isOrdinaryEnd(*err)) {
            logPrintf("接收弹幕数据出现错误：%v", err->message());
            logPrintf("停止获取 uid 为 %d 的主播的直播弹幕", s.t.liverUID);
            failed = true;
            errq->put(*err);
            errq->close();
        }
        messages.close();
    });

    std::thread decoder([&] {
        while (auto m = messages.recv()) {
            auto p =
                s.t.decode(std::string_view(reinterpret_cast<const char*>(m->buf.data()), m->len));
            pool.put(std::move(m->buf));
            if (!p) {
                logPrintf("解码接收到的弹幕数据出现错误：%v", p.error().message());
                continue;
            }
            payloads.send(std::move(*p));
        }
        payloads.close();
    });

    // Dispatcher, on this task.
    while (auto p = payloads.recv()) {
        Status err;
        try {
            err = handleCommand(s, &*p);
        } catch (const std::exception& e) {
            err = Error::wrap("handleCommand", Error(e.what()));
        }
        if (err) logPrintf("处理接收到的弹幕数据出现错误：%v", err->message());
    }
    reader.join();
    decoder.join();

    if (!failed) {
        errq->put(std::nullopt);
        errq->close();
    }
    run.stop.request_stop();
    watcher.join();
    std::vector<std::jthread> heartbeats;
    {
        std::lock_guard lk(run.heartbeatsMu);
        heartbeats.swap(run.heartbeats);
    }
    heartbeats.clear();  // joins
    s.run = nullptr;
}

}  // namespace zelvodanmu::detail
