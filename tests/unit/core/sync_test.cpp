/*
 * Exercises cancellation contexts, a bounded channel and a table of live records, from one thread
 * and from several at once. The waiting calls report by their return value whether they finished
 * or gave up, so the tests assert on results and keep clock limits loose. Helper threads capture
 * the test's locals by reference, which is why they are joined before the test ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/channel.h"
#include "core/context.h"
#include "core/liveinfo.h"

using namespace zl;
using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
    Context root;
    Context a = root.child();
    Context b = a.child();
    b.cancel();
    EXPECT_TRUE(b.cancelled());
    EXPECT_FALSE(a.cancelled());
    Context c = a.child();
    root.cancel();
    EXPECT_TRUE(a.cancelled());
    EXPECT_TRUE(c.cancelled());
    // a child made after the cancel starts cancelled
    EXPECT_TRUE(root.child().cancelled());
}

TEST(Context, SleepEndsEarlyOnCancel) {
    Context ctx;
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        ctx.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    // sleepFor gives true when the whole time passed, and false when a cancel cut it short or came
    // before the call. The 20 s limit lies far above the 20 ms cancel and below the 30 s sleep, so
    // a slow machine still passes while a missed cancel fails.
    EXPECT_FALSE(ctx.sleepFor(30s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    t.join();
    EXPECT_FALSE(ctx.sleepFor(1ms));
    EXPECT_TRUE(Context().sleepFor(1ms));
}

TEST(Chan, BoundedSendTrySendAndClose) {
    Chan<int> ch(2);
    EXPECT_TRUE(ch.trySend(1));
    EXPECT_TRUE(ch.trySend(2));
    EXPECT_FALSE(ch.trySend(3));
    EXPECT_EQ(ch.tryRecv(), 1);
    EXPECT_TRUE(ch.send(3));
    ch.close();
    EXPECT_FALSE(ch.send(4));
    // Closing refuses new values but keeps the queued ones: 2 and 3 still come out in order, and
    // the empty result follows once the queue is drained.
    EXPECT_EQ(ch.recv(), 2);
    EXPECT_EQ(ch.recv(), 3);
    EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Chan, ManyProducersOneConsumerLoseNothing) {
    Chan<int> ch(20);
    constexpr int kThreads = 8, kEach = 500;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            // t * kEach + i is unique, for example 1507 for t = 3 and i = 7. Exactly 4000 values
            // are received, so a repeated one would leave another unseen and the final count would
            // drop below 4000.
            for (int i = 0; i < kEach; ++i) ch.send(t * kEach + i);
        });
    std::vector<bool> seen(kThreads * kEach);
    for (int i = 0; i < kThreads * kEach; ++i) {
        auto v = ch.recv();
        ASSERT_TRUE(v);
        seen[size_t(*v)] = true;
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kThreads * kEach);
}

TEST(Chan, WaitingSenderGivesUpOnStop) {
    Chan<int> ch(1);
    ch.send(1);
    std::stop_source stop;
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    EXPECT_FALSE(ch.send(2, stop.get_token()));
    t.join();
    EXPECT_EQ(ch.recvFor(10ms), 1);
    // The refused 2 must not have slipped into the queue after room appeared.
    EXPECT_EQ(ch.recvFor(10ms), std::nullopt);
}

TEST(LiveInfoTable, UpdateCreatesZeroRecordWithID) {
    LiveInfoTable t;
    EXPECT_FALSE(t.get("L1").second);
    bool sawZero = false;
    t.update("L1", [&](liveInfo& r) {
        // LiveID is already filled in when the callback first sees a new record; the other fields
        // start empty or zero.
        sawZero = r.LiveID == "L1" && r.uid == 0 && !r.isDanmu && r.recordSegments.empty();
        r.uid = 7;
    });
    EXPECT_TRUE(sawZero);
    auto [rec, found] = t.get("L1");
    EXPECT_TRUE(found);
    EXPECT_EQ(rec.uid, 7);
    t.update("L2", [](liveInfo& r) { r.uid = 7; });
    t.update("L3", [](liveInfo& r) { r.uid = 8; });
    EXPECT_EQ(t.getByUID(7).first.size(), 2u);
    EXPECT_FALSE(t.getByUID(9).second);
}

TEST(LiveInfoTable, ConcurrentUpdatesAreNotLost) {
    LiveInfoTable t;
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&] {
            // The increment is a plain read, add and write, so the exact total of 8 * 200 = 1600
            // needs update to run the callbacks for a record one after another.
            for (int k = 0; k < 200; ++k) t.update("L", [](liveInfo& r) { r.doneAt++; });
        });
    for (auto& th : ts) th.join();
    EXPECT_EQ(t.get("L").first.doneAt, 1600);
}
