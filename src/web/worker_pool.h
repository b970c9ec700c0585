#pragma once
// A fixed set of threads for handlers that may wait on locks, files or the site, so the
// server's loop never does.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zl::web {

// The threads start with the first post, so they take the signal mask of the thread that
// serves, not of whoever made the pool.
class WorkerPool {
  public:
    explicit WorkerPool(size_t threads);
    // Finishes the queued work, then joins.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(std::function<void()> fn);

  private:
    void run();
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    size_t size_;
    std::vector<std::thread> threads_;
};

}  // namespace zl::web
