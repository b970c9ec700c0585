#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "core/log.h"
#include "registry/registry.h"
#include "tmpdir.h"

using namespace zl;

namespace {

struct FakeCapture : CaptureControl {
    std::mutex mu;
    std::vector<std::string> calls;
    std::function<void(int64_t)> onStopRecord;
    void add(std::string c) {
        std::lock_guard lk(mu);
        calls.push_back(std::move(c));
    }
    void startDanmu(int64_t uid) override { add("startDanmu " + std::to_string(uid)); }
    void stopDanmu(int64_t uid) override { add("stopDanmu " + std::to_string(uid)); }
    void startRecord(int64_t uid) override { add("startRecord " + std::to_string(uid)); }
    void stopRecord(int64_t uid) override {
        add("stopRecord " + std::to_string(uid));
        if (onStopRecord) onStopRecord(uid);
    }
};

struct Fixture : ::testing::Test {
    TmpDir dir;
    Settings settings{dir.str(), dir.str(), dir.str()};
    LiveInfoTable lives;
    MainChan mainCh{20};
    std::map<int64_t, std::string> siteNames{{1, "甲"}, {2, "乙"}, {3, "丙"}};
    std::function<void(int64_t)> onSiteAsked;  // runs inside the site's name lookup
    Registry reg{settings, lives, mainCh,
                 [this](int64_t uid) {
                     if (onSiteAsked) onSiteAsked(uid);
                     auto it = siteNames.find(uid);
                     return it == siteNames.end() ? std::string() : it->second;
                 },
                 [](int64_t uid) { return uid == 99 ? std::string("缓存名") : std::string(); }};
    FakeCapture cap;
    std::vector<std::chrono::milliseconds> sleeps;

    void SetUp() override {
        reg.setCapture(&cap);
        reg.setSleeper([this](std::chrono::milliseconds d) { sleeps.push_back(d); });
        logBuffer().reset();
    }
    std::string log() { return logBuffer().snapshot().str; }
    configData onDisk() {
        configData c;
        decodeConfig(slurp(settings.configFileLocation()), c);
        return c;
    }
    void writeFile(const std::string& text) { spit(settings.configFileLocation(), text); }
};

}  // namespace

TEST_F(Fixture, BuildKeepsKnownNamesAndLaterDuplicateWins) {
    settings.lock()->uids = {{1, true, true, 0}, {5, false, false, 0}, {1, false, true, 300}};
    reg.buildStreamers(settings.lock());
    auto [s1, ok1] = reg.getStreamer(1);
    ASSERT_TRUE(ok1);
    EXPECT_EQ(s1, (streamer{1, "甲", false, true, 300}));
    EXPECT_EQ(reg.getStreamer(5).first.Name, "uid5");
    siteNames[1] = "改名";
    reg.buildStreamers(settings.lock());
    EXPECT_EQ(reg.getStreamer(1).first.Name, "甲");
}

TEST_F(Fixture, AddUnknownUidChangesNothing) {
    EXPECT_FALSE(reg.addUID(42));
    EXPECT_NE(log().find("[WARN] 不存在 uid 为42的用户"), std::string::npos);
    EXPECT_TRUE(settings.snapshot().uids.empty());
    EXPECT_FALSE(std::filesystem::exists(settings.configFileLocation()));
    EXPECT_TRUE(cap.calls.empty());
    EXPECT_FALSE(reg.addUID(0));
    EXPECT_NE(log().find("[WARN] uid 必须大于 0"), std::string::npos);
}

TEST_F(Fixture, AddRecordForNewUidUsesDefaultBitrate) {
    settings.lock()->defaultBitrate = 2500;
    ASSERT_TRUE(reg.setRecordFlag(2, true));
    EXPECT_EQ(onDisk().uids, (uidList{{2, false, true, 2500}}));
    EXPECT_EQ(reg.getStreamer(2).first, (streamer{2, "乙", false, true, 2500}));
    // a new streamer gets a cycle of its own, which starts what its flags ask for
    EXPECT_TRUE(cap.calls.empty());
    auto msg = mainCh.tryRecv();
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->c, control::startCycle);
    EXPECT_EQ(msg->s.UID, 2);
    // started as every cycle of a settings change: with modify set
    EXPECT_TRUE(reg.queues().attach(2, std::make_shared<Chan<controlMsg>>(20)));
    // a known streamer's flags start and stop at once
    EXPECT_TRUE(reg.setRecordFlag(2, false));
    EXPECT_EQ(cap.calls, (std::vector<std::string>{"stopDanmu 2", "stopRecord 2"}));
    EXPECT_FALSE(mainCh.tryRecv());
}

