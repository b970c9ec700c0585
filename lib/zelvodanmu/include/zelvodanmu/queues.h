#pragma once
// The two queues a session hands out: the danmu queue that GetDanmu reads and the
// error queue that StartDanmu returns. Both are safe for any number of threads.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "zelvodanmu/danmu.h"
#include "zelvodanmu/error.h"

namespace zelvodanmu {

// Most messages one GetDanmu hands out, and the room a new danmu queue starts with.
inline constexpr size_t queueLen = 100;

// Unbounded first-in first-out queue of messages that can be disposed once. After
// dispose, puts fail and waiting readers wake; what was queued before the dispose is
// still handed out, so the last messages of a session are not thrown away.
class DanmuQueue {
  public:
    DanmuQueue() = default;
    DanmuQueue(const DanmuQueue&) = delete;
    DanmuQueue& operator=(const DanmuQueue&) = delete;

    // False once disposed (nothing queued).
    // The reader is woken after the lock is let go, so it does not wake only to wait for it.
    bool put(DanmuMessage m) {
        {
            std::lock_guard lk(mu_);
            if (disposed_) return false;
            q_.push_back(std::move(m));
        }
        cv_.notify_one();
        return true;
    }
    // All of ms in order, or none of them once disposed.
    bool putAll(std::vector<DanmuMessage>&& ms) {
        {
            std::lock_guard lk(mu_);
            if (disposed_) return false;
            for (auto& m : ms) q_.push_back(std::move(m));
        }
        if (!ms.empty()) cv_.notify_one();
        return true;
    }
    // Waits without limit for at least one message; up to max of them, oldest first.
    // Empty once disposed and drained, also when the dispose comes during the wait.
    std::vector<DanmuMessage> get(size_t max = queueLen) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return disposed_ || !q_.empty(); });
        std::vector<DanmuMessage> out;
        const size_t n = std::min(max, q_.size());
        out.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            out.push_back(std::move(q_.front()));
            q_.pop_front();
        }
        if (q_.empty()) std::deque<DanmuMessage>().swap(q_);  // a burst leaves no capacity behind
        return out;
    }
    void dispose() {
        {
            std::lock_guard lk(mu_);
            disposed_ = true;
        }
        cv_.notify_all();
    }
    bool disposed() const {
        std::lock_guard lk(mu_);
        return disposed_;
    }
    size_t size() const {
        std::lock_guard lk(mu_);
        return q_.size();
    }

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<DanmuMessage> q_;
    bool disposed_ = false;
};

// The result of one session: room for one value, then closed. An empty Status is success.
class ErrorQueue {
  public:
    ErrorQueue() = default;
    ErrorQueue(const ErrorQueue&) = delete;
    ErrorQueue& operator=(const ErrorQueue&) = delete;

    // False when the value is already there or the queue is closed.
    bool put(Status s) {
        std::lock_guard lk(mu_);
        if (closed_ || v_) return false;
        v_ = std::move(s);
        cv_.notify_all();
        return true;
    }
    void close() {
        std::lock_guard lk(mu_);
        closed_ = true;
        cv_.notify_all();
    }
    // Waits for the value; nullopt once closed and taken (or when stop is requested first).
    std::optional<Status> receive(std::stop_token stop = {}) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, stop, [&] { return closed_ || v_; });
        return take();
    }
    template <class Rep, class Period>
    std::optional<Status> receiveFor(std::chrono::duration<Rep, Period> d) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, d, [&] { return closed_ || v_; });
        return take();
    }
    std::optional<Status> tryReceive() {
        std::lock_guard lk(mu_);
        return take();
    }
    bool closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }

  private:
    std::optional<Status> take() {
        auto v = std::move(v_);
        v_.reset();
        return v;
    }

    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    std::optional<Status> v_;
    bool closed_ = false;
};

}  // namespace zelvodanmu
