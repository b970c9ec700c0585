#pragma once
// One monitoring cycle per followed streamer: it watches the live-room cache once a second,
// starts recording and danmu capture when a new live begins, and judges the end of a live with
// a 20-second resume window shared with capture and recording. Also the resume-window
// operations and the sweeper of finished live records.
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

    // Wiring, done before any cycle starts.
    void setRecorder(RecordStarter* r) { recorder_ = r; }
    void setDanmu(DanmuStarter* d) { danmu_ = d; }
    void setNotifier(LiveNotifier* n) { notifier_ = n; }
    void setClock(CycleClock* c) { clock_ = c; }
    // Whether ffmpeg can be found (for the recording-start notification); default: settings.
    void setFFmpegFinder(std::function<bool()> f) { hasFFmpeg_ = std::move(f); }
    // How tasks are started (safeGo); tests keep hold of them.
    using Launcher = std::function<void(std::string, std::function<void()>)>;
    void setLauncher(Launcher go) { go_ = std::move(go); }
    // The page check used by waitResume; default: the site's page check.
    std::function<bool(const streamer&)> liveOnPage;

    // Starts cycle(s, liveID) on its own task named label + "的监听循环".
    void startCycle(const streamer& s, const std::string& liveID);
    // The cycle itself, on the calling task; returns when its queue delivers a message.
    void cycle(streamer s, std::string liveID);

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
    void handleMsg(const streamer& s, const controlMsg& m, const CycleQueue& ch);
    void runCycle(streamer& s, std::string liveID, const CycleQueue& ch);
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
};

}  // namespace zl
