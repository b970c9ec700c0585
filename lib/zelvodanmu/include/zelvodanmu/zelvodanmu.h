#pragma once
// The library's face: one ZelvoLive per streamer session.
//
//   auto live = zelvodanmu::NewZelvoLive({zelvodanmu::SetLiverUID(uid)});
//   if (!live) return live.error();                 // credentials or stream list failed
//   auto info = (*live)->GetStreamInfo();           // own copy
//   auto errq = (*live)->StartDanmu(stop, false);   // session runs in the background
//   for (auto batch = (*live)->GetDanmu(); !batch.empty(); batch = (*live)->GetDanmu())
//       for (auto& m : batch) if (auto* c = std::get_if<zelvodanmu::Comment>(&m)) ...;
//   auto result = errq->receive();                  // the session's one result
//
// Thread-safety: GetStreamInfo and GetLiveInfo from any thread; GetDanmu from one
// consumer at a time. A ZelvoLive runs at most one session; the session keeps what it
// needs alive, so dropping the last reference while it runs is safe (cancel to end it).
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "zelvodanmu/danmu.h"
#include "zelvodanmu/danmu_client.h"
#include "zelvodanmu/error.h"
#include "zelvodanmu/queues.h"
#include "zelvodanmu/records.h"

namespace ZelvoDanmu {
class ZtLiveUserInfo;
}

namespace zelvodanmu {

// What the program needs of a session; lets it run against a fake in its own tests.
class DanmuSource {
  public:
    virtual ~DanmuSource() = default;
    // With event false the messages go to the danmu queue. The returned queue gets
    // exactly one value (an error, or an empty Status for success) and is then closed.
    virtual std::shared_ptr<ErrorQueue> StartDanmu(std::stop_token cancel, bool event) = 0;
    // Up to queueLen messages, oldest first; waits for the first, then up to gatherWait
    // for more while fewer than queueLen are queued. Empty once the session has ended and
    // the queue is drained, or before StartDanmu.
    virtual std::vector<DanmuMessage> GetDanmu() = 0;
    virtual StreamInfo GetStreamInfo() const = 0;
};

namespace detail {
struct LiveState;
}

// Applied to a new ZelvoLive, in order, before any request is made.
using Option = std::function<void(detail::LiveState&)>;

// For uid > 0: the streamer whose live is opened (also the Referer of the site requests).
Option SetLiverUID(int64_t uid);
// Another transport than the WebSocket client.
Option SetDanmuClient(std::shared_ptr<DanmuClient> client);

class ZelvoLive final : public DanmuSource {
  public:
    explicit ZelvoLive(std::shared_ptr<detail::LiveState> s);
    ~ZelvoLive() override;

    std::shared_ptr<ErrorQueue> StartDanmu(std::stop_token cancel, bool event) override;
    std::vector<DanmuMessage> GetDanmu() override;
    StreamInfo GetStreamInfo() const override;
    // A copy of the room state the signals have set so far.
    LiveInfo GetLiveInfo() const;

    detail::LiveState& state() { return *s_; }

  private:
    std::shared_ptr<detail::LiveState> s_;
};

// Fetches the device id, a visitor token, the live's start-play answer (for a set
// streamer uid) and its gift catalogue. Fails with "NewZelvoLive() error: 初始化失败：…".
Result<std::shared_ptr<ZelvoLive>> NewZelvoLive(const std::vector<Option>& options = {});

// The user record of a wire user; a bad badge only leaves Medal empty.
UserInfo NewUserInfo(const ZelvoDanmu::ZtLiveUserInfo& u);

}  // namespace zelvodanmu
