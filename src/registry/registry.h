#pragma once
// The followed streamers (built from the uids setting) and the control operations the console,
// the web UI and the configuration reload use. Each change is saved and starts or stops danmu
// capture and recording at once. The registry shares its lock with the settings (Settings::mu());
// the per-streamer queue map has its own lock and the two are never held together.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/channel.h"
#include "core/liveinfo.h"
#include "core/streamer.h"
#include "core/task.h"

namespace zl {

// Starting and stopping the capture and the recording of a uid; implemented by the layer that
// owns them and wired by the program.
class CaptureControl {
  public:
    virtual ~CaptureControl() = default;
    virtual void startDanmu(int64_t uid) = 0;
    virtual void stopDanmu(int64_t uid) = 0;
    virtual void startRecord(int64_t uid) = 0;
    virtual void stopRecord(int64_t uid) = 0;
};

using MainChan = Chan<controlMsg>;

// The control record of one streamer's running cycle.
struct streamerInfo {
    std::shared_ptr<Chan<controlMsg>> ch;  // made by the cycle when it starts
    bool modify = false;
};

// sInfoMap: uid -> control record of its running cycle.
class StreamerQueues {
  public:
    // A cycle starts: stores its queue and returns the entry's modify flag, clearing it.
    bool attach(int64_t uid, std::shared_ptr<Chan<controlMsg>> ch);
    // A cycle ends on stopCycle: false when there was no entry.
    bool remove(int64_t uid);
    bool has(int64_t uid) const;
    // Shutdown: a quit message to every queue that exists, waiting for room in each.
    void sendQuitAll();

  private:
    friend class Registry;
    mutable std::mutex mu_;
    std::map<int64_t, streamerInfo> info_;
};

class Registry {
  public:
    using NameFn = std::function<std::string(int64_t)>;
    // getName asks the site (may wait); cachedName reads only the live-room cache.
    Registry(Settings& settings, LiveInfoTable& lives, MainChan& mainCh, NameFn getName,
             NameFn cachedName);

    void setCapture(CaptureControl* c) { capture_ = c; }
    // Waits of the control operations; tests replace it.
    void setSleeper(Sleeper s) { sleep_ = std::move(s); }

    std::pair<streamer, bool> getStreamer(int64_t uid) const;
    std::vector<streamer> allStreamers() const;
    // Rebuilds the registry from uids, keeping known names. Caller holds Settings::mu()
    // exclusively, or no task runs yet.
    void buildStreamers();

    bool addUID(int64_t uid);
    bool removeUID(int64_t uid);
    bool setRecordFlag(int64_t uid, bool on);
    bool setStreamerFlags(int64_t uid, bool danmu, bool record);
    bool setBitrate(int64_t uid, int64_t bitrate);
    Status controlStreamer(int64_t uid, const std::string& target, const std::string& action);
    void resetMergeState(int64_t uid, bool danmu, bool record);

    void startStreamerCycle(const streamer& s);
    void stopStreamerCycle(const streamer& s);

    // Applies the edited config.json to the running program.
    void loadNewConfig();

    std::string nameForLog(int64_t uid) const;
    std::string longID(int64_t uid) const;

    StreamerQueues& queues() { return queues_; }
    Settings& settings() { return settings_; }

  private:
    void startDanmu(int64_t uid) {
        if (capture_) capture_->startDanmu(uid);
    }
    void stopDanmu(int64_t uid) {
        if (capture_) capture_->stopDanmu(uid);
    }
    void startRecord(int64_t uid) {
        if (capture_) capture_->startRecord(uid);
    }
    void stopRecord(int64_t uid) {
        if (capture_) capture_->stopRecord(uid);
    }
    bool anyRecording(int64_t uid) const;
    // The cycle of a streamer added at run time: it treats a running live as new.
    void startFreshCycle(const streamer& s);

    Settings& settings_;
    LiveInfoTable& lives_;
    MainChan& mainCh_;
    NameFn getName_, cachedName_;
    CaptureControl* capture_ = nullptr;
    Sleeper sleep_ = realSleep;
    std::map<int64_t, streamer> crt_;  // guarded by settings_.mu()
    StreamerQueues queues_;
};

}  // namespace zl
