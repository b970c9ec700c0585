/*
 * Runs a Monitor through scripted seconds of fake time against a fake site, then checks the log,
 * the starts, the notifications and the live table. Actions in script are keyed by elapsed second
 * and fire from clock.onTick inside advance(), so a change made at second 5 is met by the runDue()
 * that follows. run() loops until no cycle is left, which means a script has to stop the cycle or
 * make it fail. Launched tasks get real threads, joined in TearDown(). The last test drops the
 * inline passes and controls several cycles from different threads.
 */
#include "monitor/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "core/log.h"
#include "monitor_fakes.h"
#include "tmpdir.h"

using namespace zl;
using namespace monitor_fakes;
using namespace std::chrono_literals;

namespace {

// The list state (live, liveID) and the page state are set separately, so a test can let the list
// lose a live that the page still shows. The page says live by default, so drop-out tests call
// setPage(false) first.
struct FakeSite : LiveStatus {
    mutable std::mutex mu;
    bool live = false, page = true, throwOnList = false;
    std::string liveID, title = "今晚聊天";
    int pageCalls = 0, titleCalls = 0;

    void set(bool l, std::string id = "") {
        std::lock_guard lk(mu);
        live = l;
        // Going off air keeps the old ID in the field, but cachedLiveID() hides it by returning an
        // empty string while live is false.
        if (l) liveID = std::move(id);
    }
    void setPage(bool p) {
        std::lock_guard lk(mu);
        page = p;
    }
    bool isLiveOn(int64_t) const override {
        std::lock_guard lk(mu);
        if (throwOnList) throw std::runtime_error("缓存坏了");
        return live;
    }
    std::string cachedLiveID(int64_t) const override {
        std::lock_guard lk(mu);
        return live ? liveID : "";
    }
    std::string getTitle(int64_t) override {
        std::lock_guard lk(mu);
        ++titleCalls;
        return title;
    }
    std::string getURL(int64_t uid) const override {
        return "https://live.zelvo.example/live/" + std::to_string(uid);
    }
    bool isLiveOnByPage(const streamer&) override {
        std::lock_guard lk(mu);
        ++pageCalls;
        return page;
    }
};

size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    // The search resumes one character after the last hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

struct MonitorTest : ::testing::Test {
    TmpDir dir;
    Settings settings{dir.str(), dir.str(), dir.str()};
    LiveInfoTable lives;
    MainChan mainCh{20};
    // Built from settings, lives and mainCh, so it must stay declared below them; members are
    // initialised in the order of declaration.
    Registry reg{settings, lives, mainCh, [](int64_t) { return std::string("甲"); },
                 [](int64_t) { return std::string(); }};
    FakeSite site;
    Context mainCtx;
    Monitor mon{reg, lives, mainCh, site, mainCtx};
    FakeClock clock;
    FakeStarter starter;
    FakeNotifier notifier;
    // Danmu and recording are both on, so a full start gives two calls in starter; tests that want
    // less change s before run().
    streamer s{1, "甲", true, true, 0};
    // An entry fires only if a tick lands exactly on its second, which drive() ensures by moving
    // one second at a time. Seconds count from the creation of the fixture's clock, not from the
    // call of run().
    std::map<int64_t, std::function<void()>> script;  // second -> action

    std::mutex tasksMu;
    std::vector<std::thread> tasks;
    std::vector<std::string> taskNames;

