// The pass scheduler on fake time, and on its own thread with the pool for the race detector.
#include "monitor/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "monitor/pass_pool.h"

using namespace zl;
using namespace std::chrono_literals;

namespace {

struct FakeTime {
    std::mutex mu;
    PassScheduler::TimePoint t{std::chrono::hours(1)};
    PassScheduler::TimePoint now() {
        std::lock_guard lk(mu);
        return t;
    }
    void advance(PassScheduler::Duration d) {
        std::lock_guard lk(mu);
        t += d;
    }
};

// A job scripted by the test: quiet while `busy` is false, ends after `passesLeft` passes.
struct ScriptJob : PassScheduler::Job {
    std::function<bool()> isQuiet = [] { return true; };
    int passesLeft = 1000;
    PassScheduler::Duration next = 1s;
    std::vector<std::string>* trace = nullptr;
    std::string name;
    int checks = 0, passes = 0;

    bool quiet() override {
        ++checks;
        return isQuiet();
    }
    std::optional<PassScheduler::Duration> pass() override {
        ++passes;
        if (trace) trace->push_back(name);
        if (--passesLeft <= 0) return std::nullopt;
        return next;
    }
};

struct InlineScheduler : ::testing::Test {
    FakeTime time;
    int runs = 0;
    bool refuse = false;
    PassScheduler sched{[this](std::function<void()> fn) {
                            if (refuse) throw std::system_error(EAGAIN, std::generic_category());
                            ++runs;
                            fn();
                        },
                        [this] { return time.now(); }};
};

TEST_F(InlineScheduler, QuietJobsAreCheckedEveryPeriodWithoutARun) {
    auto job = std::make_shared<ScriptJob>();
    sched.add(job, 1s);
    for (int i = 0; i < 10; ++i) {
        sched.runDue();
        time.advance(500ms);
        sched.runDue();  // between two periods nothing is due
        time.advance(500ms);
    }
    EXPECT_EQ(job->checks, 10);
    EXPECT_EQ(job->passes, 0);
    EXPECT_EQ(runs, 0);
}

TEST_F(InlineScheduler, BusyJobsRunAndComeBackAfterTheirDelay) {
    std::vector<std::string> trace;
    auto a = std::make_shared<ScriptJob>();
    a->isQuiet = [] { return false; };
    a->trace = &trace;
    a->name = "a";
    a->passesLeft = 3;
    auto b = std::make_shared<ScriptJob>();
    b->isQuiet = [] { return false; };
    b->trace = &trace;
    b->name = "b";
    b->next = 2s;
    sched.add(a, 1s);
    sched.add(b, 1s, 500ms);  // first due half a second later
    EXPECT_EQ(sched.jobs(), 2u);
    for (int i = 0; i < 5; ++i) {
        sched.runDue();
        trace.push_back("|");
        time.advance(1s);
    }
    // b (due first at 0.5 s) every two seconds from 1 s on; a three times, then it has ended
    EXPECT_EQ(trace, (std::vector<std::string>{"a", "|", "b", "a", "|", "a", "|", "b", "|", "|"}));
    EXPECT_EQ(sched.jobs(), 1u);
}

TEST_F(InlineScheduler, FailuresNeverLoseAJob) {
    auto throwing = std::make_shared<ScriptJob>();
    throwing->isQuiet = []() -> bool { throw std::runtime_error("坏了"); };
    sched.add(throwing, 1s);
    sched.runDue();
    EXPECT_EQ(throwing->passes, 1);  // a failing check lets the pass meet the failure

    refuse = true;  // no thread to be had: the pass waits a period
    time.advance(1s);
    sched.runDue();
    EXPECT_EQ(throwing->passes, 1);
    refuse = false;
    time.advance(1s);
    sched.runDue();
    EXPECT_EQ(throwing->passes, 2);
    EXPECT_EQ(sched.jobs(), 1u);
}

TEST_F(InlineScheduler, ManyJobsShareTicks) {
    std::vector<std::shared_ptr<ScriptJob>> jobs;
    for (int i = 0; i < 1000; ++i) {
        auto j = std::make_shared<ScriptJob>();
        jobs.push_back(j);
        sched.add(j, 1s, std::chrono::milliseconds(i));  // spread over one second
    }
    for (int i = 0; i < 3; ++i) {
        time.advance(1s);
        sched.runDue();
    }
    for (const auto& j : jobs) EXPECT_EQ(j->checks, 3);
}

TEST(PassPool, GrowsOnlyBehindStuckWorkAndRetiresWhenIdle) {
    PassPool pool(3, 20ms, 1, 0ms);  // at most 3, 1 at once, work counts as stuck at once
    std::latch release(1);
    std::atomic<int> done{0};
    for (int i = 0; i < 5; ++i)
        pool.post([&] {
            release.wait();
            ++done;
        });
    EXPECT_EQ(pool.threads(), 1u);  // a burst makes no crowd
    for (int i = 0; i < 4; ++i) pool.growIfStuck();
    EXPECT_EQ(pool.threads(), 3u);  // stuck work gets more, up to the cap
    release.count_down();
    pool.post([] { throw std::runtime_error("坏了"); });  // a failing job ends only itself
    pool.post([&] { ++done; });
    pool.waitIdle();
    EXPECT_EQ(done.load(), 6);
    pool.growIfStuck();                                           // nothing waits: nothing grows
    while (pool.threads() > 0) std::this_thread::sleep_for(1ms);  // each retires on its own
    pool.post([&] { ++done; });
    pool.waitIdle();
    EXPECT_EQ(done.load(), 7);
}

// The real arrangement: the scheduler's thread on the steady clock, passes on the pool, jobs
// added and ending meanwhile. A job's check and its pass never overlap.
TEST(PassSchedulerThreaded, JobsRunOnThePoolAndEnd) {
    struct Job : PassScheduler::Job {
        std::atomic<bool> inPass{false};
        std::atomic<int> checks{0}, passes{0}, overlaps{0};
        bool quiet() override {
            if (inPass) ++overlaps;
            return ++checks % 2 == 0;  // every other check is quiet
        }
        std::optional<PassScheduler::Duration> pass() override {
            inPass = true;
            int n = ++passes;
            inPass = false;
            if (n >= 5) return std::nullopt;
            return 1ms;
        }
    };
    PassPool pool;
    PassScheduler sched([&pool](std::function<void()> fn) { pool.post(std::move(fn)); }, {}, 5ms);
    sched.start();
    std::vector<std::shared_ptr<Job>> jobs;
    for (int i = 0; i < 200; ++i) jobs.push_back(std::make_shared<Job>());
    std::thread adder([&] {
        for (auto& j : jobs) sched.add(j, 1ms);
    });
    adder.join();
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (sched.jobs() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    sched.stop();
    pool.waitIdle();
    EXPECT_EQ(sched.jobs(), 0u);
    for (const auto& j : jobs) {
        EXPECT_EQ(j->passes.load(), 5);
        EXPECT_EQ(j->overlaps.load(), 0);
    }
}

}  // namespace
