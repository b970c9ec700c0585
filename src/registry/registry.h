#pragma once
// The followed streamers (built from the uids setting) and the control operations the console,
// the web UI and the configuration reload use. Each change is saved and starts or stops danmu
// capture and recording at once. The registry shares its lock with the settings (a
// Settings::Exclusive or Shared hold); the per-streamer queue map has its own lock and the two
// are never held together.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/channel.h"
#include "core/liveinfo.h"
#include "core/streamer.h"
#include "core/task.h"
#include "registry/streamer_queues.h"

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
    // Rebuilds the registry from uids, keeping known names, under the caller's hold. A new uid
    // takes its name from `asked` when there, else from the site.
    using NameMap = std::map<int64_t, std::string>;
    void buildStreamers(const Settings::Exclusive& held, const NameMap& asked = {});

    bool addUID(int64_t uid);
    bool removeUID(int64_t uid);
    bool setRecordFlag(int64_t uid, bool on);
    bool setStreamerFlags(int64_t uid, bool danmu, bool record);
    bool setBitrate(int64_t uid, int64_t bitrate);
    // A stop of the whole streamer (any target but danmu or record) remembers the flags it
    // switched off and its restart brings them back; a restart with nothing to start fails.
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
    // The site's names of the uids the registry does not know yet, asked with no lock held.
    NameMap namesOfNewUIDs(const uidList& uids);

    Settings& settings_;
    LiveInfoTable& lives_;
    MainChan& mainCh_;
    NameFn getName_, cachedName_;
    CaptureControl* capture_ = nullptr;
    Sleeper sleep_ = realSleep;
    std::map<int64_t, streamer> crt_;  // only under a hold of the settings lock
    StreamerQueues queues_;
};

}  // namespace zl
