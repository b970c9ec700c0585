#include "monitor/monitor.h"

#include <memory>
#include <set>

#include "core/clock.h"
#include "core/log.h"
#include "core/task.h"

namespace zl {

namespace {

constexpr std::chrono::seconds kPass{1};

}  // namespace

// The local state of one streamer's cycle. Only the scheduler's check or the pass of the moment
// touches it, never both at once.
struct Monitor::Cycle : PassScheduler::Job {
    // What the passes that follow depend on while they would do nothing.
    enum class Quiet {
        no,         // every pass has work (a drop-out, a wait, a missing live ID)
        untilLive,  // watching: nothing until the cache lists the streamer
        whileLive,  // following: nothing while the cache lists this very live
    };

    Cycle(Monitor& m, streamer st, std::string id, CycleQueue q)
        : mon(m), s(std::move(st)), liveID(std::move(id)), ch(std::move(q)) {}

    bool quiet() override {
        if (ch->size() > 0) return false;
        switch (quietKind) {
            case Quiet::untilLive:
                return !mon.site_.isLiveOn(s.UID);
            case Quiet::whileLive:
                return mon.site_.isLiveOn(s.UID) && mon.site_.cachedLiveID(s.UID) == liveID;
            case Quiet::no:
                break;
        }
        return false;
    }

    std::optional<PassScheduler::Duration> pass() override {
        try {
            if (auto msg = ch->tryRecv()) {
                mon.handleMsg(s, *msg, ch);
                return std::nullopt;
            }
            mon.runPass(*this);
            return kPass;
        } catch (...) {
            mon.recover(*this);
            return std::nullopt;
        }
    }

