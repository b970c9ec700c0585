// The session over an in-memory transport: handleCommand, the signal records, the
// heartbeat loop, the whole session's ends, and the API face (GetDanmu, StartDanmu).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "session.h"
#include "session_fake.h"
#include "test_support.h"
#include "zelvodanmu/site_hosts.h"
#include "zelvodanmu/zelvodanmu.h"

using namespace zelvodanmu;
using fake::Service;
using fake::Transport;
namespace basic = ZelvoDanmu::Im::Basic;

namespace {

// Matches a part of a line, so tests can check the fixed text of a log message whose tail varies.
bool contains(const std::vector<std::string>& lines, std::string_view part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// A state ready to handle payloads: session key known, danmu queue made.
struct Fixture {
    std::shared_ptr<Transport> tr = std::make_shared<Transport>();
    std::shared_ptr<detail::LiveState> s = fake::newState(tr);
    Service svc;
    Fixture() {
        s->t.setSessionKey(fake::kSessionKey);
        s->q = std::make_shared<DanmuQueue>();
    }
    Status handle(const std::string& packet) {
        std::vector<uint8_t> plain;
        auto p = s->t.decodeView(packet, plain);
        EXPECT_TRUE(p.ok()) << p.error().message();
        if (!p) return p.error();
        return detail::handleCommand(*s, *p);
    }
};

// Disposing first makes get() hand out what is left and then an empty batch, where an open queue
// would wait. Nothing can be put afterwards, so call it once the test has finished filling the
// queue.
std::vector<DanmuMessage> drain(DanmuQueue& q) {
    q.dispose();
    std::vector<DanmuMessage> all;
    for (auto b = q.get(); !b.empty(); b = q.get()) all.insert(all.end(), b.begin(), b.end());
    return all;
}

TEST(HandleCommand, RegisterAnswerSetsKeysThenKeepAliveAndEnterRoom) {
    Fixture f;
    // Takes back the key set by the fixture, so the key found below must have come from the
    // answer. That answer is sealed in mode 1, which opens without a session key.
    f.s->t.setSessionKey({});
    ASSERT_FALSE(f.handle(f.svc.registerAnswer()));
    EXPECT_EQ(f.s->t.sessionKey(), fake::kSessionKey);
    EXPECT_EQ(f.s->t.instanceID.load(), 77);
    // kinds() opens the packets with the service's session key, so this also shows that the client
    // already seals with the new key. The order matters: keep-alive goes out before the request to
    // enter the room.
    EXPECT_EQ(f.svc.kinds(f.tr->written()),
              (std::vector<std::string>{"Basic.KeepAlive", "ZtLiveCsEnterRoom"}));
}

// An unknown push type is logged and is no error; the acknowledgement is the single packet written
// for it.
TEST(HandleCommand, PushIsAcknowledgedFirstEvenOfUnknownType) {
    Fixture f;
    LogCapture log;
    ASSERT_FALSE(f.handle(f.svc.push("ZtLiveScBrandNew", "\x08\x01")));
    EXPECT_EQ(f.svc.kinds(f.tr->written()),
              std::vector<std::string>{"Push.ZtLiveInteractive.Message"});
    // The match stops after "payload string:", so the way the payload itself is printed is left
    // open.
    EXPECT_TRUE(
        contains(log.lines(), "未知的message.MessageType：ZtLiveScBrandNew\npayload string:"));
}

TEST(HandleCommand, FailuresAreWrappedAndNilIsNamed) {
    Fixture f;
    auto err = detail::handleCommand(*f.s, nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "handleCommand() error: stream 为 nil");
    // Three 0xff bytes start a varint that has no end, so the register answer inside a well-formed
    // packet can't be parsed.
    err = f.handle(f.svc.command("Basic.Register", "\xff\xff\xff"));
    ASSERT_TRUE(err);
    // rfind with position 0 looks at the start of the string alone, so this tests for the prefix
    // without fixing the parser's own wording.
    EXPECT_EQ(err->message().rfind("handleCommand() error: ", 0), 0u) << err->message();
}

TEST(HandleCommand, StatusChangeStopsOnlyWhenClosedOrBanned) {
    // Type 0 is what a message with no type on the wire reads as, so it must not end the session.
    struct Case {
        int type;
        bool stops;
    } cases[] = {{1, true}, {4, true}, {2, false}, {3, false}, {0, false}};
    for (const auto& c : cases) {
        // A new fixture for each row, since written packets and close reasons add up in the
        // transport.
        Fixture f;
        ZelvoDanmu::ZtLiveScStatusChanged st;
        st.set_type(ZelvoDanmu::ZtLiveScStatusChanged::Type(c.type));
        ASSERT_FALSE(f.handle(f.svc.push("ZtLiveScStatusChanged", st.SerializeAsString())));
        auto kinds = f.svc.kinds(f.tr->written());
        if (c.stops) {
            // The push is acknowledged before the stop packets go out: leave the room first, then
            // unregister.
            EXPECT_EQ(kinds, (std::vector<std::string>{"Push.ZtLiveInteractive.Message",
                                                       "ZtLiveCsUserExit", "Basic.Unregister"}))
                << c.type;
            EXPECT_EQ(f.tr->closeReasons(), std::vector<std::string>{"Live closed"});
        } else {
            // The acknowledgement alone was written, and the connection is still open.
            EXPECT_EQ(kinds.size(), 1u) << c.type;
            EXPECT_TRUE(f.tr->closeReasons().empty()) << c.type;
        }
    }
}

TEST(HandleCommand, TicketInvalidMovesToNextTicketAndWraps) {
    Fixture f;
    // Index 2 is the last of ticket-a, ticket-b and ticket-c, so moving on wraps to 0 and the room
    // is entered again with ticket-a.
    f.s->t.ticketIndex = 2;
    ASSERT_FALSE(f.handle(f.svc.push("ZtLiveScTicketInvalid", "")));
    EXPECT_EQ(f.s->t.ticketIndex.load(), 0u);
    auto w = f.tr->written();
    // The first packet is the acknowledgement and the second the new enter-room command; the count
    // must hold before w[1] is opened.
    ASSERT_EQ(w.size(), 2u);
    auto enter = f.svc.open(w[1]);
    EXPECT_EQ(enter.cmd.cmdtype(), "ZtLiveCsEnterRoom");
    EXPECT_EQ(enter.cmd.ticket(), "ticket-a");

    // With no tickets there is no next one to move to, and the handler reports an error.
    Fixture none;
    none.s->t.tickets.clear();
    EXPECT_TRUE(none.handle(none.svc.push("ZtLiveScTicketInvalid", "")));
}

TEST(HandleCommand, ErrorCodes) {
    {
        Fixture f;
        basic::DownstreamPayload d;
        // A command the handler has no case for is judged by its error code. Code 10018 ends the
        // session: errorData, not errorMsg, becomes the stored reason, while the code and errorMsg
        // go to the log.
        d.set_command("Global.Whatever");
        d.set_errorcode(10018);
        d.set_errormsg("not registered");
        d.set_errordata("账号在别处登录");
        LogCapture log;
        ASSERT_FALSE(f.handle(f.svc.packet(d)));
        // Must hold before the stored error is dereferenced in the next line.
        ASSERT_TRUE(f.s->t.err.load());
        EXPECT_EQ(f.s->t.err.load()->message(), "账号在别处登录");
        EXPECT_EQ(f.tr->closeReasons(), std::vector<std::string>{"Log out"});
        EXPECT_TRUE(contains(log.lines(), "DownstreamPayload error: 10018 not registered"));
    }
    {
        Fixture f;
        basic::DownstreamPayload d;
        d.set_command("Global.Whatever");
        // Any other code, here 500, is logged with its errorData; no reason is stored and the
        // connection stays open.
        d.set_errorcode(500);
        d.set_errordata("稍后");
        LogCapture log;
        ASSERT_FALSE(f.handle(f.svc.packet(d)));
        EXPECT_FALSE(f.s->t.err.load());
        EXPECT_TRUE(f.tr->closeReasons().empty());
        EXPECT_TRUE(contains(log.lines(), "接收弹幕出现错误：稍后"));
    }
    {
        // a named command is not judged by its error code
        Fixture f;
        basic::DownstreamPayload d;
        d.set_command("Basic.Ping");
        d.set_errorcode(10018);
        ASSERT_FALSE(f.handle(f.svc.packet(d)));
        EXPECT_FALSE(f.s->t.err.load());
    }
}

// The stored reason is what the session later hands out as its result, as the whole-session test
// for "unregister" shows.
TEST(HandleCommand, UnregisterStoresTheReasonAndCloses) {
    Fixture f;
    ASSERT_FALSE(f.handle(f.svc.command("Basic.Unregister")));
    ASSERT_TRUE(f.s->t.err.load());
    EXPECT_EQ(f.s->t.err.load()->message(), "接收到 Unregister 信号");
    EXPECT_EQ(f.tr->closeReasons(), std::vector<std::string>{"Unregister"});
}

// The items arrive as comment (200), like (100), join (150) and must be queued as 100, 150, 200.
// Sorting therefore covers the whole signal and not each item by itself.
TEST(ActionSignal, SortedBySendTimeAcrossItems) {
    Fixture f;
    ZelvoDanmu::CommonActionSignalLike like;
    *like.mutable_userinfo() = fake::user(8, "赞");
    like.set_sendtimems(100);
    ZelvoDanmu::ZelvoActionSignalJoinClub join;
    // The join record takes its user from fansInfo and its time from joinTimeMs; uperInfo, the
    // user 42 here, must not end up as the sender.
    join.mutable_fansinfo()->set_userid(9);
    join.mutable_fansinfo()->set_name("粉");
    join.mutable_uperinfo()->set_userid(42);
    join.set_jointimems(150);
    ASSERT_FALSE(detail::handleActionSignal(
        *f.s, fake::action({{"CommonActionSignalComment", {fake::comment("c", 200)}},
                            {"CommonActionSignalLike", {like.SerializeAsString()}},
                            {"ZelvoActionSignalJoinClub", {join.SerializeAsString()}}})));
    auto all = drain(*f.s->q);
    // Guards the indexing below, as a short queue would otherwise be read past its end.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<Like>(all[0]));
    ASSERT_TRUE(std::holds_alternative<JoinClub>(all[1]));
    EXPECT_EQ(GetUserInfo(all[1]).Nickname, "粉");
    EXPECT_EQ(GetSendTime(all[1]), 150);
    ASSERT_TRUE(std::holds_alternative<Comment>(all[2]));
    EXPECT_EQ(std::get<Comment>(all[2]).Content, "c");
}

// The first comment is valid, yet the queue stays empty. Records have to be collected and checked
// before the first one is put, so that a signal is queued whole or not at all.
TEST(ActionSignal, CommentWithoutUserFailsTheWholeSignal) {
    Fixture f;
    auto err = detail::handleActionSignal(
        *f.s, fake::action({{"CommonActionSignalComment",
                             {fake::comment("ok", 1), fake::comment("no user", 2, false)}}}));
    EXPECT_TRUE(err);
    EXPECT_EQ(f.s->q->size(), 0u);
    // also after the queue is gone: the put fails
    f.s->q->dispose();
    // Valid input this time: the error comes from the disposed queue refusing the record, and the
    // handler must pass it on.
    EXPECT_TRUE(detail::handleActionSignal(
        *f.s, fake::action({{"CommonActionSignalComment", {fake::comment("late", 3)}}})));
}

TEST(ActionSignal, GiftMissingEverywhereIsUnknownGift) {
    // The refresh goes to a closed loopback port and fails at once.
    setenv("ZELVO_API_HOST", "127.0.0.1:1", 1);
    Fixture f;
    GiftDetail known;
    known.GiftID = 1;
    known.GiftName = "荧光棒";
    // Gift 1 is in the known list and gift 99 is not, so the second one starts the refresh.
    f.s->t.gifts[1] = known;
    // Sets no send time, so both gifts have time 0 and must come out in the order of their
    // payloads.
    auto gift = [](int64_t id) {
        ZelvoDanmu::CommonActionSignalGift g;
        *g.mutable_userinfo() = fake::user(7, "观众");
        g.set_giftid(id);
        g.set_batchsize(3);
        g.mutable_drawgiftinfo()->add_drawpoint()->set_scaleratio(1.5);
        return g.SerializeAsString();
    };
    LogCapture log;
    ASSERT_FALSE(detail::handleActionSignal(
        *f.s, fake::action({{"CommonActionSignalGift", {gift(1), gift(99)}}})));
    auto all = drain(*f.s->q);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(std::get<Gift>(all[0]).GiftDetail.GiftName, "荧光棒");
    const auto& g = std::get<Gift>(all[1]);
    // The id comes from the signal even when the catalogue has no entry; the name is a
    // placeholder. Count is the signal's batchSize.
    EXPECT_EQ(g.GiftDetail.GiftID, 99);
    EXPECT_EQ(g.GiftDetail.GiftName, "未知礼物");
    EXPECT_EQ(g.Count, 3);
    ASSERT_EQ(g.DrawGiftInfo.DrawPoint.size(), 1u);
    // An exact comparison works because 1.5 has an exact binary form.
    EXPECT_EQ(g.DrawGiftInfo.DrawPoint[0].ScaleRatio, 1.5);
    EXPECT_TRUE(contains(log.lines(), "获取礼物列表出现错误："));
    while (f.s.use_count() > 1) std::this_thread::yield();  // the refresh task has let go
    // The variable is shared by the whole process and would leak into later tests. It is removed
    // after the wait above, when the refresh task no longer holds the state.
    unsetenv("ZELVO_API_HOST");
}

TEST(ActionSignal, StalledCatalogueRefreshHoldsTheSignalOnlyUntilItsDeadline) {
    // A catalogue that never answers: the refresh connects and then hears nothing.
    fake::SilentCatalogue cat;
    Fixture f;
    // Bounds how long a signal is held for the gift list; the log line checked below carries the
    // same 50.
    f.s->giftWait = std::chrono::milliseconds(50);
    ZelvoDanmu::CommonActionSignalGift g;
    *g.mutable_userinfo() = fake::user(7, "观众");
    g.set_giftid(99);
    LogCapture log;
    // Two gifts with a missing id and one comment in a single signal: the comment can't be queued
    // before the gifts are settled, because the signal is sorted as a whole.
    ASSERT_FALSE(detail::handleActionSignal(
        *f.s,
        fake::action({{"CommonActionSignalGift", {g.SerializeAsString(), g.SerializeAsString()}},
                      {"CommonActionSignalComment", {fake::comment("之后", 1)}}})));
    auto all = drain(*f.s->q);
    ASSERT_EQ(all.size(), 3u);
    // sorted by send time: the two gifts (0), then the comment (1), which waited no longer
    EXPECT_EQ(std::get<Gift>(all[0]).GiftDetail.GiftName, "未知礼物");
    EXPECT_EQ(std::get<Gift>(all[1]).GiftDetail.GiftName, "未知礼物");
    EXPECT_EQ(std::get<Comment>(all[2]).Content, "之后");
    EXPECT_TRUE(contains(log.lines(), "获取礼物列表出现错误：50 毫秒内没有得到礼物列表"));

    // Accepts the refresh's connection from the listen backlog, so that hangUp() has it in its
    // list and can close it.
    cat.connections();
    cat.hangUp();  // the waiting connection is reset; the refresh ends
    while (f.s.use_count() > 1) std::this_thread::yield();
}

// The three items are a good one, a bad one and a good one. State signals are applied item by
// item: the first stays applied, the second returns an error, the third is not reached. This
// differs from action signals, where one bad record keeps back all of them.
TEST(StateSignals, SetLiveInfoAndStopAtABadItem) {
    Fixture f;
    ZelvoDanmu::ZtLiveScStateSignal sig;
    auto* a = sig.add_item();
    a->set_signaltype("CommonStateSignalDisplayInfo");
    ZelvoDanmu::CommonStateSignalDisplayInfo di;
    di.set_watchingcount("12");
    di.set_likedelta(3);
    a->set_payload(di.SerializeAsString());
    auto* b = sig.add_item();
    b->set_signaltype("CommonStateSignalTopUsers");
    ZelvoDanmu::CommonStateSignalTopUsers top;
    top.add_user()->set_displaysendamount("5");  // no userInfo
    b->set_payload(top.SerializeAsString());
    auto* c = sig.add_item();
    c->set_signaltype("ZelvoStateSignalDisplayInfo");
    // Field 1 with the two-byte string "99". The literal is split because the digits would
    // otherwise be taken into the hex escape. The value is valid, so its absence below shows that
    // handling stopped earlier.
    c->set_payload(
        "\x0a\x02"
        "99");
    EXPECT_TRUE(detail::handleStateSignal(*f.s, sig.SerializeAsString()));
    EXPECT_EQ(f.s->info.live.DisplayInfo.WatchingCount, "12");
    EXPECT_EQ(f.s->info.live.DisplayInfo.LikeDelta, 3);
    EXPECT_TRUE(f.s->info.live.TopUsers.empty());
    EXPECT_EQ(f.s->info.live.AllBananaCount, "");  // after the failed item

    ZelvoDanmu::ZtLiveScNotifySignal n;
    auto* k = n.add_item();
    k->set_signaltype("CommonNotifySignalLiveManagerState");
    // Field 1 = 3, which is IS_MANAGER in the wire schema and must be stored as IsManager.
    k->set_payload("\x08\x03");
    EXPECT_FALSE(detail::handleNotifySignal(*f.s, n.SerializeAsString()));
    EXPECT_EQ(f.s->info.live.LiveManagerState, IsManager);
}

TEST(UserInfoRecord, BadgeReadOrLeftEmpty) {
    LogCapture log;
    // The four known keys fill the medal; the extra key x is logged with its value and does no
    // harm to the rest.
    auto good = NewUserInfo(fake::user(
        7, "观众", R"({"medalInfo":{"uperId":42,"userId":7,"clubName":"团","level":5,"x":[1]}})"));
    EXPECT_EQ(good.Medal, (MedalInfo{42, 7, "团", 5}));
    EXPECT_TRUE(contains(log.lines(), "守护徽章里出现未处理的key和value：x [1]"));

    // A badge that isn't JSON costs only the medal, which stays at its defaults. Id, name and
    // avatar are still filled, so one bad badge doesn't lose the whole record.
    auto bad = NewUserInfo(fake::user(7, "观众", "{not json"));
    EXPECT_EQ(bad.Medal, MedalInfo{});
    EXPECT_EQ(bad.UserID, 7);
    EXPECT_EQ(bad.Nickname, "观众");
    EXPECT_EQ(bad.Avatar, "https://a/7");
    EXPECT_TRUE(contains(log.lines(), "分析守护徽章的json数据出现错误："));

    // This user has no avatar entry at all, which must give an empty string and not a read of a
    // missing first element.
    ZelvoDanmu::ZtLiveUserInfo mgr;
    mgr.mutable_useridentity()->set_managertype(ZelvoDanmu::ZtLiveUserIdentity::NORMAL);
    EXPECT_EQ(NewUserInfo(mgr).ManagerType, NormalManager);
    EXPECT_EQ(NewUserInfo(mgr).Avatar, "");
}

TEST(Records, CommentJSONNestsDanmuInfo) {
    Comment c;
    c.SendTime = 5;
    c.UserInfo.UserID = 7;
    c.UserInfo.Medal.ClubName = "团";
    c.Content = "你好";
    // ordered_json keeps keys in insertion order, which makes the exact string below possible; the
    // plain json type would sort them and put content before danmuInfo. Zero and empty fields are
    // written out too.
    nlohmann::ordered_json j = DanmuMessage(c);
    EXPECT_EQ(j.dump(),
              R"({"danmuInfo":{"sendTime":5,"userInfo":{"userID":7,"nickname":"","avatar":"",)"
              R"("medal":{"uperID":0,"userID":0,"clubName":"团","level":0},"managerType":0}},)"
              R"("content":"你好"})");
}

// Beats h on its own schedule until stop is requested.
void beatUntil(detail::LiveState& s, detail::Heartbeat& h, std::stop_token stop) {
    while (!stop.stop_requested()) {
        const auto next = detail::heartbeatTick(s, h, std::chrono::steady_clock::now());
        std::this_thread::sleep_until(next);
    }
}

TEST(Heartbeat, KeepAliveAfterSequence3And8AndSharedCounterNeverRepeats) {
    using clock = std::chrono::steady_clock;
    Fixture f;
    std::stop_source stop;
    f.tr->onWrite = [&](Transport& tr, const std::string&) {
        if (tr.written().size() >= 40) stop.request_stop();
    };
    // two beats on one token, as two sessions' worth of heartbeats would share it
    detail::Heartbeat ha{std::chrono::milliseconds(1), clock::now()};
    detail::Heartbeat hb{std::chrono::milliseconds(1), clock::now()};
    std::thread a([&] { beatUntil(*f.s, ha, stop.get_token()); });
    std::thread b([&] { beatUntil(*f.s, hb, stop.get_token()); });
    a.join();
    b.join();
    std::set<int64_t> seqs;
    int heartbeats = 0;
    for (const auto& p : f.tr->written()) {
        auto u = f.svc.open(p);
        if (u.cmd.cmdtype() != "ZtLiveCsHeartbeat") continue;
        ZelvoDanmu::ZtLiveCsHeartbeat hbp;
        hbp.ParseFromString(u.cmd.payload());
        seqs.insert(hbp.sequence());
        ++heartbeats;
    }
    EXPECT_EQ(size_t(heartbeats), seqs.size());
    EXPECT_GE(heartbeats, 30);

    // one beat: the exact order, one heartbeat per tick that is due
    Fixture g;
    detail::Heartbeat h{std::chrono::milliseconds(1), clock::now()};
    for (int i = 0; i < 10; ++i) {
        const auto next = detail::heartbeatTick(*g.s, h, h.next);
        EXPECT_EQ(detail::heartbeatTick(*g.s, h, next - std::chrono::nanoseconds(1)), next);
    }
    auto kinds = g.svc.kinds(g.tr->written());
    std::vector<std::string> want;
    for (int i = 0; i < 10; ++i) {
        want.push_back("ZtLiveCsHeartbeat");
        if (i == 3 || i == 8) want.push_back("Basic.KeepAlive");
    }
    EXPECT_EQ(kinds, want);
}

TEST(Heartbeat, FailedWriteIsLoggedAndRetriedAfterThePause) {
    using clock = std::chrono::steady_clock;
    Fixture f;
    f.s->heartbeatRetry = std::chrono::milliseconds(2000);
    f.tr->writeError = Error("broken pipe");
    LogCapture log;
    const auto t0 = clock::now();
    detail::Heartbeat h{std::chrono::milliseconds(1000), t0};
    const std::string line =
        "Recovering from panic in clientHeartbeat(), the error is: broken pipe";
    auto failures = [&] {
        auto l = log.lines();
        return std::count(l.begin(), l.end(), line);
    };
    const auto next = detail::heartbeatTick(*f.s, h, t0);
    EXPECT_EQ(failures(), 1);
    // the pause, then the beat starts again one interval later
    EXPECT_EQ(next, t0 + std::chrono::milliseconds(3000));
    detail::heartbeatTick(*f.s, h, next - std::chrono::milliseconds(1));
    EXPECT_EQ(failures(), 1);
    detail::heartbeatTick(*f.s, h, next);
    EXPECT_EQ(failures(), 2);
    EXPECT_TRUE(f.tr->written().empty());
}

TEST(Log, GoValueVerbAndBadFormats) {
    // %v becomes %s, but in "%%v" the percent sign is escaped and the v is ordinary text, so it
    // must stay.
    EXPECT_EQ(goFormat("错误：%v %d%%v %s"), "错误：%s %d%%v %s");
    LogCapture log;
    logPrintf("接收弹幕数据出现错误：%v", std::string("EOF"));
    logPrintf("坏的 %y 格式", 1);  // logged as it stands, not thrown
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"接收弹幕数据出现错误：EOF", "坏的 %y 格式"}));
}

