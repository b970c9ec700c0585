#pragma once
// Time as the monitoring cycle, capture and recording see it; tests substitute a fake so the
// 20-second window logic runs in microseconds.
#include <chrono>
#include <cstdint>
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
};

// The system clocks. Thread-safe, never destroyed.
CycleClock& realCycleClock();

}  // namespace zl
