/*
 * Runs DanmuCapture through whole captures with no network and no real waiting, then checks what
 * it logged, wrote, moved and reported. A test queues one script entry per source it expects to be
 * asked for: the settings lookup takes the first, the first connection the next, reconnects the
 * rest. deps() and env give the capture hooks that read these queues and record calls in the
 * fixture, which the test inspects once the capture has ended. Time is a counter in FakeClock, so
 * back-offs of a minute pass at once. Tests with a held connection run the capture on a second
 * thread.
 */
#include "danmu/capture.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "danmu/ass_writer.h"
#include "danmu/jsonl.h"
#include "fake_source.h"
#include "tmpdir.h"

namespace zl {
namespace {

using namespace std::chrono_literals;
using LiveResult = Result<std::shared_ptr<zelvodanmu::DanmuSource>>;

// Time moves only when the capture sleeps (or a test says so).
struct FakeClock : CycleClock {
    std::mutex mu;
    std::chrono::steady_clock::time_point t{};
    // Wall time at the zero of the fake steady clock, in nanoseconds. It is a whole number of
    // seconds, so ms() loses nothing when it divides.
    static constexpr int64_t kWall0 = 1'714'564'987'000'000'000;
    std::chrono::steady_clock::time_point now() override {
        std::lock_guard lk(mu);
        return t;
    }
    // Derived from the same counter as now(), so both clocks move together: after advance(6s) this
    // is kWall0 + 6'000'000'000.
    int64_t wallNs() override {
        std::lock_guard lk(mu);
        return kWall0 +
               std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    }
    // Lets the whole timeout pass first and then polls, so an empty channel costs no real time. A
    // message that is already queued still moves the clock by the full d.
    std::optional<controlMsg> waitMsg(Chan<controlMsg>& ch, std::chrono::nanoseconds d) override {
        advance(d);
        return ch.tryRecv();
    }
    bool sleep(const Context& ctx, std::chrono::nanoseconds d) override {
        {
            // The lock ends with this block because advance() takes the same non-recursive mutex;
            // holding it across that call would deadlock. The cast truncates, so a sleep of 1500
            // ms is recorded as 1.
            std::lock_guard lk(mu);
            sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
        }
        advance(d);
        return !ctx.cancelled();
    }
    std::vector<int64_t> slept() {
        std::lock_guard lk(mu);
        return sleeps;
    }
    std::vector<int64_t> sleeps;  // seconds, in order
    void advance(std::chrono::nanoseconds d) {
        std::lock_guard lk(mu);
        t += d;
    }
};

// One stream per bitrate, in the order given. An empty list gives an info without streams, which
// getSubConfig() turns into an error.
zelvodanmu::StreamInfo streams(std::vector<int64_t> bitrates) {
    zelvodanmu::StreamInfo si;
    si.LiveID = "L1";
    si.StreamName = "S1";
    for (auto b : bitrates) si.StreamList.push_back({"https://x/" + std::to_string(b), b, "", ""});
    return si;
}

const streamer kAnn{42, "Ann", true, false, 0};

struct Capture : ::testing::Test {
    TmpDir dir;
    LiveInfoTable lives;
    Context mainCtx;
    FakeClock clock;

    std::mutex mu;
    std::deque<std::function<LiveResult()>> script;  // one entry per instance asked for
    int newLiveCalls = 0;
    std::deque<bool> resumeAnswers;  // waitResume answers; false once used up
    int waits = 0;
    // Marks and clears share one list so that a test can check their order against each other.
    std::vector<std::string> marks;
    std::vector<std::string> moved;
    std::vector<std::string> movedJsonl;  // the .jsonl text when the move was asked for
    std::vector<std::string> finished;
    std::vector<std::string> launched;

    // The log buffer is shared by the whole process; without the reset, a line from an earlier
    // test could satisfy logged() in this one.
    void SetUp() override { logBuffer().reset(); }