// ---- whole sessions ----

// Answers register and enter-room as the service would.
void autoAnswer(Transport& tr, Service& svc, std::mutex& mu, int64_t heartbeatMs) {
    // Holds svc and mu by reference, so both must outlive the session's writes. The lock is needed
    // because tests seal packets with the same svc from other threads. deliver() takes the
    // transport's lock while mu is held; code that runs under the transport's lock must therefore
    // not take mu.
    tr.onWrite = [&svc, &mu, heartbeatMs](Transport& t, const std::string& p) {
        std::lock_guard lk(mu);
        auto u = svc.open(p);
        if (u.command == "Basic.Register") t.deliver(svc.registerAnswer());
        if (u.cmd.cmdtype() == "ZtLiveCsEnterRoom") t.deliver(svc.enterAck(heartbeatMs));
    };
}

// A whole session over the fake transport, past register, keep-alive and enter-room.
struct Running {
    std::shared_ptr<Transport> tr = std::make_shared<Transport>();
    std::shared_ptr<detail::LiveState> s = fake::newState(tr);
    Service svc;
    std::mutex svcMu;
    std::shared_ptr<ErrorQueue> errq = std::make_shared<ErrorQueue>();
    std::stop_source cancel;
    std::thread session;
    explicit Running(int64_t heartbeatMs) {
        s->q = std::make_shared<DanmuQueue>();
        autoAnswer(*tr, svc, svcMu, heartbeatMs);
        session = std::thread([this] { detail::clientStart(s, cancel.get_token(), errq); });
        tr->waitWritten([](const auto& w) { return w.size() >= 3; });
    }
    void stop() {
        cancel.request_stop();
        if (session.joinable()) session.join();
    }
    ~Running() { stop(); }
};

