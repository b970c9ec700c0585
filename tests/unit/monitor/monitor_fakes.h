/*
 * Stands in for the clock, the start interfaces and the notifier, so that a monitoring cycle can
 * run without real waiting and leaves a trace to assert on. Fake time starts at zero and moves
 * through advance(), which waitMsg() and sleep() call too, so code under test that waits also sets
 * off onTick. Starts and notices are kept as strings under a mutex. Starts can come from other
 * threads, about which the fake time says nothing, so tests collect them through waitFor().
 */
#pragma once
// Fakes of what the monitoring cycle talks to: time, the recording and capture starts, and the
// notifications.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "monitor/clock.h"
#include "monitor/hooks.h"

namespace monitor_fakes {

using namespace zl;

using namespace std::chrono_literals;

// Fake time, moved by the test (or by waitResume's sleeps); each move runs the test's script.
struct FakeClock : CycleClock {
    std::mutex mu;
    std::chrono::steady_clock::time_point t{};
    // Wall time is this base plus the elapsed fake time, so both clocks move in step: after 3 s
    // wallNs() gives 1'700'000'003'000'000'000.
    static constexpr int64_t kWall0 = 1'700'000'000'000'000'000;
    std::function<void(int64_t)> onTick;  // seconds elapsed

    std::chrono::steady_clock::time_point now() override {
        std::lock_guard lk(mu);
        return t;
    }
    int64_t wallNs() override {
        std::lock_guard lk(mu);
        return kWall0 +
               std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    }
    int64_t seconds() {
        std::lock_guard lk(mu);
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    }
    void advance(std::chrono::nanoseconds d) {
        {
            std::lock_guard lk(mu);
            t += d;
        }
        // Called with mu released, because the callback may read the clock and std::mutex cannot
        // be locked twice by one thread.
        if (onTick) onTick(seconds());
    }
    // Polls once after the move instead of blocking, so a message that the script sends during
    // this tick is returned by this same call.
    std::optional<controlMsg> waitMsg(Chan<controlMsg>& ch, std::chrono::nanoseconds d) override {
        advance(d);
        return ch.tryRecv();
    }
    // False means cancelled, either beforehand, when time does not move, or by the script during
    // the tick.
    bool sleep(const Context& ctx, std::chrono::nanoseconds d) override {
        if (ctx.cancelled()) return false;
        advance(d);
        return !ctx.cancelled();
    }
};

// Records starts; they arrive on tasks of their own.
struct FakeStarter : RecordStarter, DanmuStarter {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> calls;  // "record L1 <filename>"
    void add(std::string c) {
        std::lock_guard lk(mu);
        calls.push_back(std::move(c));
        cv.notify_all();
    }
    void initRecord(const streamer& s, const Context&, const std::string& liveID,
                    const std::string& filename) override {
        add("record " + std::to_string(s.UID) + " " + liveID + " " + filename);
    }
    void initDanmu(const streamer& s, const Context&, const std::string& liveID,
                   const std::string& filename) override {
        add("danmu " + std::to_string(s.UID) + " " + liveID + " " + filename);
    }
    // Waits briefly for n calls, then returns what came.
    std::vector<std::string> waitFor(size_t n) {
        std::unique_lock lk(mu);
        cv.wait_for(lk, 2s, [&] { return calls.size() >= n; });
        // With n = 0 the wait above returns at once, and this pause is what gives an unwanted
        // start time to show up.
        if (calls.size() == n) {
            // add() needs the lock to record a late start during the pause.
            lk.unlock();
            std::this_thread::sleep_for(20ms);  // no stray extra start
            lk.lock();
        }
        return calls;
    }
};

struct FakeNotifier : LiveNotifier {
    std::mutex mu;
    std::set<std::string> seen;
    std::vector<std::vector<std::string>> sent;
    bool notifiedLiveOnce(const std::string& id) override {
        std::lock_guard lk(mu);
        // True just for the first call with an ID; an empty ID is refused and not remembered.
        return !id.empty() && seen.insert(id).second;
    }
    void sendNotify(const std::string& event, int64_t uid, const std::string& name,
                    const std::string& title, const std::string& url, const std::string& file,
                    const std::string& text) override {
        std::lock_guard lk(mu);
        sent.push_back({event, std::to_string(uid), name, title, url, file, text});
    }
    std::vector<std::string> events() {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (const auto& s : sent) out.push_back(s[0]);
        return out;
    }
};

}  // namespace monitor_fakes