    // A source for the settings lookup, with the given stream bitrates.
    void settingsSource(std::vector<int64_t> bitrates = {1000, 8000}) {
        // A capture asks for its settings source before its first connection, so this entry has to
        // be queued first. The default bitrates give 1920, 1080 and 60.
        auto si = streams(std::move(bitrates));
        script.push_back([si] {
            return LiveResult(
                std::make_shared<FakeSource>(std::deque<FakeSource::Batch>{}, false, si));
        });
    }
    void source(std::shared_ptr<FakeSource> src, std::chrono::seconds lasts = 0s) {
        script.push_back([this, src, lasts] {
            // FakeSource does not touch the clock, so the connection's length passes here, while
            // the instance is being asked for. It counts only when the capture takes its start
            // time before it calls newLive.
            clock.advance(lasts);
            return LiveResult(std::shared_ptr<zelvodanmu::DanmuSource>(src));
        });
    }
    void failure(const std::string& text) {
        script.push_back([text] { return LiveResult(Error(text)); });
    }

    // The registry, the site and the resume window as the capture sees them.
    struct Env : LiveEnv {
        Capture& t;
        std::string liveID = "L1";  // the current live of uid 42
        explicit Env(Capture& c) : t(c) {}
        // Uid 42 is a full streamer, uid 7 has nothing but a name, and other uids are unknown.
        // These three cases give startDanmu() its three outcomes.
        std::pair<streamer, bool> getStreamer(int64_t uid) override {
            return uid == 42 ? std::make_pair(kAnn, true) : std::make_pair(streamer{}, false);
        }
        std::string longID(int64_t uid) override { return goSprintf("%s（%d）", "Ann", uid); }
        std::string getName(int64_t uid) override { return uid == 7 ? "Bob" : ""; }
        std::string getLiveID(int64_t uid) override { return uid == 42 ? liveID : ""; }
        std::string getTitle(int64_t) override { return "Night"; }
        std::string fileBase(const std::string& time, const std::string& name,
                             const std::string& title) override {
            return time + " " + name + " " + title;
        }
        bool waitResume(const streamer&, const Context& ctx) override {
            std::lock_guard lk(t.mu);
            ++t.waits;
            // Cancellation wins over a queued answer and leaves the queue as it is. An empty queue
            // means the live is over, which is how a scripted run comes to its end. The call has
            // been counted by then in either case.
            if (ctx.cancelled() || t.resumeAnswers.empty()) return false;
            bool b = t.resumeAnswers.front();
            t.resumeAnswers.pop_front();
            return b;
        }
        void markResumeWait(const std::string& id) override {
            std::lock_guard lk(t.mu);
            t.marks.push_back("mark " + id);
        }
        void clearResumeWait(const std::string& id) override {
            std::lock_guard lk(t.mu);
            t.marks.push_back("clear " + id);
        }
    } env{*this};

    // The lambdas keep this, so a capture built from them must not outlive the fixture.
    DanmuCaptureDeps deps() {
        DanmuCaptureDeps d;
        d.newLive = [this](int64_t uid) -> LiveResult {
            EXPECT_EQ(uid, 42);
            std::function<LiveResult()> next;
            {
                std::lock_guard lk(mu);
                ++newLiveCalls;
                // Asking past the end of the script gives an error, and the call is already
                // counted, so an unexpected extra connection shows up in newLiveCalls.
                if (script.empty()) return Error("no more instances");
                next = std::move(script.front());
                script.pop_front();
            }
            // Runs after the lock is released, so a script entry is free to use mu itself.
            return next();
        };
        d.transFilename = [this](const std::string& base) { return dir.str(base); };
        d.moveDanmuFiles = [this](const streamer& s, const std::string& ass) {
            EXPECT_EQ(s.UID, 42);
            std::lock_guard lk(mu);
            moved.push_back(ass);
            // Read during the call on purpose: text still sitting in a write buffer would be
            // missing here, so this shows whether the file was complete before the move.
            movedJsonl.push_back(slurp(nickJsonlFile(ass).second));
        };
        d.finishDanmuPart = [this](const std::string& id) {
            std::lock_guard lk(mu);
            finished.push_back(id);
        };
        // Keeps the name and drops the job, so startDanmu() can be tested without a capture
        // running behind it.
        d.go = [this](std::string name, std::function<void()>) {
            std::lock_guard lk(mu);
            launched.push_back(name);
        };
        d.retrySleep = [](std::chrono::milliseconds) {};
        d.clock = &clock;
        d.getTime = [] { return std::string("2024-05-01 20-03-07"); };
        return d;
    }