TEST(Session, CancelDuringPushesAndHeartbeatsEndsWithNoErrorAndNoStopPackets) {
    Running run(1);
    auto& [tr, s, svc, svcMu, errq, cancel, session] = run;

    constexpr int kPackets = 200;
    std::thread pusher([&] {
        for (int i = 0; i < kPackets; ++i) {
            std::lock_guard lk(svcMu);
            tr->deliver(svc.push("ZtLiveScActionSignal",
                                 fake::action({{"CommonActionSignalComment",
                                                {fake::comment(std::to_string(i), i)}}})));
        }
    });
    std::vector<std::string> got;
    while (got.size() < size_t(kPackets)) {
        auto batch = s->q->get();
        ASSERT_FALSE(batch.empty());
        for (auto& m : batch) got.push_back(std::get<Comment>(m).Content);
    }
    pusher.join();
    // heartbeats are running too
    Service opener;  // this thread's own, used under the transport's lock only
    tr->waitWritten([&](const auto& w) {
        auto k = opener.kinds(w);
        return std::count(k.begin(), k.end(), "ZtLiveCsHeartbeat") >= 5;
    });
    cancel.request_stop();
    session.join();

    for (int i = 0; i < kPackets; ++i) EXPECT_EQ(got[i], std::to_string(i));  // arrival order
    auto r = errq->receive();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_FALSE(errq->receive());  // closed
    EXPECT_TRUE(s->q->get().empty());
    auto kinds = svc.kinds(tr->written());
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "ZtLiveCsUserExit"), 0);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "Basic.Unregister"), 0);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "Push.ZtLiveInteractive.Message"), kPackets);
}

