/*
 * Runs posted functions on threads that share one queue under mu_; post fills it, run drains it,
 * and the destructor raises stop_ and waits.
 */
#include "web/worker_pool.h"

#include <pthread.h>

namespace zl::web {

// Zero becomes one, since with no threads a posted function would never run.
WorkerPool::WorkerPool(size_t threads) : size_(threads == 0 ? 1 : threads) {}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    std::vector<std::thread> all;
    {
        std::lock_guard lk(mu_);
        all.swap(threads_);
    }
    // Joined without the lock, which the workers need to drain the queue.
    for (auto& t : all) t.join();
}

void WorkerPool::post(std::function<void()> fn) {
    {
        std::lock_guard lk(mu_);
        queue_.push_back(std::move(fn));
        while (threads_.size() < size_) threads_.emplace_back([this] { run(); });
    }
    cv_.notify_one();
}

void WorkerPool::run() {
    pthread_setname_np(pthread_self(), "web-work");  // told apart in profiles and benchmarks
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
            // Stopping alone does not end a worker; the queue must be empty too.
            if (queue_.empty()) return;
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        fn();
    }
}

}  // namespace zl::web
