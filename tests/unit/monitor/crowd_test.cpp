// Two thousand streamers on one scheduler: they go live, drop out, resume within the window and
// end, interleaved, with passes on the pool; each must tell exactly the story it tells alone.
#include <gtest/gtest.h>

#include <latch>
#include <map>

#include "core/log.h"
#include "monitor/monitor.h"
#include "monitor_fakes.h"
#include "tmpdir.h"

using namespace zl;
using namespace monitor_fakes;

namespace {

constexpr int64_t kFirstUID = 100000;

// The cache and the page, per uid.
struct CrowdSite : LiveStatus {
    struct Room {
        bool listed = false, page = true;
        std::string liveID;
    };
    mutable std::mutex mu;
    std::map<int64_t, Room> rooms;
    std::function<void(int64_t)> onPage;  // runs inside the page check, on the pass's thread

    void set(int64_t uid, bool listed, bool page) {
        std::lock_guard lk(mu);
        Room& r = rooms[uid];
        r.listed = listed;
        r.page = page;
        r.liveID = "L" + std::to_string(uid);
    }
    bool isLiveOn(int64_t uid) const override {
        std::lock_guard lk(mu);
        auto it = rooms.find(uid);
        return it != rooms.end() && it->second.listed;
    }
    std::string cachedLiveID(int64_t uid) const override {
        std::lock_guard lk(mu);
        auto it = rooms.find(uid);
        return it != rooms.end() && it->second.listed ? it->second.liveID : "";
    }
    std::string getTitle(int64_t) override { return "今晚聊天"; }
    std::string getURL(int64_t uid) const override {
        return "https://live.zelvo.example/live/" + std::to_string(uid);
    }
    bool isLiveOnByPage(const streamer& s) override {
        if (onPage) onPage(s.UID);
        std::lock_guard lk(mu);
        auto it = rooms.find(s.UID);
        return it == rooms.end() || it->second.page;
    }
};

// What one streamer's cycle told, its uid written as '#'.
struct Story {
    std::vector<std::string> lines, starts, notes;
    bool operator==(const Story&) const = default;
};

std::string hideUID(std::string text, int64_t uid) {
    const std::string u = std::to_string(uid);
    for (size_t p = text.find(u); p != std::string::npos; p = text.find(u, p + 1))
        text.replace(p, u.size(), "#");
    return text;
}

// Each uid's script, by kind (uid % 3) and a phase offset (uid % 5) that interleaves them.
//   0: live, a 10-second drop-out that resumes, then a drop past the window ends it.
//   1: live, a drop past the window ends it, then the same live is listed again.
//   2: live, the cache misses it while the page still shows it, then it ends.
std::map<int64_t, std::vector<std::function<void(CrowdSite&)>>> scriptFor(int64_t uid) {
    const int64_t o = uid % 5;
    using Step = std::function<void(CrowdSite&)>;
    auto set = [uid](bool listed, bool page) -> Step {
        return [=](CrowdSite& site) { site.set(uid, listed, page); };
    };
    std::map<int64_t, std::vector<Step>> at;
    at[o + 1].push_back(set(true, true));
    switch (uid % 3) {
        case 0:
            at[o + 10].push_back(set(false, false));
            at[o + 20].push_back(set(true, false));
            at[o + 40].push_back(set(false, false));
            break;
        case 1:
            at[o + 10].push_back(set(false, false));
            at[o + 45].push_back(set(true, true));
            break;
        default:
            at[o + 10].push_back(set(false, true));
            at[o + 15].push_back(set(true, true));
            at[o + 30].push_back(set(false, false));
    }
    return at;
}

constexpr int64_t kStopAt = 75;

struct Crowd {
    TmpDir dir;
    Settings settings{dir.str(), dir.str(), dir.str()};
    LiveInfoTable lives;
    MainChan mainCh{20};
    Registry reg{settings, lives, mainCh, [](int64_t) { return std::string("主播"); },
                 [](int64_t) { return std::string(); }};
    CrowdSite site;
    Context mainCtx;
    FakeClock clock;
    FakeStarter starter;
    FakeNotifier notifier;
    Monitor mon{reg, lives, mainCh, site, mainCtx};

