/*
 * Jobs wait in due_, a map from tick number to the entries due then, and one thread sleeps until
 * the first key. runDue takes out a batch at a time, puts quiet jobs back and hands the others to
 * the runner, whose callback re-adds a job once its pass returns. mu_ is released around quiet()
 * and pass(), so both may call add. The callbacks hold a bare this, so the runner must be done
 * with them before the scheduler is destroyed.
 */
#include "monitor/scheduler.h"

#include "monitor/pass_pool.h"

namespace zl {

PassScheduler::PassScheduler(Runner run, Now now, Duration tick)
    : run_(std::move(run)),
      now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })),
      tick_(tick <= Duration::zero() ? kTick : tick) {}

PassScheduler::~PassScheduler() {
    stop();
}

// Must not run on the scheduler's own thread: threadDone_ is set only after loop ends, so the wait
// would never finish.
void PassScheduler::stop() {
    std::unique_lock lk(mu_);
    stop_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !started_ || threadDone_; });
}

// Rounds up, so a job never comes early: with 50 ms ticks, 120 ms gives 2 + 1 = tick 3 (150 ms),
// while 100 ms stays tick 2.
int64_t PassScheduler::tickAtOrAfter(TimePoint t) const {
    auto ns = t.time_since_epoch().count();
    auto per = tick_.count();
    return ns / per + (ns % per > 0 ? 1 : 0);
}

void PassScheduler::putLocked(int64_t tick, Entry e) {
    bool first = due_.empty() || tick < due_.begin()->first;
    due_[tick].push_back(std::move(e));
    // loop sleeps until the first key, so only an earlier one has to wake it.
    if (first) cv_.notify_all();
}

void PassScheduler::add(std::shared_ptr<Job> job, Duration period, Duration delay) {
    int64_t tick = tickAtOrAfter(now_() + delay);
    std::lock_guard lk(mu_);
    ++jobs_;
    putLocked(tick, Entry{std::move(job), period});
}

void PassScheduler::dispatch(Entry e, int64_t tick) {
    // Copies e, because the catch below still needs the job if run_ throws.
    auto back = [this, e]() mutable {
        std::optional<Duration> next;
        try {
            next = e.job->pass();
        } catch (...) {
            next = e.period;  // a job catches its own failures; one that escapes costs a period
        }
        int64_t at = next ? tickAtOrAfter(now_() + *next) : 0;
        std::lock_guard lk(mu_);
        if (!next) {
            --jobs_;
            return;
        }
        putLocked(at, std::move(e));
    };
    try {
        run_(std::move(back));
    } catch (...) {
        // nowhere to run it now: the pass waits a period
        std::lock_guard lk(mu_);
        putLocked(tick + std::max<int64_t>(1, e.period / tick_), std::move(e));
    }
}

void PassScheduler::runDue() {
    if (onWake_) {
        try {
            onWake_();
        } catch (...) {
        }
    }
    const int64_t nowTick = now_().time_since_epoch() / tick_;
    for (;;) {
        int64_t tick;
        std::vector<Entry> batch;
        {
            std::lock_guard lk(mu_);
            if (due_.empty() || due_.begin()->first > nowTick || stop_) return;
            tick = due_.begin()->first;
            batch = std::move(due_.begin()->second);
            due_.erase(due_.begin());
        }
        std::vector<Entry> quiet;
        quiet.reserve(batch.size());
        for (auto& e : batch) {
            bool q = false;
            try {
                q = e.job->quiet();
            } catch (...) {
                // the pass meets the failure itself
            }
            if (q)
                quiet.push_back(std::move(e));
            else
                dispatch(std::move(e), tick);
        }
        if (quiet.empty()) continue;
        // phase kept from the tick, but never again within this call
        std::lock_guard lk(mu_);
        int64_t last = 0;
        std::vector<Entry>* into = nullptr;  // jobs of one period share their next tick
        for (auto& e : quiet) {
            // A 1 s period over 50 ms ticks adds 20, so tick 100 leads to 120; if the call is late
            // and now is at 130, the job goes to 131.
            int64_t next = std::max(tick + std::max<int64_t>(1, e.period / tick_), nowTick + 1);
            if (!into || next != last) {
                auto [it, fresh] = due_.try_emplace(next);
                if (fresh && it == due_.begin()) cv_.notify_all();
                into = &it->second;
                last = next;
            }
            into->push_back(std::move(e));
        }
    }
}

void PassScheduler::start() {
    {
        std::lock_guard lk(mu_);
        if (started_ || stop_) return;
        started_ = true;
    }
    try {
        startQuietThread([this] { loop(); });
    } catch (...) {
        std::lock_guard lk(mu_);
        // Otherwise stop() would wait for a thread that was never made.
        started_ = false;
        throw;
    }
}

void PassScheduler::loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
        if (due_.empty()) {
            cv_.wait(lk);
            continue;
        }
        auto at = TimePoint(due_.begin()->first * tick_);
        if (std::chrono::steady_clock::now() < at) {
            cv_.wait_until(lk, at);
            continue;
        }
        lk.unlock();
        runDue();
        lk.lock();
    }
    threadDone_ = true;
    // Still under mu_: a waiting stop() cannot return, and cv_ cannot be destroyed, until the
    // notify is over.
    cv_.notify_all();
}

size_t PassScheduler::jobs() const {
    std::lock_guard lk(mu_);
    return jobs_;
}

}  // namespace zl