TEST_F(Fixture, RemoveSavesStopsAndReports) {
    settings.lock()->uids = {{1, true, true, 0}, {2, true, true, 0}};
    reg.buildStreamers(settings.lock());
    ASSERT_TRUE(reg.removeUID(1));
    EXPECT_EQ(onDisk().uids, (uidList{{2, true, true, 0}}));
    EXPECT_EQ(cap.calls, (std::vector<std::string>{"stopDanmu 1", "stopRecord 1"}));
    EXPECT_NE(log().find("成功将甲（1）移出录制列表"), std::string::npos);
    EXPECT_TRUE(reg.removeUID(7));
    EXPECT_NE(log().find("[WARN] 录制列表里没有 uid 为7的主播"), std::string::npos);
}

TEST_F(Fixture, ControlStreamer) {
    settings.lock()->uids = {{1, true, true, 0}, {3, false, false, 0}};
    reg.buildStreamers(settings.lock());
    struct Case {
        int64_t uid;
        std::string target, action, err;
    } errors[] = {
        {0, "all", "stop", "uid 必须大于 0"},
        {1, "all", "pause", "未知的操作：pause"},
        {8, "all", "stop", "录制列表里没有 uid 为8的主播"},
    };
    for (const auto& c : errors) {
        auto err = reg.controlStreamer(c.uid, c.target, c.action);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message(), c.err);
    }
    EXPECT_FALSE(reg.controlStreamer(1, "danmu", "stop"));
    EXPECT_EQ(onDisk().uids[0], (uidSetting{1, false, true, 0}));

    cap.calls.clear();
    auto none = reg.controlStreamer(3, "all", "restart");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->message(), "uid 为3的主播没有开启任何录制，跳过重新开始");
    EXPECT_NE(log().find("[WARN] uid 为3的主播没有开启任何录制，跳过重新开始"), std::string::npos);
    EXPECT_TRUE(cap.calls.empty());

    // restart of a flag that is off switches it on, after the stop, a pause and a reset;
    // every flag that ends up on is restarted, the untouched record flag too
    lives.update("L1", [](liveInfo& r) {
        r.uid = 1;
        r.danmuStarted = r.danmuDone = true;
        r.recordStarted = r.recordDone = true;
        r.mergeStarted = true;
    });
    EXPECT_FALSE(reg.controlStreamer(1, "danmu", "restart"));
    EXPECT_EQ(cap.calls, (std::vector<std::string>{"stopDanmu 1", "stopRecord 1", "startDanmu 1",
                                                   "startRecord 1"}));
    EXPECT_EQ(sleeps.back(), std::chrono::seconds(2));
    auto rec = lives.get("L1").first;
    EXPECT_FALSE(rec.danmuDone);
    EXPECT_FALSE(rec.recordDone);
    // a started flag left behind would keep the live "alive" for the cycle
    EXPECT_FALSE(rec.danmuStarted);
    EXPECT_FALSE(rec.recordStarted);
    EXPECT_FALSE(rec.mergeStarted);
    EXPECT_EQ(onDisk().uids[0], (uidSetting{1, true, true, 0}));
}

TEST_F(Fixture, StopOfTheWholeStreamerIsUndoneByItsRestart) {
    settings.lock()->uids = {{1, false, true, 0}, {2, true, true, 0}};
    reg.buildStreamers(settings.lock());
    // a second stop keeps what the first one switched off
    ASSERT_FALSE(reg.controlStreamer(1, "all", "stop"));
    ASSERT_FALSE(reg.controlStreamer(1, "all", "stop"));
    EXPECT_EQ(onDisk().uids[0], (uidSetting{1, false, false, 0}));
    // a reload of the saved file keeps the memory
    reg.loadNewConfig();
    cap.calls.clear();
    ASSERT_FALSE(reg.controlStreamer(1, "all", "restart"));
    EXPECT_EQ(onDisk().uids[0], (uidSetting{1, false, true, 0}));
    EXPECT_EQ(cap.calls,
              (std::vector<std::string>{"stopRecord 1", "stopDanmu 1", "startRecord 1"}));
    // done once: the memory went with the restart
    ASSERT_FALSE(reg.controlStreamer(1, "record", "stop"));
    EXPECT_TRUE(reg.controlStreamer(1, "all", "restart"));

    // a stop of one kind is not remembered; a flag switched on by hand forgets the stop
    ASSERT_FALSE(reg.controlStreamer(2, "danmu", "stop"));
    ASSERT_FALSE(reg.controlStreamer(2, "all", "stop"));
    ASSERT_TRUE(reg.setStreamerFlags(2, true, false));
    ASSERT_FALSE(reg.controlStreamer(2, "all", "restart"));
    EXPECT_EQ(onDisk().uids[1], (uidSetting{2, true, false, 0}));
}

