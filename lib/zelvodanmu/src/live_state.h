#pragma once
// What one ZelvoLive holds, shared by the API object and its session's tasks.
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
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

// The running session's own pieces; made by clientStart.
struct SessionRun {
    std::stop_source stop;  // the session's cancellation token
    std::mutex heartbeatsMu;
    std::vector<std::jthread> heartbeats;
};

struct LiveState {
    std::mutex qMu;                 // guards the assignment of q against GetDanmu
    std::shared_ptr<DanmuQueue> q;  // set by StartDanmu, before the session starts
    LiveInfoBox info;
    token t;
    std::shared_ptr<DanmuClient> danmuClient;
    std::atomic<bool> started{false};
    // Heartbeat pause after a failed write; tests shorten it.
    std::chrono::milliseconds heartbeatRetry{2000};
    // The session in progress, for handleCommand and clientStop.
    SessionRun* run = nullptr;
};

}  // namespace zelvodanmu::detail
