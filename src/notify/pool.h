#pragma once
// A few threads that post notifications. Jobs of one lane run one after another in the order
// given; different lanes proceed side by side. The queue is bounded, so a burst of
// events (or a receiver that hangs) never grows threads or memory without limit.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zl::notify {

class NotifyPool {
  public:
    static constexpr size_t kWorkers = 8;
    static constexpr size_t kMaxQueued = 1024;

    // The workers start with the first job, so they inherit the signal mask the program has
    // by then (a thread made earlier could take the quit signal and end the process).
    explicit NotifyPool(size_t workers = kWorkers, size_t maxQueued = kMaxQueued);
    // Runs what is queued, then stops the workers.
    ~NotifyPool();
    NotifyPool(const NotifyPool&) = delete;
    NotifyPool& operator=(const NotifyPool&) = delete;

    // Queues job behind the earlier jobs of the same lane; false when the queue is full.
    bool submit(const std::string& lane, std::function<void()> job);

    // Blocks until every queued job has run (for shutdown and tests).
    void drain();

  private:
    struct Lane {
        std::deque<std::function<void()>> jobs;
        bool busy = false;  // a worker is running this lane's job
    };
    void work();

    std::mutex mu_;
    std::condition_variable wake_, idle_;
    std::map<std::string, Lane> lanes_;
    std::deque<std::string> ready_;  // lanes with jobs and no worker
    size_t queued_ = 0, running_ = 0;
    const size_t workers_, maxQueued_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace zl::notify
