#pragma once
// What recording and danmu capture ask of the layers above them for a live: the registry, the
// live-room cache and the monitoring cycle's resume window. Declared here, below both, so they
// share one shape; the program implements it, tests give fakes. Implementations are called from
// any task and must be thread-safe.
#include <cstdint>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/streamer.h"

namespace zl {

class LiveEnv {
  public:
    virtual ~LiveEnv() = default;
    // The registry's entry of the uid, and whether there is one.
    virtual std::pair<streamer, bool> getStreamer(int64_t uid) = 0;
    // The streamer label of a uid for messages, "name（uid）".
    virtual std::string longID(int64_t uid) = 0;
    // Site lookups: the uid's name, its current live id and title (empty when unknown).
    virtual std::string getName(int64_t uid) = 0;
    virtual std::string getLiveID(int64_t uid) = 0;
    virtual std::string getTitle(int64_t uid) = 0;
    // The base name of a live's files from the time, the streamer's name and the title.
    virtual std::string fileBase(const std::string& time, const std::string& name,
                                 const std::string& title) = 0;
    // The resume window shared with the monitoring cycle: true as soon as the streamer shows as
    // live again, false when the window passes or ctx is cancelled.
    virtual bool waitResume(const streamer& s, const Context& ctx) = 0;
    virtual void markResumeWait(const std::string& liveID) = 0;
    virtual void clearResumeWait(const std::string& liveID) = 0;
};

}  // namespace zl
