#pragma once
// Recording the video of lives with ffmpeg: one recording task per live, one ffmpeg run per
// segment. A run that ends while the live goes on is followed by a new run into a new file; each
// finished file is moved to the save folder, and the ended recording is handed to part finishing.
//
// Thread-safety: startRecord/stopRecord may be called from any task; each recording runs on its
// own task. Shared per-live state lives in the LiveInfoTable.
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

    // For tests: how tasks start, the waits of the stream lookup, the grace after "q".
    using Launcher = std::function<void(std::string, std::function<void()>)>;
    void setLauncher(Launcher go) { go_ = std::move(go); }
    void setSleeper(Sleeper s) { sleep_ = std::move(s); }
    void setStopGrace(std::chrono::milliseconds g) { stopGrace_ = g; }

  private:
    void recordLive(const streamer& s, const Context& ctx, const std::string& liveID,
                    const std::string& filename);
    void recordLoop(const streamer& s, const Context& ctx, const std::string& liveID,
                    const std::string& filename);
    // One ffmpeg run into path; the exit text, empty when it ended well. False when the run
    // could not even be prepared (the task ends).
    bool runOnce(const streamer& s, const Context& ctx, const std::string& liveID,
                 const std::string& ffmpeg, const std::string& url, const std::string& quality,
                 const std::string& path, std::string& exitText);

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

    // The recording tasks by live ID, with their uid and token. Stopping goes through these as
    // well as through the live's record, which may be gone between two runs (the sweeper drops
    // records that show no run at the moment).
    struct Running {
        int64_t uid;
        Context ctx;
    };
    mutable std::mutex runningMu_;
    std::multimap<std::string, Running> running_;
};

}  // namespace zl
