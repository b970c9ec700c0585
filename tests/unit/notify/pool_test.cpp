/*
 * Checks the pool's promises with small jobs that record what they see: jobs of one receiver run
 * in order and one at a time, the thread count stays within its limit, a full queue refuses work,
 * and a throwing job does no lasting harm. Drain is the barrier after which results are read.
 */
#include "notify/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

using namespace zl::notify;

TEST(NotifyPool, InOrderPerReceiverWithBoundedThreads) {
    std::mutex mu;
    std::map<std::string, std::vector<int>> seen;
    std::atomic<int> running{0}, most{0};
    std::map<std::string, int> perReceiverRunning;
    bool overlap = false;
    {
        // The limit of 1000 waiting jobs is above the 300 submitted, so none may be refused here.
        NotifyPool pool(3, 1000);
        for (int i = 0; i < 300; ++i) {
            std::string rx = "r" + std::to_string(i % 5);
            ASSERT_TRUE(pool.submit(rx, [&, rx, i] {
                int now = ++running;
                int prev = most.load();
                // Raises the recorded peak. A failed exchange reloads prev, so the loop ends once
                // another thread has stored a value at least as high.
                while (now > prev && !most.compare_exchange_weak(prev, now)) {
                }
                {
                    std::lock_guard lk(mu);
                    // A count above zero means another job of this receiver has entered and not
                    // yet left. The lock is dropped between the two blocks so that such an overlap
                    // can show.
                    if (perReceiverRunning[rx]++ > 0) overlap = true;
                    seen[rx].push_back(i);
                }
                {
                    std::lock_guard lk(mu);
                    --perReceiverRunning[rx];
                }
                --running;
            }));
        }
        pool.drain();
    }
    EXPECT_LE(most.load(), 3);
    EXPECT_FALSE(overlap);
    ASSERT_EQ(seen.size(), 5u);
    for (auto& [rx, order] : seen) {
        ASSERT_EQ(order.size(), 60u) << rx;
        // Receiver r2, for example, gets 2, 7, 12 and so on, so neighbours differ by 5.
        for (size_t k = 1; k < order.size(); ++k) EXPECT_EQ(order[k], order[k - 1] + 5) << rx;
    }
}

TEST(NotifyPool, FullQueueRefusesAndBusyReceiverHoldsOnlyItsOwnLane) {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int started = 0, ranFast = 0;
    NotifyPool pool(2, 3);
    // Occupies a worker until open is set; the wait gives up mu, so other jobs can still record.
    auto blocker = [&] {
        std::unique_lock lk(mu);
        ++started;
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
    };
    auto waitFor = [&](auto pred) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(30), pred);
    };
    ASSERT_TRUE(pool.submit("slow", blocker));
    ASSERT_TRUE(pool.submit("slow", blocker));
    ASSERT_TRUE(pool.submit("fast", [&] {
        std::lock_guard lk(mu);
        ++ranFast;
        cv.notify_all();
    }));
    // "fast" runs on the second worker while "slow" waits.
    ASSERT_TRUE(waitFor([&] { return ranFast == 1 && started == 1; }));

    // Both workers held: one slow job waits, two more fit, the next is refused.
    ASSERT_TRUE(pool.submit("other", blocker));
    // "other" must have left the queue first. If it were still waiting beside the slow job, the
    // two submits below would make four and the second would be refused.
    ASSERT_TRUE(waitFor([&] { return started == 2; }));
    EXPECT_TRUE(pool.submit("other", [] {}));
    EXPECT_TRUE(pool.submit("third", [] {}));
    EXPECT_FALSE(pool.submit("third", [] {}));
    {
        std::lock_guard lk(mu);
        open = true;
    }
    cv.notify_all();
    pool.drain();
    // Two slow jobs and one "other"; the second slow one could start only after the first had
    // ended.
    EXPECT_EQ(started, 3);
    EXPECT_TRUE(pool.submit("third", [] {}));
    pool.drain();
}

TEST(NotifyPool, AThrowingJobDoesNotStopTheWorker) {
    // With a single worker, the second job runs only if that worker outlives the exception.
    NotifyPool pool(1, 10);
    std::atomic<int> ran{0};
    pool.submit("r", [] { throw std::runtime_error("x"); });
    pool.submit("r", [&] { ++ran; });
    pool.drain();
    EXPECT_EQ(ran.load(), 1);
}