TEST_F(Fixture, BitrateChangeRestartsARunningRecording) {
    settings.lock()->uids = {{1, true, true, 0}};
    reg.buildStreamers(settings.lock());
    EXPECT_TRUE(reg.setBitrate(1, 800));
    EXPECT_TRUE(cap.calls.empty());
    EXPECT_EQ(onDisk().uids[0].bitrate, 800);

    lives.update("L1", [](liveInfo& r) {
        r.uid = 1;
        r.isRecording = true;
    });
    // the recording ends a little after it is told to stop
    cap.onStopRecord = [this](int64_t) {
        std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            lives.update("L1", [](liveInfo& r) { r.isRecording = false; });
        }).detach();
    };
    reg.setSleeper([](std::chrono::milliseconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    EXPECT_TRUE(reg.setBitrate(1, 1200));
    EXPECT_EQ(cap.calls, (std::vector<std::string>{"stopRecord 1", "startRecord 1"}));
    EXPECT_NE(log().find("已将 uid 1 的录播码率上限改为 1200 Kbps 并重启录制"), std::string::npos);
    EXPECT_EQ(reg.getStreamer(1).first.Bitrate, 1200);
    EXPECT_FALSE(reg.setBitrate(1, -1));
    EXPECT_FALSE(reg.setBitrate(6, 10));
    EXPECT_NE(log().find("[WARN] 录制列表里没有 uid 为6的主播"), std::string::npos);
}

TEST_F(Fixture, CycleQueues) {
    streamer s{1, "甲", true, true, 0};
    reg.stopStreamerCycle(s);
    EXPECT_NE(log().find("[ERROR] sInfoMap没有甲（1）的key"), std::string::npos);
    reg.startStreamerCycle(s);
    auto msg = mainCh.tryRecv();
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->c, control::startCycle);
    EXPECT_EQ(msg->s, s);
    // the cycle that starts finds modify set and clears it
    auto ch = std::make_shared<Chan<controlMsg>>(20);
    EXPECT_TRUE(reg.queues().attach(1, ch));
    EXPECT_FALSE(reg.queues().attach(1, ch));
    // a second start while the cycle runs would leave the first beyond any stop
    reg.startStreamerCycle(s);
    EXPECT_NE(log().find("[ERROR] sInfoMap不应该有甲（1）的key"), std::string::npos);
    EXPECT_FALSE(mainCh.tryRecv());
    reg.stopStreamerCycle(s);
    auto stop = ch->tryRecv();
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->c, control::stopCycle);
    EXPECT_TRUE(reg.queues().remove(1, ch));
    EXPECT_FALSE(reg.queues().has(1));
}

// Removed and added back before the old cycle has read its stop: the new start takes the entry
// over, whichever way the streamer comes back.
TEST_F(Fixture, AddedBackBeforeTheOldCycleEndedIsWatched) {
    struct Case {
        const char* how;
        std::function<void()> addBack;
    } cases[] = {
        {"reload",
         [this] {
             reg.startStreamerCycle(streamer{2, "乙", true, true, 0});
         }},
        {"console", [this] { reg.setRecordFlag(2, true); }},
    };
    for (const auto& c : cases) {
        settings.lock()->uids.clear();
        reg.buildStreamers(settings.lock());
        logBuffer().reset();
        auto old = std::make_shared<Chan<controlMsg>>(20);
        reg.queues().attach(2, old);
        reg.stopStreamerCycle(streamer{2, "乙", true, true, 0});
        c.addBack();
        EXPECT_EQ(log().find("sInfoMap"), std::string::npos) << c.how << ": " << log();
        auto start = mainCh.tryRecv();
        ASSERT_TRUE(start) << c.how;
        EXPECT_EQ(start->c, control::startCycle);
        EXPECT_EQ(start->s.UID, 2);

        auto fresh = std::make_shared<Chan<controlMsg>>(20);
        EXPECT_TRUE(reg.queues().attach(2, fresh)) << c.how;
        EXPECT_FALSE(fresh->tryRecv()) << c.how;
        // the old cycle ends on its stop without taking the new cycle's entry along
        EXPECT_EQ(old->tryRecv()->c, control::stopCycle);
        EXPECT_TRUE(reg.queues().remove(2, old));
        EXPECT_TRUE(reg.queues().has(2));
        // so the new cycle can still be stopped
        reg.stopStreamerCycle(streamer{2, "乙", true, true, 0});
        auto stop = fresh->tryRecv();
        ASSERT_TRUE(stop) << c.how;
        EXPECT_EQ(stop->c, control::stopCycle);
        EXPECT_TRUE(reg.queues().remove(2, fresh));
        EXPECT_FALSE(reg.queues().has(2));
        EXPECT_FALSE(mainCh.tryRecv());
    }
}