    void SetUp() override {
        // The fixture does not own the log buffer, so lines left by an earlier test would spoil
        // the counts.
        logBuffer().reset();
        // Tasks run on threads of their own, so their calls reach starter in no fixed order and
        // perhaps after the cycle has ended.
        mon.setLauncher([this](std::string name, std::function<void()> fn) {
            std::lock_guard lk(tasksMu);
            taskNames.push_back(name);
            tasks.emplace_back([fn = std::move(fn)] { fn(); });
        });
        mon.setClock(&clock);
        mon.setInlinePasses(true);
        mon.setRecorder(&starter);
        mon.setDanmu(&starter);
        mon.setNotifier(&notifier);
        // Reports ffmpeg as present by default, which the recordStart notice depends on.
        mon.setFFmpegFinder([] { return true; });
        clock.onTick = [this](int64_t sec) {
            if (auto it = script.find(sec); it != script.end()) {
                // Moved out and erased before the call, so the action fires once and could add
                // entries to script itself.
                auto f = std::move(it->second);
                script.erase(it);
                f();
            }
            if (sec > 600) reg.stopStreamerCycle(s);  // a runaway test still ends
        };
    }
    // The tasks use starter, a member of the fixture, so they must end before it is destroyed.
    // Destroying a thread that is still joinable would also terminate the program.
    void TearDown() override {
        std::lock_guard lk(tasksMu);
        for (auto& t : tasks) t.join();
    }
    // Sorted, so that tests need not depend on the order of the launches.
    std::vector<std::string> names() {
        std::lock_guard lk(tasksMu);
        auto n = taskNames;
        std::sort(n.begin(), n.end());
        return n;
    }
    // Replaces whatever was scripted for that second, so a test cannot put another action on the
    // same one.
    void stopAt(int64_t sec) {
        script[sec] = [this] { reg.stopStreamerCycle(s); };
    }
    std::string log() { return logBuffer().snapshot().str; }
    // Runs the cycle on this thread, one step of the scheduler per second, until it ends.
    void drive() {
        // Passes come before the check and the move: a stop sent on the tick to second 3 is
        // handled by the next runDue(), still at second 3.
        for (;;) {
            mon.runDue();
            if (mon.cycles() == 0) return;
            clock.advance(1s);
        }
    }
    void run(const std::string& liveID = "") {
        mon.startCycle(s, liveID);
        drive();
        // The backstop in onTick acts from second 601 on, so a clock beyond 600 shows that the
        // backstop had to end the cycle and not the script.
        EXPECT_LE(clock.seconds(), 600) << "the script never stopped the cycle";
    }
};

TEST_F(MonitorTest, LiveAtStartIsLoggedNotifiedAndStarted) {
    site.set(true, "L1");
    stopAt(3);
    run();
    std::string l = log();
    EXPECT_NE(l.find(" 开始监听甲（1）的直播状态\n"), std::string::npos);
    EXPECT_EQ(count(l, " 甲（1）正在直播：今晚聊天\n"), 1u);
    EXPECT_EQ(count(l, " 甲的直播观看地址：https://live.zelvo.example/live/1\n"), 1u);
    EXPECT_NE(l.find(" 退出甲（1）的循环\n"), std::string::npos);
    EXPECT_FALSE(reg.queues().has(1));

    auto calls = starter.waitFor(2);
    ASSERT_EQ(calls.size(), 2u);
    // Sorting puts the danmu call first whichever task was quicker.
    std::sort(calls.begin(), calls.end());
    // "<date> <time> 甲 今晚聊天": both parts share one base name.
    EXPECT_EQ(calls[0].substr(0, 11), "danmu 1 L1 ");
    EXPECT_EQ(calls[1].substr(0, 12), "record 1 L1 ");
    // The prefixes differ by one character, "danmu 1 L1 " having 11 and "record 1 L1 " having 12;
    // what follows must be the same file name.
    EXPECT_EQ(calls[0].substr(11), calls[1].substr(12));
    // Skips the 11 characters of the prefix and the 19 of date and time, which change with the
    // clock.
    EXPECT_EQ(calls[0].substr(11 + 19), " 甲 今晚聊天");
    // The order is by bytes, so 弹 (U+5F39) comes before 视 (U+89C6).
    EXPECT_EQ(names(), (std::vector<std::string>{"甲（1）的弹幕录制", "甲（1）的视频录制"}));

    ASSERT_EQ(notifier.sent.size(), 2u);
    EXPECT_EQ(notifier.sent[0],
              (std::vector<std::string>{"liveOn", "1", "甲", "今晚聊天",
                                        "https://live.zelvo.example/live/1", "",
                                        "甲 开播了\n今晚聊天\nhttps://live.zelvo.example/live/1"}));
    EXPECT_EQ(notifier.sent[1],
              (std::vector<std::string>{
                  "recordStart", "1", "甲", "今晚聊天", "https://live.zelvo.example/live/1", "",
                  "甲 开始录制直播视频\n今晚聊天\nhttps://live.zelvo.example/live/1"}));
}

TEST_F(MonitorTest, FlagsDecideWhatStarts) {
    struct Case {
        bool danmu, record, ffmpeg;
        std::vector<std::string> kinds, events;
    };
    const Case cases[] = {
        {false, false, true, {}, {"liveOn"}},
        {true, false, true, {"danmu"}, {"liveOn"}},
        {false, true, true, {"record"}, {"liveOn", "recordStart"}},
        {false, true, false, {"record"}, {"liveOn"}},  // no ffmpeg: no recording-start notice
    };
    int n = 0;
    for (const auto& c : cases) {
        // The notifier's set of seen IDs is not cleared between cases, so each case needs a fresh
        // ID to get its liveOn notice.
        std::string id = "F" + std::to_string(++n);
        starter.calls.clear();
        notifier.sent.clear();
        s.Danmu = c.danmu;
        s.Record = c.record;
        mon.setFFmpegFinder([&c] { return c.ffmpeg; });
        site.set(true, id);
        // Fake time runs on from case to case. A fixed second 3 would already be past in the
        // second case, and its stop would never fire.
        stopAt(clock.seconds() + 3);
        run();
        // Asking for the expected number also catches a surplus start, through the short pause in
        // waitFor().
        auto calls = starter.waitFor(c.kinds.size());
        std::vector<std::string> kinds;
        for (const auto& call : calls) kinds.push_back(call.substr(0, call.find(' ')));
        std::sort(kinds.begin(), kinds.end());
        EXPECT_EQ(kinds, c.kinds) << id;
        EXPECT_EQ(notifier.events(), c.events) << id;
    }
}

// The list loses the live at second 5 and has the same ID back at 15, a gap of 10 seconds inside
// the 20-second window, so there is no second start and no liveOff notice.
TEST_F(MonitorTest, TenSecondDropOutContinuesTheLive) {
    site.set(true, "L1");
    // Without this the page would vouch for the live and the waiting window would not open.
    site.setPage(false);
    script[5] = [this] { site.set(false); };
    script[15] = [this] { site.set(true, "L1"); };
    stopAt(30);
    run();
    std::string l = log();
    EXPECT_EQ(count(l, "[WARN] 甲（1） 读不到直播状态，等待 20 秒确认（网络波动会继续本场录制）\n"),
              1u);
    EXPECT_EQ(count(l, " 甲（1） 的直播状态恢复（掉线约 10 秒），判定为网络波动，继续本场录制\n"),
              1u);
    EXPECT_EQ(count(l, "已经下播"), 0u);
    EXPECT_EQ(count(l, "正在直播："), 1u);
    EXPECT_EQ(starter.waitFor(2).size(), 2u);
    EXPECT_EQ(notifier.events(), (std::vector<std::string>{"liveOn", "recordStart"}));
}

// Same timing as the drop-out above, but the live comes back under another ID. The ID decides, not
// the gap: it is announced as a new live and no recovery is logged.
TEST_F(MonitorTest, ANewLiveWithinTheWindowIsNoDropOutOfTheOldOne) {
    site.set(true, "L1");
    site.setPage(false);
    script[5] = [this] { site.set(false); };
    script[15] = [this] { site.set(true, "L2"); };
    stopAt(30);
    run();
    std::string l = log();
    EXPECT_EQ(count(l, "读不到直播状态"), 1u);
    EXPECT_EQ(count(l, "的直播状态恢复"), 0u);
    EXPECT_EQ(count(l, "正在直播："), 2u);
}

// The gap from second 5 to 40 is 35 seconds, past the window of 20, so the live ends once and its
// capture is told to stop.
TEST_F(MonitorTest, DropOutPastTheWindowEndsTheLive) {
    site.set(true, "L1");
    site.setPage(false);
    int danmuStops = 0;
    script[2] = [&] {  // the capture the cycle started
        // FakeStarter only notes the call and enters nothing in the table, so the test fills in
        // the fields of a running capture, with a cancel callback that counts.
        lives.update("L1", [&](liveInfo& r) {
            r.uid = 1;
            r.isDanmu = r.danmuStarted = true;
            r.danmuCancel = [&] { ++danmuStops; };
        });
    };
    script[5] = [this] { site.set(false); };
    script[40] = [this] { site.set(true, "L1"); };  // same live ID again: nothing new
    // Leaves ten seconds after the return of L1 in which a wrong second start would show.
    stopAt(50);
    run();
    std::string l = log();
    EXPECT_EQ(count(l, " 读不到直播状态，等待 20 秒确认"), 1u);
    EXPECT_EQ(count(l, " 甲（1）已经下播\n"), 1u);
    // the capture of the ended live is told to end, the service's signal or not
    EXPECT_EQ(count(l, "甲（1）的直播（liveID L1）已经结束，停止本场弹幕录制\n"), 1u);
    EXPECT_EQ(danmuStops, 1);
    EXPECT_EQ(count(l, "正在直播："), 1u);
    EXPECT_EQ(count(l, "的直播状态恢复"), 0u);
    EXPECT_EQ(starter.waitFor(2).size(), 2u);
    // liveOn and recordStart come first, so the liveOff notice is the third.
    ASSERT_EQ(notifier.sent.size(), 3u);
    EXPECT_EQ(notifier.sent[2], (std::vector<std::string>{"liveOff", "1", "甲", "今晚聊天",
                                                          "https://live.zelvo.example/live/1", "",
                                                          "甲 已经下播\n最后一场：今晚聊天"}));
}

TEST_F(MonitorTest, EndIsLoggedAboutTwentySecondsAfterTheWarning) {
    site.set(true, "L1");
    site.setPage(false);
    int64_t warnedAt = -1, endedAt = -1;
    script[5] = [this] { site.set(false); };
    // Wraps the fixture's handler, copied into base before the assignment, so the script and the
    // backstop still work. A line logged during one second is noticed on the next tick; that lag
    // is the same for both lines, so the difference stays exact.
    clock.onTick = [&, base = clock.onTick](int64_t sec) {
        std::string l = log();
        if (warnedAt < 0 && l.find("读不到直播状态") != std::string::npos) warnedAt = sec;
        if (endedAt < 0 && l.find("已经下播") != std::string::npos) {
            endedAt = sec;
            // No stopAt() here, since the end of the live is what the test measures; the cycle is
            // stopped once that line has been seen.
            reg.stopStreamerCycle(s);
        }
        base(sec);
    };
    run();
    // If the warning never came, warnedAt would still be -1 and the difference below would mean
    // nothing.
    ASSERT_GE(warnedAt, 0);
    EXPECT_EQ(endedAt - warnedAt, 20);
}

TEST_F(MonitorTest, PageThatStillShowsTheLiveKeepsIt) {
    site.set(true, "L1");
    site.setPage(true);
    script[5] = [this] { site.set(false); };
    stopAt(60);
    run();
    std::string l = log();
    EXPECT_EQ(count(l, "读不到直播状态"), 0u);
    EXPECT_EQ(count(l, "已经下播"), 0u);
    // The list is off from second 5 to 60, about 55 passes; more than 40 page checks show that the
    // page is asked again and again, with some slack in the number.
    EXPECT_GT(site.pageCalls, 40);
}

// The page would say live here, but with no live under way it must not be consulted.
TEST_F(MonitorTest, NotLiveNeverAsksThePage) {
    stopAt(10);
    run();
    EXPECT_EQ(site.pageCalls, 0);
    EXPECT_TRUE(starter.waitFor(0).empty());
}

TEST_F(MonitorTest, NewLiveIDEndsTheOldSessionAndStartsAtOnce) {
    // A new live within the old one's resume window, and one whose end was never signalled (its
    // capture still in the old room): both old lives end, the new one starts the same second.
    int danmuStops = 0, recordStops = 0;
    site.set(true, "L1");
    script[5] = [&] {
        // Puts L1 inside a resume window although its recording also counts as running, so neither
        // of the two may hold up L2.
        mon.markResumeWait("L1");
        lives.update("L1", [&](liveInfo& r) {
            r.uid = 1;
            r.recordStarted = true;
            r.recordStop = [&] { ++recordStops; };
        });
        // L0 is a leftover of the same uid that this cycle never announced; it must be found
        // through the table.
        lives.update("L0", [&](liveInfo& r) {
            r.uid = 1;
            r.isDanmu = r.danmuStarted = true;
            r.danmuCancel = [&] { ++danmuStops; };
        });
        site.set(true, "L2");
    };
    stopAt(12);
    run();
    std::string l = log();
    EXPECT_EQ(count(l, "本场录制还在继续"), 0u);
    EXPECT_EQ(count(l, "甲（1）的上一场直播（liveID L1）已经结束，停止它的弹幕和视频录制\n"), 1u);
    EXPECT_EQ(count(l, "甲（1）的上一场直播（liveID L0）已经结束，停止它的弹幕和视频录制\n"), 1u);
    // L1 has just a recordStop and L0 just a danmuCancel, so each counter belongs to one session,
    // and 1 means it was stopped exactly once.
    EXPECT_EQ(recordStops, 1);
    EXPECT_EQ(danmuStops, 1);
    // A mark left standing would keep L1 counted as alive until its window had run out.
    EXPECT_EQ(lives.get("L1").first.resumeUntil, 0);
    EXPECT_EQ(count(l, "正在直播："), 2u);
    // Two starts for L1 and two for L2.
    auto calls = starter.waitFor(4);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(
        std::count_if(calls.begin(), calls.end(),
                      [](const std::string& c) { return c.find(" L2 ") != std::string::npos; }),
        2);
    EXPECT_EQ(notifier.events(),
              (std::vector<std::string>{"liveOn", "recordStart", "liveOn", "recordStart"}));
}

TEST_F(MonitorTest, ModifyStartsAtOnceDespiteAnOldSession) {
    // Looks like a recording still running for this uid, which modify has to override.
    lives.update("L0", [](liveInfo& r) {
        r.uid = 1;
        r.recordStarted = true;
    });
    reg.startStreamerCycle(s);  // sets modify in the queue entry
    // Takes out the start message that the registry queued; run() then starts the cycle itself, as
    // no main loop runs here.
    auto m = mainCh.tryRecv();
    ASSERT_TRUE(m && m->c == control::startCycle && m->s.UID == 1);
    site.set(true, "L1");
    stopAt(3);
    run();
    std::string l = log();
    EXPECT_EQ(count(l, "本场录制还在继续"), 0u);
    EXPECT_EQ(count(l, "正在直播："), 1u);
    EXPECT_EQ(starter.waitFor(2).size(), 2u);
}

TEST_F(MonitorTest, WithoutModifyASessionOfTheSameLiveIsWaitedFor) {
    // A restarted cycle (no live id of its own) finds the live's recording still running.
    lives.update("L1", [](liveInfo& r) {
        r.uid = 1;
        // Started and not done is what counts as a running session, see SessionAliveConditions.
        r.recordStarted = true;
    });
    // The same ID as in the table. A different one would end the old session, as in
    // NewLiveIDEndsTheOldSessionAndStartsAtOnce.
    site.set(true, "L1");
    stopAt(5);
    run();
    EXPECT_EQ(count(log(), "本场录制还在继续"), 1u);
    EXPECT_EQ(count(log(), "正在直播："), 0u);
    EXPECT_TRUE(starter.waitFor(0).empty());
}

TEST_F(MonitorTest, StopCycleEndsAndRemovesTheEntry) {
    stopAt(2);
    run();
    EXPECT_FALSE(reg.queues().has(1));
    EXPECT_NE(log().find(" 退出甲（1）的循环\n"), std::string::npos);
    // The entry is gone by now, so a second stop logs an error.
    reg.stopStreamerCycle(s);
    EXPECT_NE(log().find("[ERROR] sInfoMap没有甲（1）的key\n"), std::string::npos);
}

TEST_F(MonitorTest, QuitEndsSilently) {
    script[2] = [this] { reg.queues().sendQuitAll(); };
    run();
    EXPECT_TRUE(reg.queues().has(1));  // a quit leaves the entry behind
    EXPECT_EQ(count(log(), "退出"), 0u);
}

TEST_F(MonitorTest, MissingLiveIDIsAnErrorEverySecond) {
    // Live but without an ID: there is nothing to start under, and the cycle must keep trying
    // instead of ending.
    site.set(true, "");
    stopAt(4);
    run();
    // A lower bound, so the test does not depend on whether the second of the stop still logs the
    // error.
    EXPECT_GE(count(log(), "[ERROR] 无法获取甲（1）的liveID\n"), 3u);
    EXPECT_TRUE(starter.waitFor(0).empty());
}

TEST_F(MonitorTest, FailureRestartsTheCycleThroughTheMainQueue) {
    site.set(true, "L1");
    script[3] = [this] {
        // throwOnList has no setter, so the script takes the site's lock itself, as isLiveOn()
        // reads the flag under it.
        std::lock_guard lk(site.mu);
        site.throwOnList = true;
    };
    mon.startCycle(s, "");
    // No stop is scripted: the failure itself ends the cycle and lets drive() return.
    drive();
    std::string l = log();
    EXPECT_NE(l.find("[ERROR] Recovering from panic in cycle(), the error is: 缓存坏了\n"),
              std::string::npos);
    EXPECT_NE(l.find("[ERROR] 甲（1）的循环处理发生错误，尝试重启循环\n"), std::string::npos);
    // The failed cycle does not restart in place but queues a start message, which stays in mainCh
    // here because no main loop reads it.
    auto m = mainCh.tryRecv();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->c, control::startCycle);
    EXPECT_EQ(m->s, s);
    EXPECT_EQ(m->liveID, "");
    EXPECT_TRUE(reg.queues().has(1));  // the fresh cycle reuses the entry
}