    Crowd() {
        mon.setClock(&clock);
        mon.setLauncher([](std::string, std::function<void()> fn) { fn(); });
        mon.setRecorder(&starter);
        mon.setDanmu(&starter);
        mon.setNotifier(&notifier);
        mon.setFFmpegFinder([] { return true; });
    }

    // Runs the uids' scripts together until every cycle has ended; the story of each.
    std::map<int64_t, Story> run(const std::vector<int64_t>& uids) {
        logBuffer().reset();
        std::map<int64_t, std::vector<std::function<void(CrowdSite&)>>> steps;
        for (int64_t uid : uids)
            for (auto& [sec, fns] : scriptFor(uid))
                for (auto& f : fns) steps[sec].push_back(std::move(f));
        for (int64_t uid : uids) mon.startCycle(streamer{uid, "主播", true, true, 0}, "");
        std::string text;
        for (;;) {
            mon.runDue();
            mon.waitPasses();
            // taken step by step: the buffer keeps only the last megabyte
            auto snap = logBuffer().snapshot();
            EXPECT_EQ(snap.total, int64_t(snap.str.size())) << "log lines were lost";
            text += snap.str;
            logBuffer().reset();
            if (mon.cycles() == 0) break;
            clock.advance(1s);
            int64_t sec = clock.seconds();
            for (auto& f : steps[sec]) f(site);
            if (sec == kStopAt)
                for (int64_t uid : uids)
                    reg.stopStreamerCycle(streamer{uid, "主播", true, true, 0});
            if (sec > kStopAt + 10) {
                ADD_FAILURE() << "cycles did not end";
                break;
            }
        }
        std::map<int64_t, Story> out;
        for (int64_t uid : uids) out[uid];
        std::map<std::string, int64_t> byLabel, byURL;
        for (int64_t uid : uids) {
            byLabel["（" + std::to_string(uid) + "）"] = uid;
            byURL["/live/" + std::to_string(uid)] = uid;
        }
        size_t from = 0;
        while (from < text.size()) {
            size_t end = text.find('\n', from);
            std::string line = text.substr(from + 20, end - from - 20);  // no timestamp
            from = end + 1;
            int64_t uid = 0;
            if (size_t a = line.find("（"); a != std::string::npos) {
                size_t b = line.find("）", a);
                if (auto it = byLabel.find(line.substr(a, b + 3 - a)); it != byLabel.end())
                    uid = it->second;
            } else if (size_t p = line.rfind("/live/"); p != std::string::npos) {
                if (auto it = byURL.find(line.substr(p)); it != byURL.end()) uid = it->second;
            }
            EXPECT_NE(uid, 0) << "a line of nobody: " << line;
            if (uid) out[uid].lines.push_back(hideUID(line, uid));
        }
        for (const auto& call : starter.calls) {  // "record <uid> <liveID> <file>"
            size_t a = call.find(' '), b = call.find(' ', a + 1), c = call.find(' ', b + 1);
            int64_t uid = std::stoll(call.substr(a + 1, b - a - 1));
            out[uid].starts.push_back(hideUID(call.substr(0, c), uid));
        }
        for (auto& [uid, st] : out)
            std::sort(st.starts.begin(), st.starts.end());  // tasks of their own
        for (const auto& n : notifier.sent) {
            int64_t uid = std::stoll(n[1]);
            std::string joined;
            for (const auto& f : n) joined += f + "|";
            out[uid].notes.push_back(hideUID(joined, uid));
        }
        return out;
    }
};

TEST(Crowd, EachOfTwoThousandStreamersTellsItsStoryAsAlone) {
    // Alone: one streamer of each kind and phase (15 in all), each in a program of its own.
    std::map<int64_t, Story> alone;
    for (int64_t uid = kFirstUID; uid < kFirstUID + 15; ++uid) {
        Crowd solo;
        alone[uid] = solo.run({uid})[uid];
    }
    const std::string url = "https://live.zelvo.example/live/#";
    const std::vector<std::string> begin = {
        "开始监听主播（#）的直播状态", "主播（#）正在直播：今晚聊天", "主播的直播观看地址：" + url};
    const std::string warn =
        "[WARN] 主播（#） 读不到直播状态，等待 20 秒确认（网络波动会继续本场录制）";
    auto story = [&](std::vector<std::string> middle) {
        std::vector<std::string> l = begin;
        l.insert(l.end(), middle.begin(), middle.end());
        l.push_back("退出主播（#）的循环");
        return l;
    };
    const std::vector<std::string> expected[3] = {
        story({warn, "主播（#） 的直播状态恢复（掉线约 10 秒），判定为网络波动，继续本场录制", warn,
               "主播（#）已经下播"}),
        story({warn, "主播（#）已经下播"}),
        story({warn, "主播（#）已经下播"}),
    };
    for (const auto& [uid, st] : alone) {
        EXPECT_EQ(st.lines, expected[uid % 3]) << uid;
        EXPECT_EQ(st.starts, (std::vector<std::string>{"danmu # L#", "record # L#"})) << uid;
        EXPECT_EQ(st.notes,
                  (std::vector<std::string>{
                      "liveOn|#|主播|今晚聊天|" + url + "||主播 开播了\n今晚聊天\n" + url + "|",
                      "recordStart|#|主播|今晚聊天|" + url + "||主播 开始录制直播视频\n今晚聊天\n" +
                          url + "|",
                      "liveOff|#|主播|今晚聊天|" + url + "||主播 已经下播\n最后一场：今晚聊天|"}))
            << uid;
    }

    Crowd crowd;
    std::vector<int64_t> uids;
    for (int64_t uid = kFirstUID; uid < kFirstUID + 2000; ++uid) uids.push_back(uid);
    auto together = crowd.run(uids);
    ASSERT_EQ(together.size(), 2000u);
    for (const auto& [uid, st] : together) {
        const Story& want = alone[kFirstUID + (uid - kFirstUID) % 15];
        EXPECT_EQ(st.lines, want.lines) << uid;
        EXPECT_EQ(st.starts, want.starts) << uid;
        EXPECT_EQ(st.notes, want.notes) << uid;
    }
}

// A page check that hangs holds up its own streamer only: another one goes live meanwhile, and
// the hanging one, removed while its request is in flight, ends once the request returns.
TEST(Crowd, SlowRequestHoldsUpNoOtherStreamer) {
    logBuffer().reset();
    Crowd c;
    std::latch asked(1), answer(1);
    c.site.onPage = [&](int64_t uid) {
        if (uid != 1) return;
        asked.count_down();
        answer.wait();
    };
    const streamer slow{1, "慢", true, true, 0}, other{2, "快", true, true, 0};
    c.site.set(1, true, false);
    c.mon.startCycle(slow, "");
    c.mon.startCycle(other, "");
    c.mon.runDue();
    c.mon.waitPasses();
    ASSERT_EQ(c.starter.waitFor(2).size(), 2u);  // the slow one's live started

    c.site.set(1, false, false);  // its next pass asks the page, which hangs
    c.clock.advance(1s);
    c.mon.runDue();
    asked.wait();
    c.reg.stopStreamerCycle(slow);  // removed while the request is in flight
    c.site.set(2, true, true);
    c.clock.advance(1s);
    c.mon.runDue();
    auto calls = c.starter.waitFor(4);  // the other one's live starts all the same
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].substr(0, 11), "record 2 L2");
    EXPECT_EQ(c.mon.cycles(), 2u);

    answer.count_down();
    c.mon.waitPasses();
    for (int i = 0; i < 3 && c.mon.cycles() > 1; ++i) {
        c.clock.advance(1s);
        c.mon.runDue();
        c.mon.waitPasses();
    }
    EXPECT_EQ(c.mon.cycles(), 1u);
    EXPECT_FALSE(c.reg.queues().has(1));
    std::string l = logBuffer().snapshot().str;
    EXPECT_NE(l.find("退出慢（1）的循环\n"), std::string::npos);
    EXPECT_EQ(l.find("sInfoMap"), std::string::npos);
    c.reg.stopStreamerCycle(other);
    c.clock.advance(1s);
    c.mon.runDue();
    c.mon.waitPasses();
    EXPECT_EQ(c.mon.cycles(), 0u);
}

}  // namespace