// The sequence id in a packet's header (the one an acknowledgement carries).
int64_t headerSeq(const std::string& packet) {
    if (packet.size() < 12) return -1;
    const uint32_t h = ntohl(*reinterpret_cast<const uint32_t*>(packet.data() + 4));
    basic::PacketHeader header;
    if (packet.size() < 12 + size_t(h) || !header.ParseFromArray(packet.data() + 12, int(h)))
        return -1;
    return header.seqid();
}

TEST(Session, BurstIsAcknowledgedInOrderBeforeTheReaderWaits) {
    Running run(3600 * 1000);  // no heartbeat inside the test
    auto& [tr, s, svc, svcMu, errq, cancel, session] = run;
    // The reader has taken the enter-room answer and waits again.
    const size_t waitsBefore = tr->waitReaderWaits(1).size();
    const size_t writtenBefore = tr->written().size();

    constexpr int kBurst = 1000;
    std::vector<std::string> burst;
    std::vector<int64_t> pushedSeq;
    {
        std::lock_guard lk(svcMu);
        for (int i = 0; i < kBurst; ++i) {
            burst.push_back(svc.push("ZtLiveScActionSignal",
                                     fake::action({{"CommonActionSignalComment",
                                                    {fake::comment(std::to_string(i), i)}}})));
            pushedSeq.push_back(headerSeq(burst.back()));
        }
    }
    tr->deliverAll(std::move(burst));
    // The first time the reader waits after the burst, every packet of it is acknowledged.
    const auto atWait = tr->waitReaderWaits(waitsBefore + 1);
    const auto written = tr->written();
    cancel.request_stop();
    session.join();

    ASSERT_EQ(atWait[waitsBefore], writtenBefore + kBurst);
    std::vector<int64_t> ackedSeq;
    Service opener;
    for (size_t i = writtenBefore; i < writtenBefore + kBurst; ++i) {
        EXPECT_EQ(opener.open(written[i]).command, "Push.ZtLiveInteractive.Message");
        ackedSeq.push_back(headerSeq(written[i]));
    }
    EXPECT_EQ(ackedSeq, pushedSeq);  // one acknowledgement per packet, in arrival order
    EXPECT_EQ(std::set<int64_t>(ackedSeq.begin(), ackedSeq.end()).size(), size_t(kBurst));
    EXPECT_EQ(s->q->size(), size_t(kBurst));
}

