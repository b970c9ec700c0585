/*
 * Provides the real clock for cycles, including a cheap way to wait for either a control message
 * or a wake condition. RealClock sends quiet waits with a one-second pass to a shared QuietTicker,
 * whose single thread tests the wake conditions of all its waiters. Other passes use the base
 * loop, which polls on the caller's own thread. Callers and the ticker thread share the waiter
 * list under one mutex.
 */
#include "monitor/clock.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/clock.h"

namespace zl {

std::optional<controlMsg> CycleClock::waitQuiet(Chan<controlMsg>& ch, std::chrono::nanoseconds pass,
                                                const std::function<bool()>& wake) {
    for (;;) {
        auto msg = waitMsg(ch, pass);
        // Looks once more before testing wake, so a message that came in just after the timeout
        // wins over the wake condition.
        if (!msg) msg = ch.tryRecv();
        if (msg) return msg;
        if (wake()) return std::nullopt;
    }
}

namespace {

// Checks the wake conditions of all quiet cycles once a pass on one task, so that a thousand
// idle cycles cost one wake-up a second instead of a thousand. The task runs while anyone waits.
class QuietTicker {
  public:
    static constexpr std::chrono::seconds kPass{1};

    std::optional<controlMsg> wait(Chan<controlMsg>& ch, const std::function<bool()>& wake,
                                   bool& unavailable) {
        // The waiter lives on this stack while the ticker holds a pointer to it, so it must be off
        // the list before this function returns.
        Waiter w{&wake, {}};
        {
            std::lock_guard lk(mu_);
            if (!running_) {
                try {
                    // The thread never ends and uses this object throughout, so the ticker must
                    // outlive it. If the thread cannot be created, running_ stays false and the
                    // next wait tries again.
                    std::thread([this] { run(); }).detach();
                } catch (...) {
                    unavailable = true;
                    return std::nullopt;
                }
                running_ = true;
            }
            waiters_.push_back(&w);
            cv_.notify_one();
        }
        // Blocks without holding mu_, so the ticker can scan and other cycles can join meanwhile.
        auto msg = ch.recv(w.woken.get_token());
        std::lock_guard lk(mu_);
        auto it = std::find(waiters_.begin(), waiters_.end(), &w);
        // Already gone if the ticker woke this waiter; still listed if a message came first.
        if (it != waiters_.end()) {
            *it = waiters_.back();
            waiters_.pop_back();
        }
        return msg;
    }

  private:
    struct Waiter {
        const std::function<bool()>* wake;
        std::stop_source woken;
    };

    void run() {
        std::unique_lock lk(mu_);
        auto beat = std::chrono::steady_clock::now() + kPass;
        for (;;) {
            cv_.wait(lk, [&] { return !waiters_.empty(); });
            auto now = std::chrono::steady_clock::now();
            // After an idle spell the old beat lies in the past, and without this reset the loop
            // would run a burst of passes to catch up.
            if (beat < now) beat = now + kPass;  // none waited for a while
            lk.unlock();
            std::this_thread::sleep_until(beat);
            // Stepping from the planned time rather than from now keeps the time spent scanning
            // from adding up as drift.
            beat += kPass;
            lk.lock();
            for (size_t i = 0; i < waiters_.size();) {
                bool woken = true;
                try {
                    // Runs on the ticker's thread with mu_ held: the waiter cannot go away during
                    // the call, but a slow condition delays all others, and one that waits on this
                    // ticker would deadlock.
                    woken = (*waiters_[i]->wake)();
                } catch (...) {
                    // the cycle runs its pass itself and meets the failure there
                }
                if (!woken) {
                    ++i;
                    continue;
                }
                waiters_[i]->woken.request_stop();
                // The last waiter takes the freed slot, so i stays put to test it in this same
                // pass.
                waiters_[i] = waiters_.back();
                waiters_.pop_back();
            }
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Waiter*> waiters_;
    bool running_ = false;
};

class RealClock : public CycleClock {
  public:
    std::chrono::steady_clock::time_point now() override {
        return std::chrono::steady_clock::now();
    }
    int64_t wallNs() override { return nowNs(); }
    std::optional<controlMsg> waitMsg(Chan<controlMsg>& ch, std::chrono::nanoseconds d) override {
        return ch.recvFor(d);
    }
    bool sleep(const Context& ctx, std::chrono::nanoseconds d) override { return ctx.sleepFor(d); }
    std::optional<controlMsg> waitQuiet(Chan<controlMsg>& ch, std::chrono::nanoseconds pass,
                                        const std::function<bool()>& wake) override {
        if (pass == QuietTicker::kPass) {
            bool unavailable = false;
            auto msg = ticker_.wait(ch, wake, unavailable);
            // Falls through to polling only when no ticker thread could be started.
            if (!unavailable) return msg;
        }
        return CycleClock::waitQuiet(ch, pass, wake);
    }

  private:
    QuietTicker ticker_;
};

}  // namespace

CycleClock& realCycleClock() {
    // Deliberately never deleted, since the detached ticker thread goes on using the clock's
    // members until the process ends.
    static RealClock* c = new RealClock;
    return *c;
}

}  // namespace zl
