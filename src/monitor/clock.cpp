/*
 * Backs the cycle's clock interface with the system's steady and wall clocks, and hands waits to
 * the channel or context, so that a message or cancellation can end them early.
 */
#include "monitor/clock.h"

#include "core/clock.h"

namespace zl {

namespace {

class RealClock : public CycleClock {
  public:
    std::chrono::steady_clock::time_point now() override {
        return std::chrono::steady_clock::now();
    }
    int64_t wallNs() override { return nowNs(); }
    std::optional<controlMsg> waitMsg(Chan<controlMsg>& ch, std::chrono::nanoseconds d) override {
        return ch.recvFor(d);
    }
    bool sleep(const Context& ctx, std::chrono::nanoseconds d) override { return ctx.sleepFor(d); }
};

}  // namespace

CycleClock& realCycleClock() {
    // Never deleted, so tasks still running at exit can use it.
    static RealClock* c = new RealClock;
    return *c;
}

}  // namespace zl