// Starts and stops that meet a cycle still on its way through the main queue.
TEST_F(Fixture, StartAndStopBeforeTheCycleRuns) {
    streamer s{1, "甲", true, true, 0};
    // stopped before it ran: it ends on its first look at its queue
    reg.startStreamerCycle(s);
    reg.stopStreamerCycle(s);
    ASSERT_TRUE(mainCh.tryRecv());
    auto ch = std::make_shared<Chan<controlMsg>>(20);
    reg.queues().attach(1, ch);
    ASSERT_TRUE(ch->tryRecv());
    EXPECT_TRUE(reg.queues().remove(1, ch));

    // stopped and started again before it ran: the one start serves, and nothing stops it
    reg.startStreamerCycle(s);
    reg.stopStreamerCycle(s);
    reg.startStreamerCycle(s);
    ASSERT_TRUE(mainCh.tryRecv());
    EXPECT_FALSE(mainCh.tryRecv());
    EXPECT_TRUE(reg.queues().attach(1, ch));
    EXPECT_FALSE(ch->tryRecv());
    EXPECT_EQ(log().find("sInfoMap"), std::string::npos) << log();

    // a failed cycle hands its entry to the fresh one, not when a newer cycle has it already
    EXPECT_TRUE(reg.queues().detach(1, ch));
    reg.stopStreamerCycle(s);  // meanwhile: waits for the fresh cycle
    auto fresh = std::make_shared<Chan<controlMsg>>(20);
    reg.queues().attach(1, fresh);
    EXPECT_EQ(fresh->tryRecv()->c, control::stopCycle);
    reg.startStreamerCycle(s);  // taken over
    EXPECT_FALSE(reg.queues().detach(1, fresh));
}

TEST_F(Fixture, ReloadStartsStopsAndChanges) {
    settings.lock()->uids = {{1, true, true, 0}, {2, true, false, 0}};
    reg.buildStreamers(settings.lock());
    auto ch = std::make_shared<Chan<controlMsg>>(20);
    reg.queues().attach(1, ch);
    writeFile(R"({"uids": [{"uid": 2, "danmu": true, "record": true}, {"uid": 3}],
                 "authToken": "kept"})");
    reg.loadNewConfig();
    auto l = log();
    EXPECT_NE(l.find("新增丙（3）的录制设置"), std::string::npos);
    EXPECT_NE(l.find("甲（1）的录制设置被删除"), std::string::npos);
    auto start = mainCh.tryRecv();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->s.UID, 3);
    EXPECT_EQ(ch->tryRecv()->c, control::stopCycle);
    EXPECT_EQ(cap.calls, (std::vector<std::string>{"stopDanmu 1", "stopRecord 1", "startDanmu 2",
                                                   "startRecord 2"}));
    EXPECT_FALSE(reg.getStreamer(1).second);
    EXPECT_EQ(settings.currentAuthToken(), "kept");
}