TEST(Session, PacketsOfAnySizeAndEncryptionArriveWhole) {
    Running run(3600 * 1000);
    auto& [tr, s, svc, svcMu, errq, cancel, session] = run;
    const size_t waitsBefore = tr->waitReaderWaits(1).size();
    // Large packets grow the read and decrypt buffers past what is kept; their comments are
    // read from those buffers and must be whole before the buffers are let go.
    const struct {
        size_t size;
        int mode;
    } packets[] = {{10, 2}, {40000, 2}, {10, 0}, {40000, 0}, {5000, 2}, {10, 2}};
    std::vector<std::string> sent, burst;
    {
        std::lock_guard lk(svcMu);
        for (const auto& p : packets) {
            sent.push_back(std::string(p.size, char('a' + sent.size())));
            burst.push_back(svc.push(
                "ZtLiveScActionSignal",
                fake::action({{"CommonActionSignalComment", {fake::comment(sent.back(), 1)}}}),
                p.mode));
        }
    }
    tr->deliverAll(std::move(burst));  // read one packet at a time
    tr->waitReaderWaits(waitsBefore + 1);
    cancel.request_stop();
    session.join();
    std::vector<std::string> got;
    for (auto& m : drain(*s->q)) got.push_back(std::get<Comment>(m).Content);
    EXPECT_EQ(got, sent);
}

