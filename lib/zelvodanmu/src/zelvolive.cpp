// The public operations of a ZelvoLive.
#include <thread>

#include "live_state.h"
#include "session.h"
#include "threads.h"
#include "zelvodanmu/log.h"
#include "zelvodanmu/site_hosts.h"
#include "zelvodanmu/zelvodanmu.h"

namespace zelvodanmu {

// A uid of 0 or less is ignored and leaves liverUID as it was. The live page URL is set along with
// the uid because the token's requests send it as their referer.
Option SetLiverUID(int64_t uid) {
    return [uid](detail::LiveState& s) {
        if (uid <= 0) return;
        s.t.liverUID = uid;
        s.t.livePage = "https://" + siteHost(SiteHost::live) + "/live/" + std::to_string(uid);
    };
}

Option SetDanmuClient(std::shared_ptr<DanmuClient> client) {
    return [client = std::move(client)](detail::LiveState& s) { s.danmuClient = client; };
}

ZelvoLive::ZelvoLive(std::shared_ptr<detail::LiveState> s) : s_(std::move(s)) {}
ZelvoLive::~ZelvoLive() = default;

// Applies the options in order, so a later one overrides an earlier one, and skips empty ones. It
// then logs in and enters the room before the object is handed out.
Result<std::shared_ptr<ZelvoLive>> NewZelvoLive(const std::vector<Option>& options) {
    auto s = std::make_shared<detail::LiveState>();
    for (const auto& opt : options)
        if (opt) opt(*s);
    if (!s->danmuClient) s->danmuClient = newWebSocketDanmuClient();
    // A UserID already set by an option means the identity was supplied, so only the room is
    // fetched; otherwise getToken logs in first.
    auto info = s->t.UserID != 0 ? s->t.getLiveToken() : s->t.getToken();
    if (!info) {
        logPrintf("初始化失败：%v", info.error().message());
        return Error::withCause("NewZelvoLive() error: 初始化失败：" + info.error().message(),
                                info.error());
    }
    s->info.stream = std::move(*info);
    return std::make_shared<ZelvoLive>(std::move(s));
}

// Starts the session on a background thread and returns at once; errors, including those found
// here, arrive through the returned queue.
std::shared_ptr<ErrorQueue> ZelvoLive::StartDanmu(std::stop_token cancel, bool event) {
    auto errq = std::make_shared<ErrorQueue>();
    if (s_->t.liverUID <= 0) {
        logLine("主播 uid 不能小于 1");
        errq->put(Error("主播 uid 不能小于 1"));
        return errq;
    }
    // The atomic exchange lets one caller through even if several arrive together. The uid check
    // comes earlier, so a call refused there doesn't use up the single start.
    if (s_->started.exchange(true)) {
        // One session per ZelvoLive: a second start would share its counters and queue.
        errq->put(Error("StartDanmu() 只能调用一次"));
        errq->close();
        return errq;
    }
    if (!event) {
        // The queue is created before the thread starts, so it is in place when the session
        // begins. In event mode q stays null, and GetDanmu returns an empty list.
        std::lock_guard lk(s_->qMu);
        s_->q = std::make_shared<DanmuQueue>();
    }
    // The lambda holds its own reference to the state, so the detached thread can go on using it
    // after the ZelvoLive is destroyed.
    auto t = detail::startThread(
        [s = s_, cancel = std::move(cancel), errq] { detail::clientStart(s, cancel, errq); });
    if (!t) {
        // No session: its one result is why, and GetDanmu does not wait for it.
        logPrintf("Recovering from panic in clientStart(), the error is:  %v", t.error().message());
        logLine("停止获取弹幕");
        errq->put(t.error());
        errq->close();
        if (s_->q) s_->q->dispose();
        return errq;
    }
    t->detach();
    return errq;
}

std::vector<DanmuMessage> ZelvoLive::GetDanmu() {
    std::shared_ptr<DanmuQueue> q;
    {
        // The lock covers just the copy of the pointer; a get() that waits must not hold qMu. The
        // copy also keeps the queue alive meanwhile.
        std::lock_guard lk(s_->qMu);
        q = s_->q;
    }
    if (!q) {
        logLine("需要先调用 StartDanmu()，event 不能为 true");
        return {};
    }
    if (s_->t.liverUID <= 0) {
        logLine("主播 uid 不能小于 1");
        return {};
    }
    return q->get(queueLen);
}

StreamInfo ZelvoLive::GetStreamInfo() const {
    return s_->info.stream;
}

LiveInfo ZelvoLive::GetLiveInfo() const {
    // Copies the record under a shared lock, so readers don't block each other and the caller's
    // copy doesn't change later.
    std::shared_lock lk(s_->info.mu);
    return s_->info.live;
}

}  // namespace zelvodanmu