TEST_F(Fixture, ReloadThatIsRejectedLeavesEverythingRunning) {
    settings.lock()->uids = {{1, true, true, 0}};
    settings.lock()->authToken = "tok";
    reg.buildStreamers(settings.lock());
    struct Case {
        const char* text;
        const char* line;
    } cases[] = {
        {R"({"uids": [2], "webPort": "x"})", "webPort"},
        {R"({"uids": [2], "webPort": 80})",
         "[ERROR] config.json里的 webPort 必须为 0（不启动 web UI）或者大于 1023 且少于 65536"},
        {R"({"uids": [2)", "[ERROR] 设置文件config.json的内容不符合 json 格式，请检查其内容"},
        {R"({"uids": [{"uid": 2, "bitrate": -1}], "recordSubdir": "新的", "recordFormat": "avi"})",
         "[ERROR] config.json里的uid 2的bitrate不能小于 0"},
    };
    for (const auto& c : cases) {
        logBuffer().reset();
        writeFile(c.text);
        reg.loadNewConfig();
        EXPECT_NE(log().find(c.line), std::string::npos) << log();
        EXPECT_TRUE(reg.getStreamer(1).second);
        EXPECT_FALSE(reg.getStreamer(2).second);
        EXPECT_EQ(settings.snapshot().webPort, 51880);
        EXPECT_TRUE(cap.calls.empty());
        // nothing of the rejected edit took effect
        EXPECT_FALSE(std::filesystem::exists(dir.str("新的")));
        EXPECT_EQ(log().find("不支持的录播格式"), std::string::npos);
        // a save meanwhile keeps the user's text
        settings.saveConfig();
        EXPECT_EQ(slurp(settings.configFileLocation()), c.text);
    }
    // once the file is fixed it applies, and values held only in memory are written
    writeFile(R"({"uids": [1]})");
    reg.loadNewConfig();
    EXPECT_EQ(onDisk().authToken, settings.currentAuthToken());
    EXPECT_EQ(onDisk().uids, (uidList{{1, true, true, 0}}));
    EXPECT_FALSE(settings.fileRejected());
    // the lock was released on every path (another task can take it)
    std::thread([this] { settings.lock()->webPort = 0; }).join();
}

TEST_F(Fixture, EmptiedOrRemovedTokenIsRegenerated) {
    for (const char* text :
         {R"({"authToken": ""})", R"({"webPort": 0})", R"({"authToken": "\u3000"})"}) {
        settings.lock()->authToken = "old";
        writeFile(text);
        reg.loadNewConfig();
        auto tok = settings.currentAuthToken();
        EXPECT_EQ(tok.size(), 24u) << text;
        EXPECT_EQ(onDisk().authToken, tok) << text;
    }
}

TEST_F(Fixture, LongIDFallsBackToCacheThenNumber) {
    settings.lock()->uids = {{1, true, true, 0}};
    reg.buildStreamers(settings.lock());
    EXPECT_EQ(reg.longID(1), "甲（1）");
    EXPECT_EQ(reg.longID(99), "缓存名（99）");
    EXPECT_EQ(reg.longID(12345), "12345");
}

TEST_F(Fixture, SlowSiteDoesNotHoldTheRegistryWhileAddingAStreamer) {
    ASSERT_TRUE(reg.setStreamerFlags(1, true, false));
    std::latch asked(1), answer(1);
    onSiteAsked = [&](int64_t uid) {
        if (uid != 2) return;
        asked.count_down();
        answer.wait();  // the site is slow until the registry has been read
    };
    std::thread adder([&] { EXPECT_TRUE(reg.setStreamerFlags(2, true, true)); });
    asked.wait();
    // a reader of the registry is not stalled behind the slow lookup
    auto [s, found] = reg.getStreamer(1);
    EXPECT_TRUE(found);
    EXPECT_EQ(s.Name, "甲");
    answer.count_down();
    adder.join();
    onSiteAsked = {};
    auto [added, ok] = reg.getStreamer(2);
    ASSERT_TRUE(ok);
    EXPECT_EQ(added.Name, "乙");
    EXPECT_TRUE(added.Danmu && added.Record);
}

TEST_F(Fixture, SlowSiteDoesNotHoldTheRegistryWhileAReloadAddsStreamers) {
    settings.lock()->uids = {{1, true, true, 0}};
    settings.lock()->authToken = "tok";
    reg.buildStreamers(settings.lock());
    std::latch asked(1), answer(1);
    int lookups = 0;
    onSiteAsked = [&](int64_t uid) {
        ++lookups;
        if (uid != 3) return;
        asked.count_down();
        answer.wait();
    };
    writeFile(R"({"uids": [1, 2, 3, 2], "authToken": "tok"})");
    std::thread reloader([&] { reg.loadNewConfig(); });
    asked.wait();
    EXPECT_EQ(reg.getStreamer(1).first.Name, "甲");  // not stalled behind the slow lookup
    EXPECT_FALSE(reg.getStreamer(2).second);         // nor half applied
    answer.count_down();
    reloader.join();
    onSiteAsked = {};
    EXPECT_EQ(lookups, 2);  // each new uid asked once, none again under the lock
    EXPECT_EQ(reg.getStreamer(2).first.Name, "乙");
    EXPECT_EQ(reg.getStreamer(3).first.Name, "丙");
    EXPECT_NE(log().find("新增丙（3）的录制设置"), std::string::npos);
}