TEST(Session, EndsWithTheReasonOfEachWay) {
    struct Case {
        const char* name;
        // A function and not ready bytes, because the packet must be sealed by the Service of its
        // own run.
        std::function<std::string(Service&)> packet;  // delivered after enter-room
        // Empty means that the session ends without an error, which is so for a closed live.
        std::optional<std::string> result;
    } cases[] = {
        {"unregister", [](Service& s) { return s.command("Basic.Unregister"); },
         "接收到 Unregister 信号"},
        {"10018",
         [](Service& s) {
             basic::DownstreamPayload d;
             d.set_command("Global.X");
             d.set_errorcode(10018);
             d.set_errordata("登出了");
             return s.packet(d);
         },
         "登出了"},
        {"live closed",
         [](Service& s) {
             ZelvoDanmu::ZtLiveScStatusChanged st;
             st.set_type(ZelvoDanmu::ZtLiveScStatusChanged::LIVE_CLOSED);
             return s.push("ZtLiveScStatusChanged", st.SerializeAsString());
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto tr = std::make_shared<Transport>();
        auto s = fake::newState(tr);
        s->q = std::make_shared<DanmuQueue>();
        Service svc;
        std::mutex svcMu;
        // A heartbeat interval of 100 s keeps heartbeats out of these short runs.
        autoAnswer(*tr, svc, svcMu, 100000);
        auto errq = std::make_shared<ErrorQueue>();
        // The empty stop token can't ask for a stop, so the delivered packet is what ends the
        // session.
        std::thread session([&] { detail::clientStart(s, {}, errq); });
        tr->waitWritten([](const auto& w) { return w.size() >= 3; });
        {
            std::lock_guard lk(svcMu);
            tr->deliver(c.packet(svc));
        }
        EXPECT_TRUE(s->q->get().empty()) << c.name;  // returns once the session has ended
        session.join();
        auto r = errq->receive();
        ASSERT_TRUE(r) << c.name;
        if (c.result) {
            ASSERT_TRUE(*r) << c.name;
            EXPECT_EQ((*r)->message(), *c.result) << c.name;
        } else {
            EXPECT_FALSE(*r) << c.name;
        }
        // Exactly one result is sent before the queue closes.
        EXPECT_FALSE(errq->receive()) << c.name;
    }
}

TEST(Session, DialFailureIsTheResult) {
    auto tr = std::make_shared<Transport>();
    tr->dialError = Error("dial tcp: connection refused");
    auto s = fake::newState(tr);
    s->q = std::make_shared<DanmuQueue>();
    LogCapture log;
    auto errq = std::make_shared<ErrorQueue>();
    // Runs on this thread: with a failed dial there is nothing to wait for, and the call returns
    // by itself.
    detail::clientStart(s, {}, errq);
    auto r = errq->receive();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->message(), "dial tcp: connection refused");
    EXPECT_TRUE(errq->closed());
    // The danmu queue is disposed on this path too, or a reader waiting in get() would hang.
    EXPECT_TRUE(s->q->disposed());
    // This message has two spaces after "is:", unlike the one from clientHeartbeat(); the
    // comparison depends on it.
    EXPECT_TRUE(contains(
        log.lines(),
        "Recovering from panic in clientStart(), the error is:  dial tcp: connection refused"));
    EXPECT_TRUE(contains(log.lines(), "停止获取弹幕"));
}

TEST(Session, RegisterWriteFailureIsTheResultAndClosesTheConnection) {
    auto tr = std::make_shared<Transport>();
    // The dial succeeds and the very first write, the register packet, fails.
    tr->writeError = Error("write: broken pipe");
    auto s = fake::newState(tr);
    s->q = std::make_shared<DanmuQueue>();
    auto errq = std::make_shared<ErrorQueue>();
    detail::clientStart(s, {}, errq);
    auto r = errq->receive();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->message(), "write: broken pipe");
    EXPECT_FALSE(errq->receive());
    // The connection was opened, so it must be closed even though no reason is given. The
    // transport records the reason of the first close.
    EXPECT_EQ(tr->closeReasons(), std::vector<std::string>{""});
    EXPECT_TRUE(s->q->disposed());
}

