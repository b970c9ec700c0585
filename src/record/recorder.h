#pragma once
// Recording the video of lives with ffmpeg: one recording task per live, one ffmpeg run per
// segment. A run that ends while the live goes on is followed by a new run into a new file; each
// finished file is moved to the save folder, and the ended recording is handed to part finishing.
//
// Thread-safety: startRecord/stopRecord may be called from any task; each recording runs on its
// own task. Shared per-live state lives in the LiveInfoTable.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "config/settings.h"
#include "core/context.h"
#include "core/live_env.h"
#include "core/liveinfo.h"
#include "core/streamer.h"
#include "core/task.h"
#include "merge/file_move.h"
#include "merge/part_finish.h"
#include "record/stream_choice.h"

namespace zl {

// What recording asks of the rest of the program: the shape it shares with danmu capture.
using RecordEnv = LiveEnv;

class Recorder {
  public:
    Recorder(Settings& settings, LiveInfoTable& lives, RecordEnv& env, StreamSource& streams,
             FileMover& mover, PartFinisher& finisher, Context mainCtx);

    // Launches a recording of the uid's current live; false (with a message) when it cannot.
    bool startRecord(int64_t uid);
    // Asks every recording of the uid to stop; does not wait. Always true.
    bool stopRecord(int64_t uid);
    // One whole recording of a live, on the calling task.
    void initRecord(const streamer& s, const Context& ctx, const std::string& liveID,
                    const std::string& filename);

    // Recordings running now (tasks between start and part finishing).
    size_t activeRecordings() const;

    // For tests: how tasks start, the waits of the stream lookup, the grace after "q" (and
    // the SIGTERM within it), the back-off pause after a run that recorded nothing, the poll
    // while the disk is full, the shortest run that counts as recording.
    using Launcher = std::function<void(std::string, std::function<void()>)>;
    void setLauncher(Launcher go) { go_ = std::move(go); }
    void setSleeper(Sleeper s) { sleep_ = std::move(s); }
    void setStopGrace(std::chrono::milliseconds g, std::chrono::milliseconds term) {
        stopGrace_ = g;
        termAfter_ = term;
    }
    // The pause before a run after one that recorded nothing; false when ctx ended first.
    using Pause = std::function<bool(const Context&, std::chrono::milliseconds)>;
    void setPause(Pause p) { pause_ = std::move(p); }
    void setSpacePoll(std::chrono::milliseconds d) { spacePoll_ = d; }
    void setShortRun(std::chrono::milliseconds d) { shortRun_ = d; }

  private:
    struct RunEnd {
        std::string exitText;                 // empty when ffmpeg ended well
        bool killed = false;                  // still running after the grace
        std::atomic<bool> resumeTold{false};  // the run's media was announced while it ran
    };
    void recordLive(const streamer& s, const Context& ctx, const std::string& liveID,
                    const std::string& filename, uint64_t run);
    void recordLoop(const streamer& s, const Context& ctx, const std::string& liveID,
                    const std::string& filename);
    // One ffmpeg run into path. False when the run could not even be prepared (the task ends).
    bool runOnce(const streamer& s, const Context& ctx, const std::string& liveID,
                 const std::string& ffmpeg, const std::string& url, const std::string& quality,
                 const std::string& path, RunEnd& end, bool watchMedia);
    // A run that left no media: its file is removed and its segment forgotten.
    void dropEmptyRun(const std::string& liveID, const std::string& path);
    // The site lists another live of the streamer: this one is over (logged).
    // streamLive: the live id the site gave with the stream list; empty: ask the site.
    bool liveMovedOn(const streamer& s, const std::string& liveID,
                     const std::string& streamLive = "");
    // Waits while the recording folder's disk is full; false when the recording should end.
    bool waitForSpace(const streamer& s, const Context& ctx, const std::string& liveID);

    Settings& settings_;
    LiveInfoTable& lives_;
    RecordEnv& env_;
    StreamSource& streams_;
    FileMover& mover_;
    PartFinisher& finisher_;
    Context mainCtx_;
    Launcher go_;
    Sleeper sleep_ = realSleep;
    std::chrono::milliseconds stopGrace_{10000};
    std::chrono::milliseconds termAfter_{3000};
    static constexpr std::chrono::milliseconds kBackoffFirst{2000}, kBackoffMax{60000};
    Pause pause_ = [](const Context& c, std::chrono::milliseconds d) { return c.sleepFor(d); };
    std::chrono::milliseconds spacePoll_{2000};
    std::chrono::milliseconds shortRun_{5000};

    // The recording tasks by live ID, with their uid and token. Stopping goes through these as
    // well as through the live's record, which may be gone between two runs (the sweeper drops
    // records that show no run at the moment).
    struct Running {
        int64_t uid;
        Context ctx;
        uint64_t run;
    };
    uint64_t nextRun_ = 0;  // guarded by runningMu_
    mutable std::mutex runningMu_;
    std::multimap<std::string, Running> running_;
};

}  // namespace zl
