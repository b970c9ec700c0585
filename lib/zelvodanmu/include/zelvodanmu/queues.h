#pragma once
// The two queues a session hands out: the danmu queue that GetDanmu reads and the
// error queue that StartDanmu returns. Both are safe for any number of threads.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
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

// How long a reader that found fewer than it may take waits for more: messages that
// arrive one packet at a time are then handed over in batches, one wake-up each, not one
// per packet.
inline constexpr std::chrono::milliseconds gatherWait{20};

// Unbounded first-in first-out queue of messages that can be disposed once. After
// dispose, puts fail and waiting readers wake; what was queued before the dispose is
// still handed out, so the last messages of a session are not thrown away.
class DanmuQueue {
  public:
    explicit DanmuQueue(std::chrono::milliseconds gather = gatherWait) : gather_(gather) {}
    DanmuQueue(const DanmuQueue&) = delete;
    DanmuQueue& operator=(const DanmuQueue&) = delete;

    // False once disposed (nothing queued).
    bool put(DanmuMessage m) {
        bool wake;
        {
            std::lock_guard lk(mu_);
            if (disposed_) return false;
            q_.push_back(std::move(m));
            wake = wakeLocked();
        }
        // After the lock is let go, so the reader does not wake only to wait for it.
        if (wake) cv_.notify_all();
        return true;
    }
    // All of ms in order, or none of them once disposed.
    bool putAll(std::vector<DanmuMessage>&& ms) {
        bool wake = false;
        {
            std::lock_guard lk(mu_);
            if (disposed_) return false;
            if (ms.empty()) return true;
            if (q_.empty()) {
                q_.swap(ms);  // the common case: no copy of the messages
            } else {
                for (auto& m : ms) q_.push_back(std::move(m));
            }
            wake = wakeLocked();
        }
        if (wake) cv_.notify_all();
        return true;
    }
    // Waits without limit for at least one message; up to max of them, oldest first. With
    // fewer than max queued it waits up to the gather time for more (not past a dispose).
    // Empty once disposed and drained, also when the dispose comes during the wait.
    std::vector<DanmuMessage> get(size_t max = queueLen) {
        std::unique_lock lk(mu_);
        ++waitFirst_;
        cv_.wait(lk, [&] { return disposed_ || queued() > 0; });
        --waitFirst_;
        if (!disposed_ && queued() < max && gather_.count() > 0) {
            const auto until = std::chrono::steady_clock::now() + gather_;
            ++waitMore_;
            waitMoreFor_ = std::min(waitMoreFor_ == 0 ? max : waitMoreFor_, max);
            cv_.wait_until(lk, until, [&] { return disposed_ || queued() >= max; });
            if (--waitMore_ == 0) waitMoreFor_ = 0;
        }
        std::vector<DanmuMessage> out;
        const size_t n = std::min(max, queued());
        if (head_ == 0 && n == q_.size()) {
            out.swap(q_);  // all of it: hand the storage over
        } else {
            out.reserve(n);
            for (size_t i = 0; i < n; ++i) out.push_back(std::move(q_[head_ + i]));
            head_ += n;
            if (head_ == q_.size()) {
                std::vector<DanmuMessage>().swap(q_);  // a burst leaves no capacity behind
                head_ = 0;
            } else if (head_ >= 1024 && head_ * 2 >= q_.size()) {
                q_.erase(q_.begin(), q_.begin() + std::ptrdiff_t(head_));  // drop what was taken
                head_ = 0;
            }
        }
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
        return queued();
    }

  private:
    size_t queued() const { return q_.size() - head_; }
    // A reader waits for the first message, or one gathering has enough.
    bool wakeLocked() const {
        return waitFirst_ > 0 || (waitMore_ > 0 && queued() >= waitMoreFor_);
    }

    const std::chrono::milliseconds gather_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<DanmuMessage> q_;  // [head_, size) is queued
    size_t head_ = 0;
    size_t waitFirst_ = 0;    // readers waiting for a first message
    size_t waitMore_ = 0;     // readers gathering more
    size_t waitMoreFor_ = 0;  // the smallest count one of them waits for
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
