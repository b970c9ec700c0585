#pragma once
// Drives many periodic jobs from one thread. Due times are kept in ticks: each tick with jobs
// holds them in one batch, so ten thousand jobs a second cost a few wake-ups, not ten thousand.
// Each due job is first asked, on this thread, whether its pass would do anything; a quiet job
// waits one more period where it is, the others have their pass run by the runner (a pool) and
// come back when it returns. A job is never in two places: its pass and its quiet check never
// overlap. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zl {

class PassScheduler {
  public:
    using Duration = std::chrono::nanoseconds;
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr Duration kTick = std::chrono::milliseconds(50);

    class Job {
      public:
        virtual ~Job() = default;
        // On the scheduler's thread, which it must never block: true when the pass due now
        // would do nothing. A failure it raises counts as false.
        virtual bool quiet() = 0;
        // On the runner: one pass. The delay to the next one, or none when the job ends.
        virtual std::optional<Duration> pass() = 0;
    };

    using Now = std::function<TimePoint()>;
    // Runs a pass off the scheduler's thread; throws when it cannot (the pass waits a period).
    using Runner = std::function<void(std::function<void()>)>;

    // now: the steady clock unless a test drives time itself with runDue (no thread then).
    PassScheduler(Runner run, Now now = {}, Duration tick = kTick);
    // Stops the thread; jobs still held are dropped unrun.
    ~PassScheduler();
    PassScheduler(const PassScheduler&) = delete;
    PassScheduler& operator=(const PassScheduler&) = delete;

    // Runs at the start of each runDue, on its thread (the runner's upkeep); before start.
    void setOnWake(std::function<void()> f) { onWake_ = std::move(f); }
    // The job's first check comes after `delay`; a quiet job waits `period` for the next.
    void add(std::shared_ptr<Job> job, Duration period, Duration delay = Duration::zero());
    // Checks or passes everything due by now. The thread's step, and how tests move fake time.
    void runDue();
    // Starts the thread (once); with the steady clock only.
    void start();
    // Ends the thread and waits for it; passes still running come back but are not checked.
    void stop();
    // Jobs that have not ended.
    size_t jobs() const;

  private:
    struct Entry {
        std::shared_ptr<Job> job;
        Duration period;
    };
    int64_t tickAtOrAfter(TimePoint t) const;
    void putLocked(int64_t tick, Entry e);
    void dispatch(Entry e, int64_t tick);
    void loop();

    const Runner run_;
    const Now now_;
    const Duration tick_;
    std::function<void()> onWake_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<int64_t, std::vector<Entry>> due_;  // tick -> jobs due then
    size_t jobs_ = 0;
    bool started_ = false, stop_ = false, threadDone_ = false;
};

}  // namespace zl
