#pragma once
// A bounded, closable first-in first-out queue shared by tasks. Senders wait for room, readers
// for items; both can give up on a context's cancellation. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace zl {

template <class T>
class Chan {
  public:
    explicit Chan(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

    // Waits for room; false when the channel is closed or the token stops first.
    bool send(T v, std::stop_token stop = {}) {
        std::unique_lock lk(mu_);
        if (!notFull_.wait(lk, stop, [&] { return closed_ || q_.size() < cap_; })) return false;
        if (closed_) return false;
        q_.push_back(std::move(v));
        notEmpty_.notify_one();
        return true;
    }

    // Offers without waiting; false when full or closed.
    bool trySend(T v) {
        std::lock_guard lk(mu_);
        if (closed_ || q_.size() >= cap_) return false;
        q_.push_back(std::move(v));
        notEmpty_.notify_one();
        return true;
    }

    // Waits for an item; empty when closed and drained, or when the token stops first.
    std::optional<T> recv(std::stop_token stop = {}) {
        std::unique_lock lk(mu_);
        if (!notEmpty_.wait(lk, stop, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
        return popLocked();
    }

    std::optional<T> tryRecv() {
        std::lock_guard lk(mu_);
        return popLocked();
    }

    template <class Rep, class Period>
    std::optional<T> recvFor(std::chrono::duration<Rep, Period> d, std::stop_token stop = {}) {
        std::unique_lock lk(mu_);
        notEmpty_.wait_for(lk, stop, d, [&] { return closed_ || !q_.empty(); });
        return popLocked();
    }

    void close() {
        std::lock_guard lk(mu_);
        closed_ = true;
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

    size_t size() const {
        std::lock_guard lk(mu_);
        return q_.size();
    }
    size_t capacity() const { return cap_; }

  private:
    std::optional<T> popLocked() {
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        notFull_.notify_one();
        return v;
    }

    const size_t cap_;
    mutable std::mutex mu_;
    std::condition_variable_any notEmpty_, notFull_;
    std::deque<T> q_;
    bool closed_ = false;
};

}  // namespace zl
