/*
 * Two adapters join the registry and monitoring cycle to the recorder and danmu capture, so
 * neither side needs the other's concrete type. Start and stop requests go in through the hub,
 * which holds pointers set after it is constructed. Lookups and resume waits go back out through
 * the environment, which holds references bound at construction. Neither adapter owns its targets,
 * so those must outlive it.
 */
#pragma once
// The program's side of the capture and recording hooks: the registry's CaptureControl and the
// cycle's RecordStarter, forwarded to the recorder and the danmu capture.
#include <cstdint>
#include <string>

#include "danmu/capture.h"
#include "monitor/hooks.h"
#include "monitor/monitor.h"
#include "record/recorder.h"
#include "registry/registry.h"
#include "site/live_rooms.h"

namespace zl {

class CaptureHub : public CaptureControl, public RecordStarter {
  public:
    // The pointer is stored without a lock, so set it before another thread can call the hub.
    void setRecorder(Recorder* r) { recorder_ = r; }
    void setDanmu(DanmuCapture* d) { danmu_ = d; }

    void startDanmu(int64_t uid) override {
        if (danmu_) danmu_->startDanmu(uid);
    }
    void stopDanmu(int64_t uid) override {
        if (danmu_) danmu_->stopDanmu(uid);
    }
    void startRecord(int64_t uid) override {
        if (recorder_) recorder_->startRecord(uid);
    }
    void stopRecord(int64_t uid) override {
        if (recorder_) recorder_->stopRecord(uid);
    }
    void initRecord(const streamer& s, const Context& ctx, const std::string& liveID,
                    const std::string& filename) override {
        // With no recorder set the request is dropped, and the void return leaves the caller
        // unaware of it.
        if (recorder_) recorder_->initRecord(s, ctx, liveID, filename);
    }

  private:
    Recorder* recorder_ = nullptr;
    DanmuCapture* danmu_ = nullptr;
};

// What recording asks of the registry, the live-room cache and the monitoring cycle.
class AppRecordEnv : public RecordEnv {
  public:
    AppRecordEnv(Registry& reg, LiveRooms& rooms, Monitor& monitor)
        : reg_(reg), rooms_(rooms), monitor_(monitor) {}

    std::pair<streamer, bool> getStreamer(int64_t uid) override { return reg_.getStreamer(uid); }
    std::string longID(int64_t uid) override { return reg_.longID(uid); }
    std::string getName(int64_t uid) override { return rooms_.getName(uid); }
    std::string getLiveID(int64_t uid) override { return rooms_.getLiveID(uid); }
    std::string getTitle(int64_t uid) override { return rooms_.getTitle(uid); }
    std::string fileBase(const std::string& time, const std::string& name,
                         const std::string& title) override {
        // A free function builds the name from the three arguments; none of the referenced objects
        // is consulted.
        return liveFileBase(time, name, title);
    }
    bool waitResume(const streamer& s, const Context& ctx) override {
        return monitor_.waitResume(s, ctx);
    }
    void markResumeWait(const std::string& liveID) override { monitor_.markResumeWait(liveID); }
    void clearResumeWait(const std::string& liveID) override { monitor_.clearResumeWait(liveID); }

  private:
    // References cannot be reseated, so these three objects must exist before this one is made.
    Registry& reg_;
    LiveRooms& rooms_;
    Monitor& monitor_;
};

}  // namespace zl
