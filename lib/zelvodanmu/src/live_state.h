#pragma once
// What one ZelvoLive holds, shared by the API object and its session's tasks.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include "zelvodanmu/danmu.h"
#include "zelvodanmu/danmu_client.h"
#include "zelvodanmu/queues.h"
#include "zelvodanmu/records.h"
#include "zelvodanmu/token.h"

namespace zelvodanmu::detail {

struct LiveInfoBox {
    mutable std::shared_mutex mu;
    LiveInfo live;
    StreamInfo stream;  // written by NewZelvoLive only, before the object is handed out
};

// The session's heartbeat: when it is due. Kept by the session's own thread.
struct Heartbeat {
    std::chrono::milliseconds interval{0};
    std::chrono::steady_clock::time_point next = std::chrono::steady_clock::time_point::max();
};

// The running session's own pieces; made by clientStart. Payloads are handled on the
// session's own thread, which alone starts, replaces and sends the heartbeat.
struct SessionRun {
    std::stop_source stop;  // the session's cancellation token
    // Enter-room packets written and not yet answered: only an answer to one of them
    // starts a heartbeat, so a service cannot make the client write at will.
    std::atomic<int> enterAsked{0};
    Heartbeat heartbeat;  // none until an enter-room answer
};

// One gift-catalogue refresh in flight, shared by the lookups that miss meanwhile. The
// session waits for it until its deadline at most; the request may run on after that.
struct GiftRefresh {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Status err;
    std::chrono::steady_clock::time_point deadline;
};

struct LiveState : std::enable_shared_from_this<LiveState> {
    std::mutex qMu;                 // guards the assignment of q against GetDanmu
    std::shared_ptr<DanmuQueue> q;  // set by StartDanmu, before the session starts
    LiveInfoBox info;
    token t;
    std::shared_ptr<DanmuClient> danmuClient;
    std::atomic<bool> started{false};
    // Heartbeat pause after a failed write; tests shorten it.
    std::chrono::milliseconds heartbeatRetry{2000};
    std::mutex giftRefreshMu;
    std::shared_ptr<GiftRefresh> giftRefresh;  // the one in flight, if any
    // Gift ids a refresh did not bring, until when they are not asked for again.
    std::unordered_map<int64_t, std::chrono::steady_clock::time_point> giftsMissing;
    // How long a missing gift may hold up the dispatcher: the request's own time limit.
    std::chrono::milliseconds giftWait{10000};
    // The session in progress, for handleCommand and clientStop.
    SessionRun* run = nullptr;
};

}  // namespace zelvodanmu::detail