    std::string log() { return logBuffer().snapshot().str; }
    bool logged(const std::string& text) { return log().find(text) != std::string::npos; }
    // Must match the base name passed in run(): transFilename puts the directory in front and the
    // capture adds the extension.
    std::string ass() { return dir.str("2024-05-01 20-03-07 Ann Night.ass"); }
    // initDanmu() returns when the capture is over, so a source that holds its connection needs
    // run() on another thread.
    void run(DanmuCapture& c) { c.initDanmu(kAnn, mainCtx, "L1", "2024-05-01 20-03-07 Ann Night"); }
    // Send time of a comment in milliseconds, counted from the start of the fake clock: ms(2000)
    // becomes "t":2 in the .jsonl.
    int64_t ms(int64_t afterStart) { return FakeClock::kWall0 / 1000000 + afterStart; }
};

TEST_F(Capture, SubConfigTable) {
    // The top bitrate alone does not decide the size: {3000} gives 960x540, but {1000, 3000} gives
    // 1280x720. A lone bitrate of 0 gives the upright 720x1280.
    struct Case {
        std::vector<int64_t> bitrates;
        zelvodanmu::SubConfig want;
    } cases[] = {
        {{1000, 8000}, {"", 1920, 1080, 60, 0}}, {{1000, 3000}, {"", 1280, 720, 40, 0}},
        {{3000}, {"", 960, 540, 30, 0}},         {{500, 1500}, {"", 960, 540, 30, 0}},
        {{0}, {"", 720, 1280, 60, 0}},
    };
    DanmuCapture c(lives, env, mainCtx, deps());
    for (const auto& k : cases) {
        settingsSource(k.bitrates);
        auto got = c.getSubConfig(kAnn);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, k.want) << k.bitrates.back();
    }
    settingsSource({});
    auto empty = c.getSubConfig(kAnn);
    ASSERT_FALSE(empty);
    // rfind with position 0 can match at the start and nowhere else, so this is a prefix test.
    EXPECT_EQ(empty.error().message().rfind("getSubConfig() error: ", 0), 0u);