TEST_F(MonitorTest, RegistryRecordIsTakenWhenTheLiveStarts) {
    settings.lock()->uids = {{1, false, true, 800}};
    reg.buildStreamers(settings.lock());
    s.Danmu = true;  // stale: the registry says danmu is off
    site.set(true, "L1");
    stopAt(3);
    run();
    // The pause in waitFor() after the first call would reveal a danmu start made from the stale
    // flag.
    auto calls = starter.waitFor(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].substr(0, 12), "record 1 L1 ");
}

TEST_F(MonitorTest, SessionAliveConditions) {
    // The clock stands still in this test, so now + 1 is one nanosecond ahead and now is the very
    // edge, where the wait already counts as over.
    int64_t now = clock.wallNs();
    struct Case {
        const char* what;
        std::function<void(liveInfo&)> set;
        bool alive;
    };
    const Case cases[] = {
        {"nothing", [](liveInfo&) {}, false},
        {"resume wait ahead", [&](liveInfo& r) { r.resumeUntil = now + 1; }, true},
        {"resume wait over", [&](liveInfo& r) { r.resumeUntil = now; }, false},
        {"recording running", [](liveInfo& r) { r.recordStarted = true; }, true},
        {"recording done",
         [](liveInfo& r) {
             r.recordStarted = true;
             r.recordDone = true;
         },
         false},
        {"capture running", [](liveInfo& r) { r.danmuStarted = true; }, true},
        {"capture done",
         [](liveInfo& r) {
             r.danmuStarted = true;
             r.danmuDone = true;
         },
         false},
    };
    for (const auto& c : cases) {
        // A new table and monitor for each case, so that no session of an earlier case keeps the
        // uid alive.
        LiveInfoTable t;
        Monitor m{reg, t, mainCh, site, mainCtx};
        m.setClock(&clock);
        t.update("X", [&](liveInfo& r) {
            r.uid = 1;
            c.set(r);
        });
        // A running recording of another uid; the cases that expect false would fail if the uid
        // were ignored.
        t.update("other", [](liveInfo& r) {
            r.uid = 2;
            r.recordStarted = true;
        });
        EXPECT_EQ(m.sessionAliveForUID(1), c.alive) << c.what;
    }
}

