/*
 * Runs queued jobs on detached threads that come and go with the load. Posting wakes a waiting
 * thread or starts one up to the eager limit, and a periodic check adds more when the oldest job
 * has waited too long. One mutex guards the queue and the thread counts, and is released while a
 * job runs.
 */
#include "monitor/pass_pool.h"

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <system_error>
#include <thread>

namespace zl {

void startQuietThread(std::function<void()> fn) {
    sigset_t quit, old;
    sigemptyset(&quit);
    sigaddset(&quit, SIGINT);
    sigaddset(&quit, SIGTERM);
    // A new thread inherits its creator's signal mask, so the signals are blocked before the start
    // and the caller's mask is put back on both ways out.
    pthread_sigmask(SIG_BLOCK, &quit, &old);
    try {
        std::thread(std::move(fn)).detach();
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

PassPool::PassPool(size_t maxThreads, std::chrono::milliseconds idleRetire, size_t eagerThreads,
                   std::chrono::milliseconds stuck)
    : max_(maxThreads == 0 ? 1 : maxThreads),
      eager_(std::clamp<size_t>(eagerThreads, 1, max_)),
      retire_(idleRetire),
      stuck_(stuck) {}

PassPool::~PassPool() {
    std::unique_lock lk(mu_);
    stop_ = true;
    wake_.notify_all();
    // Detached threads can't be joined, so the count reaching zero is what shows that none still
    // uses the pool.
    idle_.wait(lk, [&] { return threads_ == 0; });
}

bool PassPool::spawnLocked() {
    try {
        startQuietThread([this] { work(); });
    } catch (...) {
        return false;
    }
    // Counting after the start is sound because the caller holds the lock, which the new thread
    // needs before it can do anything.
    ++threads_;
    return true;
}

void PassPool::post(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    jobs_.push_back({std::move(fn), Clock::now()});
    // Waiting threads are compared with the whole queue: with one waiting and two jobs queued, a
    // second thread is started if the eager limit allows.
    if (waiting_ >= jobs_.size() || threads_ >= eager_ || spawnLocked()) {
        wake_.notify_one();
        return;
    }
    // no thread to be had: the threads there are take the job in turn
    if (threads_ > 0) return;
    jobs_.pop_back();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "pass thread");
}

void PassPool::growIfStuck() {
    std::lock_guard lk(mu_);
    if (jobs_.empty() || threads_ >= max_ || waiting_ > 0) return;
    if (Clock::now() - jobs_.front().at >= stuck_) spawnLocked();
}

void PassPool::work() {
    std::unique_lock lk(mu_);
    for (;;) {
        ++waiting_;
        bool woken = wake_.wait_for(lk, retire_, [&] { return stop_ || !jobs_.empty(); });
        --waiting_;
        // A stop alone doesn't end the thread; it leaves only once the queue is empty, so queued
        // jobs still run.
        if (jobs_.empty() && (stop_ || !woken)) break;
        auto job = std::move(jobs_.front().fn);
        jobs_.pop_front();
        ++running_;
        lk.unlock();
        try {
            job();
        } catch (...) {
        }
        job = nullptr;  // its captures go before the pool counts the job done
        lk.lock();
        --running_;
        if (running_ == 0 && jobs_.empty()) idle_.notify_all();
    }
    --threads_;
    idle_.notify_all();
}

void PassPool::waitIdle() {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&] { return running_ == 0 && jobs_.empty(); });
}

size_t PassPool::threads() const {
    std::lock_guard lk(mu_);
    return threads_;
}

}  // namespace zl
