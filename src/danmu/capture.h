#pragma once
// One danmu capture per live: picks the subtitle settings from the live's best stream, writes
// the three danmu files (danmuWriter), reconnects when the connection drops while the live goes
// on, and at the end moves the files to the save folder and hands the part to part finishing.
// Thread-safe: captures run on tasks of their own; start and stop may come from any task.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/live_env.h"
#include "core/liveinfo.h"
#include "core/streamer.h"
#include "core/task.h"
#include "monitor/clock.h"
#include "monitor/hooks.h"
#include "zelvodanmu/sub_config.h"
#include "zelvodanmu/zelvodanmu.h"

namespace zl {

// What a capture needs beside its LiveEnv, wired by the program; tests give fakes.
struct DanmuCaptureDeps {
    // The library: a new instance bound to the streamer's live (credentials and stream list
    // fetched), or its error.
    std::function<Result<std::shared_ptr<zelvodanmu::DanmuSource>>(int64_t uid)> newLive;

    // Recording and part finishing: the output path (without extension) of a base file name,
    // moving the three danmu files to the save folder, and finishing the danmu part of a live.
    std::function<std::string(const std::string& base)> transFilename;
    std::function<void(const streamer& s, const std::string& assFile)> moveDanmuFiles;
    std::function<void(const std::string& liveID)> finishDanmuPart;
    // The capture's files are known (part finishing journals the live's merge); unset: nothing.
    std::function<void(const std::string& liveID)> notePart;

    // Tasks and time.
    std::function<void(std::string, std::function<void()>)> go = safeGo;
    Sleeper retrySleep = realSleep;  // between the attempts of getSubConfig
    CycleClock* clock = &realCycleClock();
    std::function<std::string()> getTime;  // local time for file names; default: the clock
    // How often comments held back by a full disk are tried once the live has ended.
    std::chrono::milliseconds roomPoll{2000};
};

// The wait before a reconnect after n quick failures in a row.
std::chrono::seconds reconnectDelay(int n);

// The settings of a resolution key: 0, 540, 720, 1080.
zelvodanmu::SubConfig subConfigFor(int key);

class DanmuCapture : public DanmuStarter {
  public:
    DanmuCapture(LiveInfoTable& lives, LiveEnv& env, Context mainCtx, DanmuCaptureDeps deps);

    // Subtitle settings for the streamer's current live, from its best stream.
    Result<zelvodanmu::SubConfig> getSubConfig(const streamer& s);
    // Launches a capture task for the uid's current live; false (with a message) when there is
    // no such user, no live, or the live is already captured.
    bool startDanmu(int64_t uid);
    // Asks every active capture of the uid to stop; always true.
    bool stopDanmu(int64_t uid);
    // One whole capture of a live, on the calling task.
    void initDanmu(const streamer& s, const Context& ctx, const std::string& liveID,
                   const std::string& filename) override;
    bool isDanmu(const std::string& liveID) const;

  private:
    // Never raises: every failure is caught and reported here, after the files are moved.
    void getDanmu(const streamer& s, const Context& ctx, const liveInfo& info) noexcept;
    void reconnect(const streamer& s, const Context& ctx, const std::string& liveID,
                   class danmuWriter& writer);

    LiveInfoTable& lives_;
    LiveEnv& env_;
    Context mainCtx_;
    DanmuCaptureDeps d_;
};

}  // namespace zl
