#pragma once
// Runs a function when a scope ends, on every way out (returns and raised failures alike).
#include <functional>
#include <utility>

namespace zl {

class onExit {
  public:
    explicit onExit(std::function<void()> fn) : fn_(std::move(fn)) {}
    onExit(const onExit&) = delete;
    onExit& operator=(const onExit&) = delete;
    ~onExit() {
        if (fn_) fn_();
    }
    // Nothing runs at the end any more.
    void release() { fn_ = nullptr; }

  private:
    std::function<void()> fn_;
};

}  // namespace zl