    Monitor& mon;
    streamer s;
    std::string liveID;
    CycleQueue ch;
    bool modify = false, isLive = false, resumeWait = false;
    // offlineAt: when the current drop-out was first seen; none when offline is false.
    bool offline = false;
    std::chrono::steady_clock::time_point offlineAt{};
    std::string lastTitle;
    std::set<std::string> ended;  // lives this cycle has ended (each is told once)
    Quiet quietKind = Quiet::untilLive;
};

Monitor::Monitor(Registry& reg, LiveInfoTable& lives, MainChan& mainCh, LiveStatus& site,
                 Context mainCtx)
    : reg_(reg),
      lives_(lives),
      mainCh_(mainCh),
      site_(site),
      mainCtx_(std::move(mainCtx)),
      clock_(&realCycleClock()),
      go_(safeGo),
      scheduler_([this](std::function<void()> fn) { inline_ ? fn() : pool_.post(std::move(fn)); },
                 [this] { return clock_->now(); }) {
    scheduler_.setOnWake([this] { pool_.growIfStuck(); });
    liveOnPage = [this](const streamer& s) { return site_.isLiveOnByPage(s); };
    hasFFmpeg_ = [this] { return !reg_.settings().ffmpeg().empty(); };
}

Monitor::~Monitor() {
    scheduler_.stop();
}

void Monitor::startCycle(const streamer& s, const std::string& liveID) {
    auto ch = std::make_shared<Chan<controlMsg>>(20);
    auto c = std::make_shared<Cycle>(*this, s, liveID, ch);
    c->modify = reg_.queues().attach(s.UID, ch);
    lPrintln("开始监听" + s.longID() + "的直播状态");
    scheduler_.add(std::move(c), kPass);
    if (clock_ != &realCycleClock()) return;
    // No thread to be had: told once, tried again with each start.
    if (startFailed_) {
        try {
            scheduler_.start();
        } catch (...) {
        }
        return;
    }
    runSafely("监听主播的直播状态", [this] {
        startFailed_ = true;
        scheduler_.start();
        startFailed_ = false;
    });
}

void Monitor::recover(Cycle& c) {
    lPrintErr("Recovering from panic in cycle(), the error is:",
              failureText(std::current_exception()));
    lPrintErr(c.s.longID() + "的循环处理发生错误，尝试重启循环");
    // the fresh cycle takes the entry over, unless a newer cycle already has it
    if (!reg_.queues().detach(c.s.UID, c.ch)) return;
    controlMsg m;
    m.s = c.s;
    m.c = control::startCycle;
    mainCh_.send(std::move(m), mainCtx_.token());
}

void Monitor::runPass(Cycle& c) {
    streamer& s = c.s;
    const std::string label = s.longID();
    c.quietKind = Cycle::Quiet::no;
    if (site_.isLiveOn(s.UID)) {
        std::string newLiveID = site_.cachedLiveID(s.UID);
        c.isLive = true;
        if (newLiveID.empty()) {
            lPrintErrf("无法获取%s的liveID", label);
            return;
        }
        if (c.offline) {
            double secs = std::chrono::duration<double>(clock_->now() - c.offlineAt).count();
            // Another live id is a new live, not this one coming back: that is told below.
            if (newLiveID == c.liveID)
                lPrintf("%s 的直播状态恢复（掉线约 %.0f 秒），判定为网络波动，继续本场录制", label,
                        secs);
            c.offline = false;
        }
        if (newLiveID != c.liveID || c.modify) {
            bool newLive = newLiveID != c.liveID;
            // Another live id means the lives still held are over (a new live within the
            // resume window, or one whose end the service never signalled): they end here
            // and never keep the new live from starting. Only a session of this very live
            // (a restarted cycle) is waited for.
            if (newLive && !c.modify) endOtherLives(s, newLiveID, c.ended);
            if (newLive && !c.modify && sessionAliveForUID(s.UID, newLiveID)) {
                if (!c.resumeWait)
                    lPrintln(label + " 本场录制还在继续（判定为网络波动），不重新开始录制");
                c.resumeWait = true;
                return;
            }
            c.liveID = newLiveID;
            const std::string& liveID = c.liveID;
            std::string title = site_.getTitle(s.UID);
            std::string liveURL = site_.getURL(s.UID);
            lPrintln(label + "正在直播：" + title);
            lPrintln(s.Name + "的直播观看地址：" + liveURL);
            if (auto [cur, ok] = reg_.getStreamer(s.UID); ok) s = cur;
            if (newLive && notifier_ && notifier_->notifiedLiveOnce(liveID))
                notifier_->sendNotify("liveOn", s.UID, s.Name, title, liveURL, "",
                                      s.Name + " 开播了\n" + title + "\n" + liveURL);
            const std::string filename = liveFileBase(getTime(), s.Name, title);
            const std::string startLabel = s.longID();
            if (s.Record) {
                if (recorder_) {
                    RecordStarter* r = recorder_;
                    Context ctx = mainCtx_;
                    go_(startLabel + "的视频录制",
                        [r, s, ctx, liveID, filename] { r->initRecord(s, ctx, liveID, filename); });
                }
                if (newLive && notifier_ && hasFFmpeg_ && hasFFmpeg_())
                    notifier_->sendNotify("recordStart", s.UID, s.Name, title, liveURL, "",
                                          s.Name + " 开始录制直播视频\n" + title + "\n" + liveURL);
            }
            if (s.Danmu && danmu_) {
                DanmuStarter* d = danmu_;
                Context ctx = mainCtx_;
                go_(startLabel + "的弹幕录制",
                    [d, s, ctx, liveID, filename] { d->initDanmu(s, ctx, liveID, filename); });
            }
            c.lastTitle = title;
            c.resumeWait = false;
        }
        c.modify = false;
        c.quietKind = Cycle::Quiet::whileLive;
    } else if (!c.isLive) {
        c.quietKind = Cycle::Quiet::untilLive;
    } else if (!site_.isLiveOnByPage(s)) {
        auto now = clock_->now();
        if (!c.offline) {
            c.offline = true;
            c.offlineAt = now;
            lPrintWarn(label + " 读不到直播状态，等待 " + std::to_string(liveResumeWindow.count()) +
                       " 秒确认（网络波动会继续本场录制）");
        } else if (now - c.offlineAt >= liveResumeWindow) {
            lPrintln(label + "已经下播");
            endDanmuOf(s, c.liveID);
            if (notifier_)
                notifier_->sendNotify("liveOff", s.UID, s.Name, c.lastTitle, site_.getURL(s.UID),
                                      "", s.Name + " 已经下播\n最后一场：" + c.lastTitle);
            c.offline = false;
            c.resumeWait = false;
            c.isLive = false;
            c.quietKind = Cycle::Quiet::untilLive;
        }
    }
}

// Whatever the message, the cycle ends after this call. Only stopCycle removes the queue entry;
// quit and startCycle leave it in place.
void Monitor::handleMsg(const streamer& s, const controlMsg& m, const CycleQueue& ch) {
    switch (m.c) {
        case control::stopCycle:
            lPrintln("退出" + s.longID() + "的循环");
            if (!reg_.queues().remove(s.UID, ch)) lPrintErrf("sInfoMap没有%s的key", s.longID());
            break;
        case control::quit:
        case control::startCycle:
            break;
    }
}

// Stores an absolute deadline: at a wall time of 5,000,000,000 ns the record gets 25,000,000,000.
void Monitor::markResumeWait(const std::string& liveID) {
    int64_t until = clock_->wallNs() +
                    std::chrono::duration_cast<std::chrono::nanoseconds>(liveResumeWindow).count();
    lives_.update(liveID, [until](liveInfo& r) { r.resumeUntil = until; });
}

void Monitor::clearResumeWait(const std::string& liveID) {
    // Zero lies before any current wall time, so the comparisons with resumeUntil read it as not
    // waiting.
    lives_.update(liveID, [](liveInfo& r) { r.resumeUntil = 0; });
}

bool Monitor::waitResume(const streamer& s, const Context& ctx) {
    auto deadline = clock_->now() + liveResumeWindow;
    while (!ctx.cancelled()) {
        // The page is asked before the deadline is tested, so there is a check at the start and
        // another once the time is up. Cancellation gives false, just as a timeout does.
        if (liveOnPage(s)) return true;
        if (clock_->now() >= deadline) return false;
        clock_->sleep(ctx, kPass);
    }
    return false;
}

bool Monitor::sessionAliveForUID(int64_t uid, const std::string& liveID) {
    int64_t now = clock_->wallNs();
    bool alive = false;
    lives_.withShared([&](const std::map<std::string, liveInfo>& all) {
        for (const auto& [id, r] : all) {
            // An empty liveID matches every live of the uid.
            if (r.uid != uid || (!liveID.empty() && id != liveID)) continue;
            // A part counts as running from started until done, which also covers the gaps between
            // its reconnects.
            if (r.resumeUntil > now || (r.recordStarted && !r.recordDone) ||
                (r.danmuStarted && !r.danmuDone)) {
                alive = true;
                // Leaves only the lambda; the answer travels out through alive.
                return;
            }
        }
    });
    return alive;
}

void Monitor::endOtherLives(const streamer& s, const std::string& current,
                            std::set<std::string>& ended) {
    int64_t now = clock_->wallNs();
    struct Held {
        std::string id;
        std::function<void()> danmu, record;
    };
    // Stop functions are collected during the shared pass and called after it, because
    // clearResumeWait updates the same table and the functions may need it too.
    std::vector<Held> held;
    lives_.withShared([&](const std::map<std::string, liveInfo>& all) {
        for (const auto& [id, r] : all) {
            // A stopped live can take several passes to finish and would look held each time;
            // ended keeps it from being stopped and logged again.
            if (r.uid != s.UID || id == current || ended.count(id)) continue;
            bool danmu = r.isDanmu || (r.danmuStarted && !r.danmuDone);
            bool record = r.isRecording || (r.recordStarted && !r.recordDone);
            if (!danmu && !record && r.resumeUntil <= now) continue;
            // A live that is merely waiting to resume gets two empty functions, so only its resume
            // deadline is cleared.
            held.push_back({id, danmu ? r.danmuCancel : nullptr, record ? r.recordStop : nullptr});
        }
    });
    for (const auto& h : held) {
        ended.insert(h.id);
        lPrintf("%s的上一场直播（liveID %s）已经结束，停止它的弹幕和视频录制", s.longID(), h.id);
        // Not a stop by the user: the ended live's parts still finish and merge.
        if (h.danmu) h.danmu();
        if (h.record) h.record();
        clearResumeWait(h.id);
    }
}

void Monitor::endDanmuOf(const streamer& s, const std::string& liveID) {
    auto [r, found] = lives_.get(liveID);
    // Acts only on a capture that is running and can be cancelled. The recording is left alone
    // here.
    if (!found || !r.isDanmu || !r.danmuCancel) return;
    // Without a live-closed signal the capture would stay in the ended live's room.
    lPrintf("%s的直播（liveID %s）已经结束，停止本场弹幕录制", s.longID(), liveID);
    r.danmuCancel();
}

void Monitor::cycleDelKey(const Context& ctx) {
    while (!ctx.cancelled()) {
        sweepLiveInfo();
        if (!clock_->sleep(ctx, std::chrono::seconds(60))) break;
    }
}

int Monitor::sweepLiveInfo() {
    int64_t now = clock_->wallNs();
    const int64_t keep =
        std::chrono::duration_cast<std::chrono::nanoseconds>(liveInfoKeepDuration).count();
    int removed = 0;
    lives_.withExclusive([&](std::map<std::string, liveInfo>& all) {
        for (auto it = all.begin(); it != all.end();) {
            const liveInfo& r = it->second;
            bool done = r.danmuDone || r.recordDone;
            // A record with no finished part has no keep time and can go as soon as nothing else
            // holds it. A finished one stays until doneAt is set and 30 minutes old: done at
            // minute 10, it can go from minute 40.
            bool expired = !done || (r.doneAt != 0 && now - r.doneAt >= keep);
            // A part between two runs (or reconnects) still needs its segments and files.
            bool unfinished =
                (r.recordStarted && !r.recordDone) || (r.danmuStarted && !r.danmuDone);
            if (!r.isDanmu && !r.isRecording && !r.mergeStarted && now >= r.resumeUntil &&
                expired && !unfinished) {
                // erase destroys the record r refers to and returns the next position, so the loop
                // advances only in the other branch.
                it = all.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
    });
    return removed;
}

}  // namespace zl
