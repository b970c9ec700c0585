#pragma once
// sInfoMap: the control record of each streamer's monitoring cycle, keyed by uid. The registry
// asks for starts and stops, the cycles attach and leave; an entry always belongs to one cycle
// (running, or on its way through the main queue), so a stop never reaches the wrong cycle and
// a streamer never gets two. The lock is held for short map changes and while a stop is sent;
// it is never taken together with the registry lock. Thread-safe.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/channel.h"
#include "core/streamer.h"

namespace zl {

using CycleQueue = std::shared_ptr<Chan<controlMsg>>;

// The control record of one streamer's cycle.
struct streamerInfo {
    CycleQueue ch;  // the running cycle's queue; empty while its start waits in the main queue
    bool modify = false;
    bool stopping = false;  // a stop was asked for the cycle this entry belongs to
};

class StreamerQueues {
  public:
    enum class Claim {
        started,    // a new entry, or one whose cycle is ending taken over: send a start
        resumed,    // a stop had not reached the cycle on its way yet: the start still serves
        duplicate,  // a cycle runs or is on its way and nothing stops it
    };
    // Before a start of the streamer's cycle is sent to the main queue. Sets modify.
    Claim claimStart(int64_t uid);
    // Tells the streamer's cycle to end (stopCycle, waiting for room), or the cycle that is about
    // to start when it has no queue yet. False when there is no entry.
    bool requestStop(const controlMsg& stop);

    // A cycle starts: stores its queue and returns the entry's modify flag, clearing it. A stop
    // asked for before the cycle had its queue is waiting in the queue.
    bool attach(int64_t uid, CycleQueue ch);
    // A failed cycle hands its entry to the fresh cycle it is about to ask for. False when the
    // entry is no longer its own (taken over or removed): then no fresh cycle is wanted.
    bool detach(int64_t uid, const CycleQueue& ch);
    // A cycle ends on stopCycle: removes the entry unless another cycle has taken it over. False
    // when there was no entry.
    bool remove(int64_t uid, const CycleQueue& ch);

    bool has(int64_t uid) const;
    // Shutdown: a quit message to every queue that exists, waiting for room in each.
    void sendQuitAll();

  private:
    mutable std::mutex mu_;
    std::map<int64_t, streamerInfo> info_;
};

}  // namespace zl
