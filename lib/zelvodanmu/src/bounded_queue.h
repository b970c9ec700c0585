#pragma once
// The inner queues of a session: bounded, closable, first in first out. A full queue
// makes the sender wait; a closed one wakes everybody and is drained by the reader.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace zelvodanmu::detail {

template <class T>
class BoundedQueue {
  public:
    explicit BoundedQueue(size_t capacity) : cap_(capacity) {}

    // False when closed.
    bool send(T v) {
        std::unique_lock lk(mu_);
        notFull_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
        if (closed_) return false;
        q_.push_back(std::move(v));
        notEmpty_.notify_one();
        return true;
    }
    // Empty once closed and drained.
    std::optional<T> recv() {
        std::unique_lock lk(mu_);
        notEmpty_.wait(lk, [&] { return closed_ || !q_.empty(); });
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        notFull_.notify_one();
        return v;
    }
    void close() {
        std::lock_guard lk(mu_);
        closed_ = true;
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

  private:
    const size_t cap_;
    std::mutex mu_;
    std::condition_variable notEmpty_, notFull_;
    std::deque<T> q_;
    bool closed_ = false;
};

// Receive buffers of maxBytesLength bytes, reused for every packet. A buffer that grew
// for a large packet is dropped instead of kept, so one big packet does not pin memory.
class BufferPool {
  public:
    explicit BufferPool(size_t size, size_t keep) : size_(size), keep_(keep) {}

    std::vector<uint8_t> get() {
        std::lock_guard lk(mu_);
        if (free_.empty()) {
            std::vector<uint8_t> b;
            b.reserve(size_);
            return b;
        }
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    void put(std::vector<uint8_t> b) {
        if (b.capacity() > size_) return;
        b.clear();
        std::lock_guard lk(mu_);
        if (free_.size() < keep_) free_.push_back(std::move(b));
    }

  private:
    const size_t size_;
    const size_t keep_;
    std::mutex mu_;
    std::vector<std::vector<uint8_t>> free_;
};

}  // namespace zelvodanmu::detail
