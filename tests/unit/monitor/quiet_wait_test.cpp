// The real clock's quiet wait: cycles with nothing to do wait on one shared ticker.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "monitor/clock.h"

using namespace zl;
using namespace std::chrono_literals;

namespace {

controlMsg stopMsg(int64_t uid) {
    controlMsg m;
    m.s.UID = uid;
    m.c = control::stopCycle;
    return m;
}

TEST(QuietWait, MessagesAndWakeConditionsEndTheWait) {
    CycleClock& clock = realCycleClock();
    constexpr int kCycles = 24;
    std::vector<std::unique_ptr<Chan<controlMsg>>> chans;
    for (int i = 0; i < kCycles; ++i) chans.push_back(std::make_unique<Chan<controlMsg>>(20));
    // a third of the cycles gets a message, a third its wake condition, a third a failing one
    std::atomic<bool> wake{false};
    std::atomic<int> calls{0};
    std::vector<std::optional<controlMsg>> got(kCycles);
    std::vector<std::thread> cycles;
    for (int i = 0; i < kCycles; ++i)
        cycles.emplace_back([&, i] {
            std::function<bool()> cond;
            switch (i % 3) {
                case 0:
                    cond = [] { return false; };
                    break;
                case 1:
                    cond = [&] {
                        ++calls;
                        return wake.load();
                    };
                    break;
                default:
                    cond = [&]() -> bool {
                        if (wake) throw std::runtime_error("缓存坏了");
                        return false;
                    };
            }
            got[i] = clock.waitQuiet(*chans[i], 1s, cond);
        });
    for (int i = 0; i < kCycles; i += 3) chans[i]->send(stopMsg(i));
    wake = true;
    for (auto& t : cycles) t.join();
    for (int i = 0; i < kCycles; ++i) {
        if (i % 3 == 0) {
            ASSERT_TRUE(got[i]) << i;
            EXPECT_EQ(got[i]->s.UID, i);
        } else {
            EXPECT_FALSE(got[i]) << i;
        }
    }
    EXPECT_GT(calls.load(), 0);

    // a message already waiting ends the next wait at once, the wait after it goes on as before
    chans[0]->send(stopMsg(7));
    auto m = clock.waitQuiet(*chans[0], 1s, [] { return false; });
    ASSERT_TRUE(m);
    EXPECT_EQ(m->s.UID, 7);
    EXPECT_FALSE(clock.waitQuiet(*chans[0], 1s, [] { return true; }));
}

}  // namespace