TEST_F(MonitorTest, ResumeMarksAndWait) {
    mon.markResumeWait("R1");
    auto [r, ok] = lives.get("R1");
    ASSERT_TRUE(ok);
    // The resume window is 20 seconds, in nanoseconds of wall time.
    EXPECT_EQ(r.resumeUntil, clock.wallNs() + 20'000'000'000);
    mon.clearResumeWait("R1");
    EXPECT_EQ(lives.get("R1").first.resumeUntil, 0);

    int calls = 0;
    // Says live from the fourth check on. With checks at 0, 1, 2 and 3 seconds the wait succeeds
    // after 3, which also shows that the first check comes before any sleep.
    mon.liveOnPage = [&](const streamer&) { return ++calls >= 4; };
    auto t0 = clock.seconds();
    EXPECT_TRUE(mon.waitResume(s, mainCtx));
    EXPECT_EQ(clock.seconds() - t0, 3);

    mon.liveOnPage = [&](const streamer&) { return false; };
    t0 = clock.seconds();
    EXPECT_FALSE(mon.waitResume(s, mainCtx));
    // Gives up only after the whole window.
    EXPECT_EQ(clock.seconds() - t0, 20);

    Context done;
    done.cancel();
    mon.liveOnPage = [&](const streamer&) { return true; };
    // A cancelled context wins even though the page says live.
    EXPECT_FALSE(mon.waitResume(s, done));
}

TEST_F(MonitorTest, SweeperConditions) {
    const int64_t now = clock.wallNs();
    // One minute in nanoseconds, the unit of doneAt.
    const int64_t min = 60'000'000'000;
    struct Case {
        const char* what;
        std::function<void(liveInfo&)> set;
        bool removed;
    };
    const Case cases[] = {
        {"never started anything", [](liveInfo&) {}, true},
        {"capture active", [](liveInfo& r) { r.isDanmu = true; }, false},
        {"recording active", [](liveInfo& r) { r.isRecording = true; }, false},
        {"merge started",
         [&](liveInfo& r) {
             r.mergeStarted = true;
             r.recordDone = true;
             // Done an hour ago, twice the 30 minutes that would otherwise release it; the started
             // merge holds the entry.
             r.doneAt = now - 60 * min;
         },
         false},
        {"resume wait holds it", [&](liveInfo& r) { r.resumeUntil = now + 1; }, false},
        {"resume wait just over", [&](liveInfo& r) { r.resumeUntil = now; }, true},
        {"done 29 minutes ago",
         [&](liveInfo& r) {
             r.danmuDone = true;
             r.doneAt = now - 29 * min;
         },
         false},
        {"done 30 minutes ago",
         [&](liveInfo& r) {
             r.recordDone = true;
             // Exactly 30 minutes is already enough for removal, while 29 in the case before is
             // not.
             r.doneAt = now - 30 * min;
         },
         true},
        {"done without a time stays", [](liveInfo& r) { r.danmuDone = true; }, false},
        {"recording between two runs", [](liveInfo& r) { r.recordStarted = true; }, false},
        {"capture between reconnects",
         [&](liveInfo& r) {
             r.danmuStarted = true;
             r.recordStarted = true;
             r.recordDone = true;
             // The recording ended long ago, but the capture has started and is not done, and one
             // unfinished part keeps the entry.
             r.doneAt = now - 60 * min;
         },
         false},
        {"both parts finished long ago",
         [&](liveInfo& r) {
             r.danmuStarted = r.danmuDone = true;
             r.recordStarted = r.recordDone = true;
             r.doneAt = now - 60 * min;
         },
         true},
    };
    // The description doubles as the live ID, so two cases must not share one. All of them sit in
    // one table and go through a single sweep.
    for (const auto& c : cases) lives.update(c.what, c.set);
    int removed = mon.sweepLiveInfo();
    int want = 0;
    for (const auto& c : cases) {
        want += c.removed;
        EXPECT_EQ(!lives.get(c.what).second, c.removed) << c.what;
    }
    EXPECT_EQ(removed, want);

    Context ctx;
    int ticks = 0;
    // Replaces the fixture's handler; the second tick cancels the context, which makes the fake
    // sleep() return false.
    clock.onTick = [&](int64_t) {
        if (++ticks == 2) ctx.cancel();
    };
    lives.update("late", [](liveInfo&) {});
    // Blocks until the context is cancelled. The first sleep returns true and leads to a sweep,
    // the second ends the loop, hence two ticks.
    mon.cycleDelKey(ctx);
    EXPECT_FALSE(lives.get("late").second);
    EXPECT_EQ(ticks, 2);
}

// Passes on the pool with control from other threads, for the race detector. Fake time moves
// a second once the passes of the second before are done.
TEST_F(MonitorTest, ConcurrentCyclesAndControl) {
    // The driver thread would run this handler, so it is removed: no script, and no stop of s
    // however far fake time gets.
    clock.onTick = nullptr;
    mon.setInlinePasses(false);
    site.set(true, "L1");
    std::vector<streamer> all;
    for (int64_t uid = 1; uid <= 4; ++uid) all.push_back(streamer{uid, "主播", true, true, 0});
    // All four cycles see the same live ID L1, so they compete for one entry of the live table.
    for (const auto& one : all) mon.startCycle(one, "");
    std::atomic<bool> done{false};
    std::thread driver([&] {
        while (!done) {
            mon.runDue();
            // Without this wait fake time could run on while passes of the same second are still
            // on the pool.
            mon.waitPasses();
            clock.advance(1s);
        }
    });
    // Works on the entry the cycles use, purely to create contention; the results are not checked.
    std::thread marker([&] {
        for (int i = 0; i < 200; ++i) {
            mon.markResumeWait("L1");
            mon.clearResumeWait("L1");
            (void)mon.sessionAliveForUID(1);
            mon.sweepLiveInfo();
        }
    });
    // Four cycles with two starts each. The stops go out after this, so that none of the cycles is
    // ended before it has started both parts.
    auto calls = starter.waitFor(8);
    for (const auto& one : all) reg.stopStreamerCycle(one);
    marker.join();
    // Real time, because the driver pushes fake time ahead as fast as the passes allow.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (mon.cycles() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // Set only after the wait above: the stop messages are handled in passes, so the driver has to
    // keep going until the cycles are gone.
    done = true;
    driver.join();
    EXPECT_EQ(calls.size(), 8u);
    EXPECT_EQ(mon.cycles(), 0u);
    for (const auto& one : all) EXPECT_FALSE(reg.queues().has(one.UID));
    // Matches the end of the exit line, one for each of the four cycles.
    EXPECT_EQ(count(log(), "的循环\n"), 4u);
    EXPECT_EQ(count(log(), "开始监听主播（3）的直播状态\n"), 1u);
}

}  // namespace