    // The table above made calls of its own, so the count starts again. Three failures are queued
    // exactly: a fourth try would raise the count to 4 and end with "no more instances".
    newLiveCalls = 0;
    for (int i = 0; i < 3; ++i) failure("NewZelvoLive() error: 初始化失败：down");
    auto failed = c.getSubConfig(kAnn);
    ASSERT_FALSE(failed);
    EXPECT_EQ(newLiveCalls, 3);
    EXPECT_EQ(failed.error().message(),
              "getSubConfig() error: 运行三次都出现错误：NewZelvoLive() error: 初始化失败：down");
}

TEST_F(Capture, WritesReconnectsIntoTheSameFilesAndFinishesOnce) {
    settingsSource();
    source(std::make_shared<FakeSource>(
        std::deque<FakeSource::Batch>{{comment(ms(2000), 1, "u1", "first"), zelvodanmu::Like{}}},
        false, streams({8000})));
    // Sent 40000 ms after the capture began, so the second connection has to be timed from the
    // first start to give t 40 here and 0:00:40.00 in the .ass.
    source(std::make_shared<FakeSource>(
        std::deque<FakeSource::Batch>{{comment(ms(40000), 2, "u2", "after the drop")}}));
    // One answer allows one reconnect. The second drop finds the queue empty and ends the capture,
    // which makes three instances: settings, first connection, reconnect.
    resumeAnswers = {true};
    DanmuCapture c(lives, env, mainCtx, deps());
    run(c);

    EXPECT_EQ(newLiveCalls, 3);
    ASSERT_EQ(finished, std::vector<std::string>{"L1"});
    ASSERT_EQ(moved, std::vector<std::string>{ass()});
    // Closed before the move: both comments, each line whole, times from the one start.
    auto lines = movedJsonl[0];
    EXPECT_NE(lines.find("\"startTime\":" + std::to_string(FakeClock::kWall0)), std::string::npos);
    EXPECT_NE(lines.find("{\"t\":2,\"uid\":1,"), std::string::npos) << lines;
    EXPECT_NE(lines.find("{\"t\":40,\"uid\":2,"), std::string::npos) << lines;
    EXPECT_EQ(lines.back(), '\n');
    std::string assText = slurp(ass());
    EXPECT_NE(assText.find("Title: 2024-05-01 20-03-07 Ann Night\n"), std::string::npos);
    EXPECT_NE(assText.find("PlayResX: 1920\nPlayResY: 1080\n"), std::string::npos);
    EXPECT_NE(assText.find("Dialogue: 0,0:00:40.00,0:00:50.00,Danmu,u2(2)"), std::string::npos);

    auto [rec, ok] = lives.get("L1");
    ASSERT_TRUE(ok);
    EXPECT_EQ(rec.uid, 42);
    EXPECT_TRUE(rec.isDanmu);  // part finishing clears it
    EXPECT_TRUE(rec.danmuStarted);
    EXPECT_EQ(rec.assFile, ass());
    EXPECT_EQ(rec.cfg, (zelvodanmu::SubConfig{"2024-05-01 20-03-07 Ann Night", 1920, 1080, 60,
                                              FakeClock::kWall0}));
    // Each of the two drops has its own mark and clear, including the last one, where the answer
    // was no.
    EXPECT_EQ(marks, (std::vector<std::string>{"mark L1", "clear L1", "mark L1", "clear L1"}));

    EXPECT_TRUE(logged("开始录制Ann（42）的直播弹幕\n"));
    EXPECT_TRUE(logged("本次录制的 ass 文件保存在" + ass() + "\n"));
    EXPECT_TRUE(logged("如果想提前结束录制Ann（42）的直播弹幕，运行 stopdanmu 42\n"));
    EXPECT_TRUE(logged("[WARN] 因意外结束录制Ann（42）的直播弹幕，尝试重启录制\n"));
    EXPECT_TRUE(logged("Ann（42）的直播弹幕录制已经结束\n"));
}

TEST_F(Capture, QuickFailuresBackOffWhileTheLiveGoesOn) {
    settingsSource();
    source(std::make_shared<FakeSource>());
    for (int i = 1; i <= 8; ++i) {
        if (i == 3)
            source(std::make_shared<FakeSource>(), 1s);  // dropped within 5 s: still counts
        else
            failure("NewZelvoLive() error: 初始化失败：down");
    }
    // The first drop uses one answer, and failed reconnects 1 to 7 use the others. The eighth
    // failure finds the queue empty, which makes nine waits.
    resumeAnswers = std::deque<bool>(8, true);  // then the live is over
    DanmuCapture c(lives, env, mainCtx, deps());
    run(c);
    EXPECT_EQ(newLiveCalls, 10);
    EXPECT_EQ(waits, 9);
    // the first reconnect at once, then 1 s doubling up to a minute
    EXPECT_EQ(clock.slept(), (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 60, 60}));
    EXPECT_TRUE(
        logged("[ERROR] 重连Ann（42）的直播弹幕失败：NewZelvoLive() error: 初始化失败：down\n"));
    auto text = log();
    const std::string warn = "[WARN] 重连Ann（42）的直播弹幕连续失败 3 次，结束本场弹幕录制\n";
    ASSERT_NE(text.find(warn), std::string::npos);
    EXPECT_EQ(text.find(warn), text.rfind(warn));  // once, when the waits grow
    EXPECT_EQ(finished.size(), 1u);
    EXPECT_EQ(moved.size(), 1u);
}

