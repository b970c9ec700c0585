/*
 * Runs a Notifier from the event call through the settings callback and the pool to a local HTTP
 * receiver, then checks the request that arrived and the line that was logged. Delivery happens on
 * pool threads, so a test drains the pool or waits on the receiver before it reads results. The
 * settings are shared with the callback and change only under the fixture's mutex once events may
 * be under way. The set that lets an ID through once is tested by itself, without the fixture.
 */
#include "notify/notify.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "receiver.h"

using namespace zl;
using namespace zl::notify;

namespace {

// Members are built from top to bottom and destroyed in reverse. The notifier comes last because
// its callback reads cfg and mu, and it is handed client and pool.
struct Rig {
    Receiver rx;
    NotifyClient client;
    NotifyPool pool;
    notifySetting cfg;
    std::mutex mu;
    // Hands out a copy made under the lock, so a test can rewrite cfg without the notifier seeing
    // half of the change.
    Notifier n{[this] {
                   std::lock_guard lk(mu);
                   return cfg;
               },
               client, pool};
    Rig() {
        cfg.url = rx.url();
        cfg.token = "tk";
        cfg.group = "grp";
        // With all four switches on, a test that leaves cfg alone gets each of these events
        // delivered.
        cfg.liveOn = cfg.liveOff = cfg.recordStart = cfg.mergeDone = true;
    }
    void send(const std::string& event) {
        n.sendNotify(event, 7, "主播", "标题", "https://live/7", "", event + " text");
    }
};

// The mark is the buffer's total from before the action, which keeps lines logged by earlier steps
// out of the comparison.
std::string logSince(int64_t mark) {
    return logBuffer().since(mark).str;
}

}  // namespace

TEST(NotifiedLive, OncePerIDAndStartsOverPastTheBound) {
    NotifiedLive n;
    EXPECT_FALSE(n.once(""));
    EXPECT_TRUE(n.once("a"));
    EXPECT_FALSE(n.once("a"));
    // "a" already takes one place, so counting from 1 fills the set to exactly kMaxIDs.
    for (size_t i = 1; i < NotifiedLive::kMaxIDs; ++i)
        EXPECT_TRUE(n.once("id" + std::to_string(i)));
    EXPECT_FALSE(n.once("a"));   // 4096 held: nothing forgotten yet
    EXPECT_TRUE(n.once("new"));  // the 4097th: the set starts over with it
    EXPECT_FALSE(n.once("new"));
    // Both were refused or stored before the restart; now they count as new, because only "new"
    // was carried over.
    EXPECT_TRUE(n.once("a"));
    EXPECT_TRUE(n.once("id5"));
}

TEST(Notifier, SwitchesAndEmptyURL) {
    // The rows come in pairs per event: its own switch on, then its own switch off with others on.
    // The last three cover an empty address, an event without a switch, and a name in the wrong
    // case.
    struct Case {
        std::string event;
        bool notifyUrlSet, liveOn, liveOff, recordStart, mergeDone;
        bool sent;
    } cases[] = {
        {"liveOn", true, true, false, false, false, true},
        {"liveOn", true, false, true, true, true, false},
        {"liveOff", true, false, true, false, false, true},
        {"liveOff", true, true, false, true, true, false},
        {"recordStart", true, false, false, true, false, true},
        {"recordStart", true, true, true, false, true, false},
        {"mergeDone", true, false, false, false, true, true},
        {"mergeDone", true, true, true, true, false, false},
        {"liveOn", false, true, true, true, true, false},
        {"test", true, true, true, true, true, false},
        {"LiveOn", true, true, true, true, true, false},
    };
    Rig r;
    // A running total, since the receiver keeps the requests of all earlier rows.
    size_t want = 0;
    for (const auto& c : cases) {
        {
            std::lock_guard lk(r.mu);
            r.cfg.url = c.notifyUrlSet ? r.rx.url() : "";
            r.cfg.liveOn = c.liveOn;
            r.cfg.liveOff = c.liveOff;
            r.cfg.recordStart = c.recordStart;
            r.cfg.mergeDone = c.mergeDone;
        }
        r.send(c.event);
        // Without the drain, a row that expects nothing could pass while its request was still on
        // the way.
        r.pool.drain();
        if (c.sent) ++want;
        auto got = r.rx.received();
        ASSERT_EQ(got.size(), want) << c.event;
        if (c.sent) {
            EXPECT_EQ(nlohmann::json::parse(got.back().body)["event"], c.event);
        }
    }
}