// ---- the API face ----

TEST(Api, GetDanmuBatchesOfAHundredOldestFirst) {
    auto tr = std::make_shared<Transport>();
    ZelvoLive live(fake::newState(tr));
    live.state().q = std::make_shared<DanmuQueue>();
    // Setting the queue and this flag by hand takes the place of StartDanmu(), so no session runs
    // beside the test.
    live.state().started = true;
    for (int i = 0; i < 250; ++i) {
        Comment c;
        c.SendTime = i;
        ASSERT_TRUE(live.state().q->put(c));
    }
    std::vector<size_t> sizes;
    int64_t next = 0;
    // Three calls empty the queue. It isn't disposed, so a fourth would wait for new records.
    for (int i = 0; i < 3; ++i) {
        auto b = live.GetDanmu();
        sizes.push_back(b.size());
        // next runs on across the batches, which shows that nothing is lost or repeated at their
        // edges.
        for (auto& m : b) EXPECT_EQ(GetSendTime(m), next++);
    }
    // 250 records split into 100, 100 and the remaining 50; a short batch is returned without
    // waiting to be filled.
    EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
}

TEST(Api, GetDanmuWakesEmptyWhenDisposedDuringTheWait) {
    auto tr = std::make_shared<Transport>();
    ZelvoLive live(fake::newState(tr));
    live.state().q = std::make_shared<DanmuQueue>();
    live.state().started = true;
    // Starts with one record, so that an empty result can only have come from GetDanmu().
    std::vector<DanmuMessage> got{Comment{}};
    std::atomic<bool> returned{false};
    std::thread reader([&] {
        got = live.GetDanmu();
        returned = true;
    });
    // May run before or after the reader begins to wait; the result must be empty either way.
    live.state().q->dispose();
    reader.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(live.GetDanmu().empty());
}

// ---- the danmu queue's gathering ----

// With a gather time no test outlasts, each get below returns only because the queue woke
// it for the reason in the case's name.
constexpr auto kForever = std::chrono::hours(1);

Comment commentAt(int64_t t) {
    Comment c;
    c.SendTime = t;
    return c;
}

TEST(DanmuQueue, MessagesArrivingOneByOneLeaveInOneBatchOnceEnoughAreThere) {
    struct Case {
        const char* name;
        size_t max, puts;
        bool together;  // one putAll instead of one put each
    };
    for (const Case& c : {Case{"one by one", 5, 5, false}, Case{"together", 5, 5, true},
                          Case{"more than max", 3, 7, false}, Case{"max of one", 1, 2, false}}) {
        SCOPED_TRACE(c.name);
        DanmuQueue q(kForever);
        std::vector<DanmuMessage> got;
        std::thread reader([&] { got = q.get(c.max); });
        if (c.together) {
            std::vector<DanmuMessage> ms;
            for (size_t i = 0; i < c.puts; ++i) ms.push_back(commentAt(int64_t(i)));
            ASSERT_TRUE(q.putAll(std::move(ms)));
        } else {
            for (size_t i = 0; i < c.puts; ++i) ASSERT_TRUE(q.put(commentAt(int64_t(i))));
        }
        reader.join();
        ASSERT_EQ(got.size(), c.max);
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(GetSendTime(got[i]), int64_t(i));
        EXPECT_EQ(q.size(), c.puts - c.max);
    }
}