TEST_F(Capture, AConnectionThatHeldResetsTheCount) {
    settingsSource();
    source(std::make_shared<FakeSource>());
    failure("e1");
    failure("e2");
    // 6 s is beyond the 5 s limit, so the two failures before it are forgotten. e3 counts as a
    // first failure and sleeps 1 s instead of 4, and the count stays below the 3 that would log
    // the warning.
    source(std::make_shared<FakeSource>(), 6s);
    failure("e3");
    resumeAnswers = std::deque<bool>(4, true);
    DanmuCapture c(lives, env, mainCtx, deps());
    run(c);
    EXPECT_EQ(newLiveCalls, 6);
    // after the connection that held, the next reconnect is at once again
    EXPECT_EQ(clock.slept(), (std::vector<int64_t>{1, 2, 1}));
    EXPECT_FALSE(logged("连续失败"));
    EXPECT_EQ(finished.size(), 1u);
}

TEST_F(Capture, ANewLiveOfTheStreamerEndsTheCaptureOfTheOldOne) {
    settingsSource();
    source(std::make_shared<FakeSource>());
    source(std::make_shared<FakeSource>());
    resumeAnswers = {true, true};
    // The capture runs for L1 while the streamer is already on L2. The queued answers and the
    // second source would allow a reconnect, so stopping after one connection shows that the live
    // id decides.
    env.liveID = "L2";
    DanmuCapture c(lives, env, mainCtx, deps());
    run(c);
    EXPECT_EQ(newLiveCalls, 2);  // settings and the first connection only
    EXPECT_EQ(finished, std::vector<std::string>{"L1"});
    EXPECT_TRUE(logged("Ann（42）的直播弹幕录制已经结束\n"));
}

TEST_F(Capture, FirstInstanceFailsThroughTheRecoveryStep) {
    settingsSource();
    failure("NewZelvoLive() error: 初始化失败：gone");
    DanmuCapture c(lives, env, mainCtx, deps());
    run(c);
    EXPECT_TRUE(
        logged("[ERROR] Recovering from panic in getDanmu(), the error is: NewZelvoLive() "
               "error: 初始化失败：gone\n"));
    EXPECT_TRUE(
        logged("[ERROR] 录制Ann（42）的直播弹幕发生错误，如要重启录制，请运行 startdanmu 42\n"));
    // The settings were found, so the capture had begun and must report its end even though it
    // never connected. When the settings fail, as in NoSettingsNoCapture, nothing is reported.
    EXPECT_EQ(finished, std::vector<std::string>{"L1"});
    EXPECT_TRUE(moved.empty());  // no file was made
    EXPECT_FALSE(std::filesystem::exists(ass()));
}

TEST_F(Capture, ExistingFilesAreNeitherReplacedNorMoved) {
    settingsSource();
    source(std::make_shared<FakeSource>());
    spit(ass(), "an earlier capture");
    DanmuCapture c(lives, env, mainCtx, deps());
    run(c);
    EXPECT_TRUE(logged("Recovering from panic in getDanmu(), the error is: open " + ass() + ": "));
    EXPECT_EQ(slurp(ass()), "an earlier capture");
    // The file at this path belongs to an earlier capture, so moving it would carry off data this
    // run did not write. The end is still reported once.
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(finished.size(), 1u);
}

TEST_F(Capture, NoSettingsNoCapture) {
    for (int i = 0; i < 3; ++i) failure("down");
    DanmuCapture c(lives, env, mainCtx, deps());
    run(c);
    EXPECT_TRUE(logged("[ERROR] getSubConfig() error: 运行三次都出现错误：down\n"));
    EXPECT_TRUE(logged(
        "[ERROR] "
        "无法获取Ann（42）的直播源，退出录制直播弹幕，请确定主播正在直播，如要重启录制直播弹幕，"
        "请运行 startdanmu 42\n"));
    // The failure comes before a record for L1 exists, so there is nothing to finish and no
    // leftover isDanmu to block a later start.
    EXPECT_TRUE(finished.empty());
    EXPECT_FALSE(lives.get("L1").second);
}

