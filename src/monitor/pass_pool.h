#pragma once
// Threads for the passes that may block (site requests, starting tasks, notifications). A few
// threads start as work comes; more only while work has waited past kStuck behind passes that
// block (a hung request), up to kMaxThreads. Each retires after a spell without work, so an idle
// program holds none, a burst of quick passes makes no crowd, and one slow request never holds
// up the others for long. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace zl {

class PassPool {
  public:
    static constexpr size_t kEagerThreads = 2;
    static constexpr size_t kMaxThreads = 64;
    static constexpr std::chrono::milliseconds kStuck{250};
    static constexpr std::chrono::seconds kIdleRetire{10};

    explicit PassPool(size_t maxThreads = kMaxThreads,
                      std::chrono::milliseconds idleRetire = kIdleRetire,
                      size_t eagerThreads = kEagerThreads,
                      std::chrono::milliseconds stuck = kStuck);
    // Lets the queued work finish, then waits for every thread to end.
    ~PassPool();
    PassPool(const PassPool&) = delete;
    PassPool& operator=(const PassPool&) = delete;

    // Runs fn on a pool thread; a failure it raises is dropped (callers catch their own). Throws
    // when the pool has no thread and none can be started; fn is then not kept.
    void post(std::function<void()> fn);
    // Called now and then (each tick of the scheduler): one more thread when the oldest queued
    // job has waited `stuck` (kStuck) or longer.
    void growIfStuck();
    // Until nothing is queued or running (tests, between two steps of fake time).
    void waitIdle();
    size_t threads() const;

  private:
    using Clock = std::chrono::steady_clock;
    struct Queued {
        std::function<void()> fn;
        Clock::time_point at;
    };
    void work();
    // Under the lock; false when no thread could be made.
    bool spawnLocked();

    mutable std::mutex mu_;
    std::condition_variable wake_, idle_;
    std::deque<Queued> jobs_;
    size_t threads_ = 0, waiting_ = 0, running_ = 0;
    const size_t max_, eager_;
    const std::chrono::milliseconds retire_, stuck_;
    bool stop_ = false;
};

// Starts fn on a detached thread that never takes SIGINT or SIGTERM (those wait for the
// program's listener), whatever the caller's mask.
void startQuietThread(std::function<void()> fn);

}  // namespace zl
