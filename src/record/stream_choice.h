#pragma once
// The stream of a live to record: the site's stream list, fetched fresh on every call, and the
// choice by the streamer's bitrate cap.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "zelvodanmu/records.h"

namespace zl {

// The one place the recorder asks the site for a live's streams.
class StreamSource {
  public:
    virtual ~StreamSource() = default;
    // A fresh stream description of the uid's live (new credentials every call).
    virtual Result<zelvodanmu::StreamInfo> fetchStreamInfo(int64_t uid) = 0;
};

// Over the library's site requests: device id, visitor token and start-play, with the streamer
// set as SetLiverUID does. Thread-safe (nothing is shared between calls).
class SiteStreamSource : public StreamSource {
  public:
    Result<zelvodanmu::StreamInfo> fetchStreamInfo(int64_t uid) override;
};

// The list runs from lowest to highest quality. Cap 0 or less: the last entry. Else the highest
// entry whose bitrate is within the cap, or the first entry when none is. Null for an empty list.
const zelvodanmu::StreamURL* chooseStream(const std::vector<zelvodanmu::StreamURL>& list,
                                          int64_t bitrate);

struct ChosenStream {
    std::string url;
    std::string quality;
    std::string liveID;  // the live the stream belongs to, as the site says; may be empty
};

// Up to three attempts 2 seconds apart to fetch the list (runThrice), then the choice.
Result<ChosenStream> getStreamURL(StreamSource& source, int64_t uid, int64_t bitrate,
                                  const Sleeper& sleep = realSleep);

}  // namespace zl