TEST_F(Capture, AlreadyCapturingStartsNothing) {
    // The record in the shared table is what makes a live count as busy; no capture is running
    // here. Both initDanmu() and startDanmu() respect it.
    lives.update("L1", [](liveInfo& r) { r.isDanmu = true; });
    DanmuCapture c(lives, env, mainCtx, deps());
    run(c);
    EXPECT_EQ(newLiveCalls, 0);
    EXPECT_TRUE(finished.empty());
    EXPECT_TRUE(
        logged("[WARN] 已经在录制Ann（42）的直播弹幕，如要重启录制，请先运行 stopdanmu 42\n"));
    EXPECT_FALSE(c.startDanmu(42));
    EXPECT_TRUE(launched.empty());
}

TEST_F(Capture, StartDanmuChecks) {
    DanmuCapture c(lives, env, mainCtx, deps());
    EXPECT_FALSE(c.startDanmu(5));
    EXPECT_TRUE(logged("[WARN] 不存在 uid 为5的用户\n"));
    EXPECT_FALSE(c.startDanmu(7));  // known name, not live
    EXPECT_TRUE(logged("[ERROR] Bob（7）不在直播，取消录制直播弹幕\n"));
    EXPECT_TRUE(c.startDanmu(42));
    EXPECT_EQ(launched, std::vector<std::string>{"Ann（42）的弹幕录制"});
}

TEST_F(Capture, StopEndsARunningCaptureWithItsFilesMoved) {
    DanmuCapture c(lives, env, mainCtx, deps());
    // With nothing to stop, the call logs a warning and still returns true.
    EXPECT_TRUE(c.stopDanmu(42));
    EXPECT_TRUE(logged("[WARN] 没有在录制 uid 为42的主播的直播弹幕\n"));

    settingsSource();
    auto held = std::make_shared<FakeSource>(
        std::deque<FakeSource::Batch>{{comment(ms(1000), 1, "u", "before the stop")}}, true);
    std::promise<void> started;
    // onHold fires once the scripted batch has been taken. A promise can be set a single time,
    // which fits because FakeSource moves the callback out before calling it.
    held->onHold = [&started] { started.set_value(); };
    source(held);
    resumeAnswers = {true, true};  // a stopped capture must not reconnect
    std::thread t([&] { run(c); });
    // Without this wait the stop could arrive before the capture has registered itself. Up to the
    // join the checks are EXPECT: an ASSERT that returned early would destroy a joinable thread
    // and terminate the program.
    started.get_future().wait();
    EXPECT_TRUE(c.isDanmu("L1"));
    EXPECT_TRUE(c.stopDanmu(42));
    t.join();
    EXPECT_TRUE(logged("开始停止录制Ann（42）的liveID为L1直播弹幕\n"));
    EXPECT_TRUE(lives.get("L1").first.danmuStopped);
    // Settings and one connection. With answers of true still queued, an attempt to reconnect
    // would make this 3.
    EXPECT_EQ(newLiveCalls, 2);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_NE(movedJsonl[0].find("before the stop"), std::string::npos);
    EXPECT_EQ(finished.size(), 1u);
}

TEST_F(Capture, ShutdownEndsTheCapture) {
    settingsSource();
    auto held = std::make_shared<FakeSource>(std::deque<FakeSource::Batch>{}, true);
    std::promise<void> started;
    held->onHold = [&started] { started.set_value(); };
    source(held);
    DanmuCapture c(lives, env, mainCtx, deps());
    std::thread t([&] { run(c); });
    started.get_future().wait();
    // Cancelling the main context ends the held connection and leads to the same move and finish
    // as a stop. The record tells the two apart: danmuStopped stays false here.
    mainCtx.cancel();
    t.join();
    EXPECT_EQ(moved.size(), 1u);
    EXPECT_EQ(finished.size(), 1u);
    EXPECT_FALSE(lives.get("L1").first.danmuStopped);
}

}  // namespace
}  // namespace zl
