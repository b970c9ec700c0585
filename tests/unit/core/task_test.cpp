/*
 * Checks retrying with runThrice and background tasks with safeGo, whose failures must end up in
 * the log instead of ending the process. The retry tests pass in a sleep function that just adds
 * up the requested time, so they take no real time. The safeGo tests read the shared log buffer,
 * so they reset it first; since safeGo hands back no thread to join, they wait on latches or poll
 * the log before looking at results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "core/log.h"
#include "core/task.h"

using namespace zl;
using namespace std::chrono_literals;

TEST(RunThrice, ThreeCallsSixSecondsThenWrappedError) {
    int calls = 0;
    std::chrono::milliseconds slept{0};
    auto sleep = [&](std::chrono::milliseconds d) { slept += d; };
    auto err = runThrice(
        [&]() -> Status {
            ++calls;
            return Error("第" + std::to_string(calls) + "次失败");
        },
        sleep);
    ASSERT_TRUE(err);
    EXPECT_EQ(calls, 3);
    // Three failures add up to 6 s of waiting; the next test shows that a single failure costs 2
    // s.
    EXPECT_EQ(slept, 6000ms);
    // The wrapped message carries the error of the last call, not that of the first.
    EXPECT_EQ(err->message(), "运行三次都出现错误：第3次失败");
}

TEST(RunThrice, StopsAtFirstSuccess) {
    int calls = 0;
    std::chrono::milliseconds slept{0};
    auto err = runThrice(
        [&]() -> Status {
            if (++calls < 2) return Error("x");
            // An empty Status means success and ends the retries, so the third call is not made.
            return std::nullopt;
        },
        [&](std::chrono::milliseconds d) { slept += d; });
    EXPECT_FALSE(err);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(slept, 2000ms);
}

TEST(SafeGo, FailureIsLoggedOnceAndOtherTasksRun) {
    logBuffer().reset();
    std::latch done(2);
    std::atomic<bool> otherRan{false};
    safeGo("测试任务", [&] {
        struct Guard {
            std::latch& l;
            // Counting down in a destructor releases the waiting test even though checkErr leaves
            // the task by throwing. It runs during unwinding, hence before safeGo has logged
            // anything.
            ~Guard() { l.count_down(); }
        } g{done};
        checkErr(Error("出错了"));
    });
    safeGo("另一个任务", [&] {
        otherRan = true;
        done.count_down();
    });
    done.wait();
    // the log line is written after the task's stack unwinds; give it a moment
    for (int i = 0; i < 200 && logBuffer().snapshot().str.empty(); ++i)
        std::this_thread::sleep_for(5ms);
    auto s = logBuffer().snapshot().str;
    EXPECT_NE(s.find("[ERROR] 测试任务 发生错误并已恢复，其它录制任务不受影响：出错了\n"),
              std::string::npos)
        << s;
    // A task that ends normally leaves no line, so the other name must be absent.
    EXPECT_EQ(s.find("另一个任务"), std::string::npos);
    EXPECT_TRUE(otherRan);
}

TEST(SafeGo, CatchesNonStandardThrows) {
    logBuffer().reset();
    std::atomic<bool> started{false};
    safeGo("怪任务", [&] {
        started = true;
        // An int is not derived from std::exception, so a handler for that class alone would let
        // it through and the process would terminate.
        throw 42;
    });
    // Polls for at most 400 * 5 ms = 2 s and stops at the first log text. That text is written
    // after the throw, so started is already set by then.
    for (int i = 0; i < 400 && logBuffer().snapshot().str.empty(); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(started);
    EXPECT_NE(logBuffer().snapshot().str.find("怪任务 发生错误并已恢复"), std::string::npos);
}

TEST(SafeGo, ATaskThatCannotStartIsLoggedAndTheCallerGoesOn) {
    logBuffer().reset();
    int starts = 0;
    setTaskStartFault([&] { return ++starts == 1; });  // only the first start fails
    std::atomic<bool> ran{false};
    std::latch second(1);
    const bool first = safeGo("起不来的任务", [&] { ran = true; });
    const bool next = safeGo("下一个任务", [&] { second.count_down(); });
    // The hook holds a reference to the local starts, so it is removed before this test returns;
    // left in place, it would also affect tasks started by later tests.
    setTaskStartFault({});
    second.wait();
    EXPECT_FALSE(first);
    EXPECT_TRUE(next);
    EXPECT_FALSE(ran);
    // No polling here: the failed start has to be logged by the time the second task has run.
    auto s = logBuffer().snapshot().str;
    EXPECT_NE(s.find("[ERROR] 起不来的任务 发生错误并已恢复，其它录制任务不受影响："),
              std::string::npos)
        << s;
}