TEST(Notifier, PayloadAndLogLines) {
    Rig r;
    int64_t mark = logBuffer().snapshot().total;
    r.n.sendNotify("liveOn", 7, "主播", "标题 <1>", "https://live/7", "",
                   "主播 开播了\n标题 <1>\nhttps://live/7");
    r.pool.drain();
    auto got = r.rx.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header("Authorization"), "Bearer tk");
    auto j = nlohmann::ordered_json::parse(got[0].body);
    EXPECT_EQ(j["uid"], 7);
    EXPECT_EQ(j["name"], "主播");
    EXPECT_EQ(j["title"], "标题 <1>");
    EXPECT_EQ(j["url"], "https://live/7");
    EXPECT_EQ(j["group"], "grp");
    std::string time = j["time"];
    EXPECT_EQ(time.size(), 19u);
    EXPECT_EQ(time[4], '/');
    // The first 20 characters are the line's prefix; from there on the text must match exactly,
    // line breaks included.
    EXPECT_EQ(logSince(mark).substr(20),
              "已推送liveOn通知：主播 开播了\n标题 <1>\nhttps://live/7\n");

    // The reply is cut to 1024 bytes before it is trimmed: two leading spaces go, which leaves
    // 1022 of the 2000 letters.
    r.rx.answer(500, "  " + std::string(2000, 'e') + "  ");
    mark = logBuffer().snapshot().total;
    r.n.sendNotify("mergeDone", 7, "主播", "", "", "/m/合并.mp4",
                   "主播（7） 的录播和弹幕合并完成\n/m/合并.mp4");
    r.pool.drain();
    got = r.rx.received();
    ASSERT_EQ(got.size(), 2u);
    auto m = nlohmann::ordered_json::parse(got[1].body);
    EXPECT_EQ(m["event"], "mergeDone");
    EXPECT_EQ(m["title"], "");
    EXPECT_EQ(m["url"], "");
    EXPECT_EQ(m["file"], "/m/合并.mp4");
    EXPECT_EQ(m["text"], "主播（7） 的录播和弹幕合并完成\n/m/合并.mp4");
    std::string log = logSince(mark);
    EXPECT_EQ(log.substr(20),
              "[WARN] 推送mergeDone通知失败：HTTP 500 " + std::string(1022, 'e') + "\n");
}

TEST(Notifier, SettingsAreTakenWhenTheEventHappens) {
    Rig r;
    Receiver later;
    // Keeps the first request unanswered, so it is still in flight when the settings change below.
    r.rx.hangUp();
    r.send("liveOn");
    ASSERT_TRUE(r.rx.waitFor(1));
    {
        std::lock_guard lk(r.mu);
        r.cfg.url = later.url();
        r.cfg.group = "new";
    }
    r.send("liveOff");
    // The hanging first receiver does not hold back the second.
    ASSERT_TRUE(later.waitFor(1));
    EXPECT_EQ(nlohmann::json::parse(later.received()[0].body)["group"], "new");
    // The release has to come before the drain, which would otherwise wait on the hanging request.
    r.rx.release();
    r.pool.drain();
    // The first event still carries the old group, although cfg changed before its delivery ended.
    EXPECT_EQ(nlohmann::json::parse(r.rx.received()[0].body)["group"], "grp");
}