TEST(DanmuQueue, DisposeEndsTheGatheringWithWhatIsQueued) {
    DanmuQueue q(kForever);
    ASSERT_TRUE(q.put(commentAt(1)));
    ASSERT_TRUE(q.put(commentAt(2)));
    std::vector<DanmuMessage> got;
    std::thread reader([&] { got = q.get(100); });
    q.dispose();
    reader.join();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(GetSendTime(got[0]), 1);
    EXPECT_EQ(GetSendTime(got[1]), 2);
    EXPECT_FALSE(q.put(commentAt(3)));
    EXPECT_TRUE(q.get(100).empty());
}

TEST(DanmuQueue, WithoutGatheringTheFirstMessageIsHandedOutAlone) {
    DanmuQueue q(std::chrono::milliseconds(0));
    std::vector<DanmuMessage> got;
    std::thread reader([&] { got = q.get(100); });
    ASSERT_TRUE(q.put(commentAt(9)));
    reader.join();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(GetSendTime(got[0]), 9);
}

TEST(DanmuQueue, LongQueueTakenInPartsKeepsOrderAcrossPutsBetweenTakes) {
    DanmuQueue q(std::chrono::milliseconds(0));
    int64_t put = 0, next = 0;
    for (; put < 3000; ++put) ASSERT_TRUE(q.put(commentAt(put)));
    // Taking 100 at a time passes the point where taken messages are dropped from the front.
    for (int round = 0; round < 25; ++round) {
        for (auto& m : q.get(100)) EXPECT_EQ(GetSendTime(m), next++);
        if (round % 3 == 0) {
            std::vector<DanmuMessage> ms{commentAt(put), commentAt(put + 1)};
            put += 2;
            ASSERT_TRUE(q.putAll(std::move(ms)));
        }
    }
    while (q.size() > 0)
        for (auto& m : q.get(100)) EXPECT_EQ(GetSendTime(m), next++);
    EXPECT_EQ(next, put);
}

TEST(Api, StartAndGetWithoutStreamerOrSession) {
    LogCapture log;
    auto tr = std::make_shared<Transport>();
    auto st = fake::newState(tr);
    st->t.liverUID = 0;
    ZelvoLive live(st);
    EXPECT_TRUE(live.GetDanmu().empty());
    EXPECT_TRUE(contains(log.lines(), "需要先调用 StartDanmu()，event 不能为 true"));
    auto errq = live.StartDanmu({}, false);
    // With a uid below 1 the error is already queued when StartDanmu() returns, so it can be read
    // without waiting.
    auto r = errq->tryReceive();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->message(), "主播 uid 不能小于 1");
    // Unlike a session that has run, this path leaves the error queue open: a caller reading until
    // it closes would wait on.
    EXPECT_FALSE(errq->closed());

    // The option is a function applied to a state, so it can be tested without a client. Uid 0
    // gives the root page, and 42 gives the page path ending in /live/42.
    detail::LiveState fresh;
    SetLiverUID(0)(fresh);
    EXPECT_EQ(fresh.t.liverUID, 0);
    EXPECT_EQ(fresh.t.livePage, liveRootURL());
    SetLiverUID(42)(fresh);
    EXPECT_EQ(fresh.t.livePage, "https://" + siteHost(SiteHost::live) + "/live/42");
}

TEST(Api, StartDanmuRunsTheSessionAndGetStreamInfoCopies) {
    auto tr = std::make_shared<Transport>();
    auto st = fake::newState(tr);
    st->info.stream.StreamList = {{"u1", 1000, "STANDARD", "标清"}};
    // The answering callback refers to svc and svcMu, so they must outlive the session task that
    // StartDanmu() leaves running. The loop at the end waits until just st and live share the
    // state.
    Service svc;
    std::mutex svcMu;
    autoAnswer(*tr, svc, svcMu, 100000);
    ZelvoLive live(st);
    auto info = live.GetStreamInfo();
    // Changes the returned copy; the list inside the client must still have its one stream.
    info.StreamList.clear();
    EXPECT_EQ(live.GetStreamInfo().StreamList.size(), 1u);

    std::stop_source cancel;
    auto errq = live.StartDanmu(cancel.get_token(), false);
    tr->waitWritten([](const auto& w) { return w.size() >= 3; });
    {
        std::lock_guard lk(svcMu);
        tr->deliver(svc.push("ZtLiveScActionSignal", fake::action({{"CommonActionSignalComment",
                                                                    {fake::comment("x", 1)}}})));
    }
    auto b = live.GetDanmu();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(std::get<Comment>(b[0]).Content, "x");
    cancel.request_stop();
    // Returns empty once the cancelled session has disposed the queue, so this also waits for its
    // end.
    EXPECT_TRUE(live.GetDanmu().empty());
    auto r = errq->receive();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_FALSE(errq->receive());
    // the detached session task lets go of the state last
    while (st.use_count() > 2) std::this_thread::yield();
}

}  // namespace
