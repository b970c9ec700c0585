/*
 * Spreads jobs over a few threads while keeping each lane in order. A lane's name is in ready_ at
 * most once, and only while it has jobs and no worker: submit adds it with its first job, and work
 * adds it again after a job if more are waiting. mu_ guards this state and is released while a job
 * runs and is destroyed.
 */
#include "notify/pool.h"

#include <system_error>

namespace zl::notify {

NotifyPool::NotifyPool(size_t workers, size_t maxQueued)
    : workers_(workers == 0 ? 1 : workers), maxQueued_(maxQueued) {}

NotifyPool::~NotifyPool() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

bool NotifyPool::submit(const std::string& name, std::function<void()> job) {
    {
        std::lock_guard lk(mu_);
        // Running jobs are not counted: up to maxQueued_ may wait besides them.
        if (queued_ >= maxQueued_) return false;
        // A process out of threads keeps the workers it has; with none the job is refused.
        try {
            while (threads_.size() < workers_) threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            if (threads_.empty()) return false;
        }
        Lane& lane = lanes_[name];
        lane.jobs.push_back(std::move(job));
        ++queued_;
        if (!lane.busy && lane.jobs.size() == 1) ready_.push_back(name);
    }
    wake_.notify_one();
    return true;
}

void NotifyPool::drain() {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [this] { return queued_ == 0 && running_ == 0; });
}

void NotifyPool::work() {
    std::unique_lock lk(mu_);
    for (;;) {
        wake_.wait(lk, [this] { return stop_ || !ready_.empty(); });
        // A busy lane may still hold jobs; its own worker requeues it and loops, so they run
        // before the join ends.
        if (ready_.empty()) return;  // stopping with nothing left
        std::string name = std::move(ready_.front());
        ready_.pop_front();
        Lane& lane = lanes_[name];
        std::function<void()> job = std::move(lane.jobs.front());
        lane.jobs.pop_front();
        lane.busy = true;
        --queued_;
        ++running_;
        lk.unlock();
        try {
            job();
        } catch (...) {
            // Jobs report their own failures; a stray one must not take the worker down.
        }
        // Frees what the job captured outside the lock and before running_ drops, so drain() waits
        // for that too.
        job = nullptr;
        lk.lock();
        --running_;
        Lane& after = lanes_[name];
        after.busy = false;
        // The lane goes to the back: with A1, A2, A3, B1 queued, one worker runs A1, B1, A2, A3.
        if (!after.jobs.empty())
            ready_.push_back(name);
        else
            lanes_.erase(name);
        if (!ready_.empty()) wake_.notify_one();
        if (queued_ == 0 && running_ == 0) idle_.notify_all();
    }
}

}  // namespace zl::notify
