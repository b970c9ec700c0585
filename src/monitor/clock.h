#pragma once
// Time as the monitoring cycle sees it; tests substitute a fake so the 20-second window logic
// runs in microseconds.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/channel.h"
#include "core/context.h"
#include "core/streamer.h"

namespace zl {

class CycleClock {
  public:
    virtual ~CycleClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Wall time, nanoseconds since 1970: what liveInfo records hold.
    virtual int64_t wallNs() = 0;
    // Waits up to d for a message on ch; empty when none came.
    virtual std::optional<controlMsg> waitMsg(Chan<controlMsg>& ch, std::chrono::nanoseconds d) = 0;
    // Sleeps up to d; false when ctx ended first.
    virtual bool sleep(const Context& ctx, std::chrono::nanoseconds d) = 0;
    // Passes with nothing to do, one every `pass`: returns the first message that comes, or
    // nothing once `wake` holds at the end of a pass. `wake` may run on another thread while
    // the caller waits; a failure it raises counts as true. By default: waitMsg pass by pass.
    virtual std::optional<controlMsg> waitQuiet(Chan<controlMsg>& ch, std::chrono::nanoseconds pass,
                                                const std::function<bool()>& wake);
};

// The system clocks. Thread-safe, never destroyed. Its waitQuiet checks every quiet cycle from
// one shared task instead of waking each cycle's task every pass.
CycleClock& realCycleClock();

}  // namespace zl
