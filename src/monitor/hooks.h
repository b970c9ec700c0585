#pragma once
// What the monitoring cycle starts and tells, implemented by the recording, danmu-capture and
// notification layers and wired by the program. Each is optional: unwired, nothing happens.
#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/streamer.h"

namespace zl {

// One whole recording of a live, run on the calling task (the cycle gives it its own task).
class RecordStarter {
  public:
    virtual ~RecordStarter() = default;
    virtual void initRecord(const streamer& s, const Context& ctx, const std::string& liveID,
                            const std::string& filename) = 0;
};

// One whole danmu capture of a live, run on the calling task.
class DanmuStarter {
  public:
    virtual ~DanmuStarter() = default;
    virtual void initDanmu(const streamer& s, const Context& ctx, const std::string& liveID,
                           const std::string& filename) = 0;
};

class LiveNotifier {
  public:
    virtual ~LiveNotifier() = default;
    // True exactly once per non-empty live ID.
    virtual bool notifiedLiveOnce(const std::string& liveID) = 0;
    virtual void sendNotify(const std::string& event, int64_t uid, const std::string& name,
                            const std::string& title, const std::string& url,
                            const std::string& file, const std::string& text) = 0;
};

}  // namespace zl
