#pragma once
// One monitoring cycle per followed streamer: it watches the live-room cache once a second,
// starts recording and danmu capture when a new live begins, and judges the end of a live with
// a 20-second resume window shared with capture and recording. Also the resume-window
// operations and the sweeper of finished live records.
//
// A cycle is a small state machine, not a task: one scheduler thread checks every cycle once a
// second against the cache, and only a pass that has something to do (a live starts or drops,
// a message came) runs, on a pool thread, so an idle streamer costs no thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "core/context.h"
#include "core/file_naming.h"
#include "core/liveinfo.h"
#include "core/streamer.h"
#include "monitor/clock.h"
#include "monitor/hooks.h"
#include "monitor/pass_pool.h"
#include "monitor/scheduler.h"
#include "registry/registry.h"
#include "site/live_status.h"

namespace zl {

inline constexpr std::chrono::seconds liveResumeWindow{20};
inline constexpr std::chrono::minutes liveInfoKeepDuration{30};
inline constexpr int maxResumeRetry = 3;

class Monitor {
  public:
    Monitor(Registry& reg, LiveInfoTable& lives, MainChan& mainCh, LiveStatus& site,
            Context mainCtx);
    // Stops the scheduler, then lets the passes under way finish.
    ~Monitor();

    // Wiring, done before any cycle starts.
    void setRecorder(RecordStarter* r) { recorder_ = r; }
    void setDanmu(DanmuStarter* d) { danmu_ = d; }
    void setNotifier(LiveNotifier* n) { notifier_ = n; }
    // Any other clock than the real one: nothing runs until runDue is called.
    void setClock(CycleClock* c) { clock_ = c; }
    // With a hand-driven clock: passes run on the caller of runDue instead of the pool.
    void setInlinePasses(bool on) { inline_ = on; }
    // Whether ffmpeg can be found (for the recording-start notification); default: settings.
    void setFFmpegFinder(std::function<bool()> f) { hasFFmpeg_ = std::move(f); }
    // How tasks are started (safeGo); tests keep hold of them.
    using Launcher = std::function<void(std::string, std::function<void()>)>;
    void setLauncher(Launcher go) { go_ = std::move(go); }
    // The page check used by waitResume; default: the site's page check.
    std::function<bool(const streamer&)> liveOnPage;

    // Starts the streamer's cycle: it takes its queue entry, logs its start and is checked at
    // once, then every second until its queue delivers a message.
    void startCycle(const streamer& s, const std::string& liveID);
    // Cycles not ended yet.
    size_t cycles() const { return scheduler_.jobs(); }
    // With a hand-driven clock: checks and passes everything due by its time.
    void runDue() { scheduler_.runDue(); }
    // Until no pass is queued or running on the pool.
    void waitPasses() { pool_.waitIdle(); }

    void markResumeWait(const std::string& liveID);
    void clearResumeWait(const std::string& liveID);
    // Up to liveResumeWindow for the page to show the streamer live again.
    bool waitResume(const streamer& s, const Context& ctx);
    // An earlier live session of the uid still runs or waits to resume; with a live id, only a
    // session of that live counts.
    bool sessionAliveForUID(int64_t uid, const std::string& liveID = "");

    // The sweeper task: a sweep at once, then every 60 seconds until ctx ends.
    void cycleDelKey(const Context& ctx);
    // Removes records nothing holds any more; returns how many.
    int sweepLiveInfo();

  private:
    struct Cycle;
    // One pass of the cycle: every event of a streamer's cycle is judged and logged here.
    void runPass(Cycle& c);
    void recover(Cycle& c);
    void handleMsg(const streamer& s, const controlMsg& m, const CycleQueue& ch);
    // Ends the capture and recording of every live of the streamer but `current`.
    void endOtherLives(const streamer& s, const std::string& current, std::set<std::string>& ended);
    // Ends the danmu capture of a live the cycle has seen end.
    void endDanmuOf(const streamer& s, const std::string& liveID);

    Registry& reg_;
    LiveInfoTable& lives_;
    MainChan& mainCh_;
    LiveStatus& site_;
    Context mainCtx_;
    RecordStarter* recorder_ = nullptr;
    DanmuStarter* danmu_ = nullptr;
    LiveNotifier* notifier_ = nullptr;
    CycleClock* clock_;
    std::function<bool()> hasFFmpeg_;
    Launcher go_;
    bool inline_ = false;
    std::atomic<bool> startFailed_{false};
    // Last, so that they go first: the pool's passes still use the rest.
    PassScheduler scheduler_;
    PassPool pool_;
};

}  // namespace zl
