#pragma once
// Cancellation tokens in a tree: cancelling a context cancels all contexts made beneath it.
// Copies share one token. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace zl {

class Context {
  public:
    // A fresh root that only its own cancel() ends.
    Context();
    // A child: ends with its own cancel() or when the parent ends.
    Context child() const;
    void cancel() const;
    bool cancelled() const;
    std::stop_token token() const;
    // Sleeps up to d; false when the context was cancelled first (or already is).
    bool sleepFor(std::chrono::nanoseconds d) const;
    // Blocks until cancelled.
    void wait() const;

  private:
    struct Forward {
        std::stop_source dst;
        void operator()() const { dst.request_stop(); }
    };
    struct State {
        std::stop_source src;
        std::unique_ptr<std::stop_callback<Forward>> link;
    };
    std::shared_ptr<State> s_;
};

// Free-function form used by loops: sleepFor(ctx, 1s).
inline bool sleepFor(const Context& ctx, std::chrono::nanoseconds d) {
    return ctx.sleepFor(d);
}

}  // namespace zl
