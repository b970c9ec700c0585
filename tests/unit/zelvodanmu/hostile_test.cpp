// Sessions against a misbehaving service, over the in-memory transport: what each hostile
// input must cause, a start cancelled at each step, and thread starts that fail.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>

#include "session.h"
#include "session_fake.h"
#include "test_support.h"
#include "threads.h"
#include "zelvodanmu/zelvodanmu.h"

using namespace zelvodanmu;
using fake::Service;
using fake::Transport;
namespace basic = ZelvoDanmu::Im::Basic;

namespace {

// Counts one entry per live thread of this process, the calling one included, and skips the "."
// and ".." entries. The figure means something only next to an earlier one from the same test, so
// callers take a baseline and compare.
size_t threadCount() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

bool contains(const std::vector<std::string>& lines, std::string_view part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// Only builds the packet; delivering it is left to the caller. Callers hold svcMu, because the
// session thread uses the same svc from onWrite.
std::string commentPush(Service& svc, const std::string& text, int64_t ms) {
    return svc.push("ZtLiveScActionSignal",
                    fake::action({{"CommonActionSignalComment", {fake::comment(text, ms)}}}));
}

// One whole session; the service answers register and each enter-room packet, the latter
// with an interval the test may change.
struct LiveSession {
    // Must stay above s, whose initialiser uses it: members are initialised in declaration order.
    std::shared_ptr<Transport> tr = std::make_shared<Transport>();
    std::shared_ptr<detail::LiveState> s = fake::newState(tr);
    Service svc;
    std::mutex svcMu;
    // Atomic because a test changes it while onWrite reads it on the session thread. A new value
    // takes effect with the next enter-room answer.
    std::atomic<int64_t> answerMs{3600 * 1000};  // no heartbeat tick during a test
    std::shared_ptr<ErrorQueue> errq = std::make_shared<ErrorQueue>();
    std::stop_source cancel;
    std::thread session;

    LiveSession() {
        s->q = std::make_shared<DanmuQueue>();
        // Installed before the session thread starts, so the first packet already finds its
        // answer. Commands other than these two get no reply.
        tr->onWrite = [this](Transport& t, const std::string& p) {
            std::lock_guard lk(svcMu);
            auto u = svc.open(p);
            if (u.command == "Basic.Register") t.deliver(svc.registerAnswer());
            if (u.cmd.cmdtype() == "ZtLiveCsEnterRoom") t.deliver(svc.enterAck(answerMs.load()));
        };
        session = std::thread([this] { detail::clientStart(s, cancel.get_token(), errq); });
        // Returns only after three packets are written, so a test body never races with the
        // opening writes.
        tr->waitWritten([](const auto& w) { return w.size() >= 3; });
    }
    // The session thread uses this object's members, so it is joined before they go away. Cases
    // that already joined it, directly or through finish(), leave it not joinable.
    ~LiveSession() {
        cancel.request_stop();
        if (session.joinable()) session.join();
    }
    // Packet making and delivery share one hold of svcMu, so packets arrive in the order svc made
    // them, also relative to the answers from onWrite.
    void send(const std::function<std::string(Service&)>& make) {
        std::lock_guard lk(svcMu);
        tr->deliver(make(svc));
    }
    // Sends a comment after everything sent so far and waits until it is queued, so every
    // earlier packet has been handled.
    std::vector<std::string> settle() {
        // Static, so no two calls in the process share a mark and a second settle() cannot stop at
        // the mark of the first.
        static std::atomic<int> n{0};
        const std::string mark = "mark-" + std::to_string(++n);
        // The largest time there is, so no other comment can carry a later one. The loop below
        // stops only when the mark is the last comment collected.
        send([&](Service& v) { return commentPush(v, mark, INT64_MAX); });
        std::vector<std::string> got;
        while (got.empty() || got.back() != mark) {
            auto batch = s->q->get();
            // An empty batch means the queue has ended and the mark will not come; the caller then
            // gets what was collected without it.
            if (batch.empty()) break;
            for (auto& m : batch)
                if (auto* c = std::get_if<Comment>(&m)) got.push_back(c->Content);
        }
        return got;
    }
    size_t written(const std::string& kind) {
        std::lock_guard lk(svcMu);
        auto k = svc.kinds(tr->written());
        return size_t(std::count(k.begin(), k.end(), kind));
    }
    // Ends the session by cancelling and returns its result; a Status that tests false means it
    // ended without an error. Call it at most once, and not after joining session, since a second
    // join throws.
    Status finish() {
        cancel.request_stop();
        session.join();
        auto r = errq->receive();
        EXPECT_TRUE(r);
        return r ? *r : Status(Error("no result"));
    }
};

TEST(HostileService, EachInputAndWhatItMustCause) {
    struct Case {
        const char* name;
        std::function<void(LiveSession&)> act;  // runs the input and checks what it caused
    } cases[] = {
        {"1,000 enter-room answers nobody asked for start no thread and no heartbeat",
         [](LiveSession& r) {
             // Lets the start-up packets be handled first, so the baseline is not taken halfway
             // through them.
             r.settle();
             const size_t before = threadCount();
             // Each answer asks for a 1 ms interval, so accepting even one would start beats at
             // the shortest interval allowed.
             for (int i = 0; i < 1000; ++i) r.send([](Service& v) { return v.enterAck(1); });
             r.settle();
             EXPECT_LE(threadCount(), before);
             EXPECT_EQ(r.written("ZtLiveCsHeartbeat"), 0u);
         }},
        {"entering again replaces the heartbeat instead of adding one",
         [](LiveSession& r) {
             r.settle();
             const size_t before = threadCount();
             for (int i = 0; i < 50; ++i)
                 r.send([](Service& v) { return v.push("ZtLiveScTicketInvalid", ""); });
             r.settle();
             // One entry from the start plus one for each of the 50 invalid-ticket pushes.
             EXPECT_EQ(r.written("ZtLiveCsEnterRoom"), 51u);
             EXPECT_LE(threadCount(), before);
         }},
        {"a heartbeat interval of INT64_MAX does not flood the service",
         [](LiveSession& r) {
             // Set before the push, because the answer to the re-entry it triggers reads this
             // value.
             r.answerMs = INT64_MAX;
             r.send([](Service& v) { return v.push("ZtLiveScTicketInvalid", ""); });
             // Two rounds are needed. The first proves the push was handled, so the re-entry is
             // written and its answer delivered, possibly behind the first mark. The second mark
             // lies behind that answer, so the huge interval has been taken in before the count.
             r.settle();
             r.settle();
             EXPECT_EQ(r.written("ZtLiveCsHeartbeat"), 0u);
         }},
        {"comments whose acknowledgement cannot be written are still delivered",
         [](LiveSession& r) {
             // Also empties the queue of earlier comments, so the drain below sees just the burst.
             r.settle();
             r.tr->breakOnWriteError = true;
             r.tr->writeError = Error("write: connection reset by peer");
             // Received together, as a connection has them before it breaks.
             std::vector<std::string> burst;
             {
                 std::lock_guard lk(r.svcMu);
                 for (int i = 0; i < 20; ++i)
                     burst.push_back(commentPush(r.svc, std::to_string(i), i));
             }
             r.tr->deliverAll(std::move(burst));
             // Joined without a cancel: the failed write alone must end the session. Its queue
             // still hands out what was received, then an empty batch.
             r.session.join();  // the broken connection ends the session
             std::vector<std::string> got;
             for (auto b = r.s->q->get(); !b.empty(); b = r.s->q->get())
                 for (auto& m : b) got.push_back(std::get<Comment>(m).Content);
             ASSERT_EQ(got.size(), 20u);
             for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], std::to_string(i));
             auto res = r.errq->receive();
             ASSERT_TRUE(res && *res);
             EXPECT_EQ((*res)->message(), "write: connection reset by peer");
         }},
        {"error code 10018 whose data reads EOF ends with exactly that error",
         [](LiveSession& r) {
             // The text looks like an ordinary end of stream, yet it has to come back as an error,
             // with the connection closed as a log-out.
             r.send([](Service& v) {
                 basic::DownstreamPayload d;
                 d.set_command("Global.X");
                 d.set_errorcode(10018);
                 d.set_errordata("EOF");
                 return v.packet(d);
             });
             r.session.join();
             auto res = r.errq->receive();
             ASSERT_TRUE(res && *res);
             EXPECT_EQ((*res)->message(), "EOF");
             EXPECT_EQ(r.tr->closeReasons(), std::vector<std::string>{"Log out"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh session per case, so a broken connection or changed interval does not leak into
        // the next one.
        LiveSession r;
        c.act(r);
    }
}

// Zero and negative values fall back to 10000 ms, while positive ones are clamped to 1000 to
// 3600000. So 1 becomes 1000, 3600001 becomes 3600000, and INT64_MIN counts as negative rather
// than as too short.
TEST(HostileService, HeartbeatIntervalIsKeptInASaneRange) {
    struct Case {
        int64_t ms;
        int64_t want;
    } cases[] = {{0, 10000},         {-5, 10000},          {1, 1000},
                 {999, 1000},        {5000, 5000},         {3600000, 3600000},
                 {3600001, 3600000}, {INT64_MAX, 3600000}, {INT64_MIN, 10000}};
    for (const auto& c : cases) EXPECT_EQ(detail::heartbeatInterval(c.ms).count(), c.want) << c.ms;
}

std::string gift(int64_t id) {
    ZelvoDanmu::CommonActionSignalGift g;
    *g.mutable_userinfo() = fake::user(7, "观众");
    g.set_giftid(id);
    return g.SerializeAsString();
}

TEST(HostileService, UnknownGiftsCostOneCatalogueWaitPerSignalAndAreRemembered) {
    fake::SilentCatalogue cat;
    auto tr = std::make_shared<Transport>();
    auto s = fake::newState(tr);
    s->q = std::make_shared<DanmuQueue>();
    // The log text matched in waits() spells out these 100 milliseconds, so change both together.
    s->giftWait = std::chrono::milliseconds(100);
    LogCapture log;
    auto waits = [&] {
        auto l = log.lines();
        return std::count_if(l.begin(), l.end(), [](const std::string& x) {
            return x.find("获取礼物列表出现错误：100 毫秒内没有得到礼物列表") != std::string::npos;
        });
    };
    // four unknown ids in one signal: one refresh, one wait
    ASSERT_FALSE(detail::handleActionSignal(
        *s, fake::action({{"CommonActionSignalGift", {gift(91), gift(92), gift(93), gift(94)}}})));
    EXPECT_EQ(waits(), 1);
    ASSERT_TRUE(cat.waitConnection());
    // the same ids again: remembered as missing, nobody waits
    ASSERT_FALSE(detail::handleActionSignal(
        *s, fake::action({{"CommonActionSignalGift", {gift(91), gift(94)}}})));
    EXPECT_EQ(waits(), 1);
    // Still the connection of the first signal: ids 91 and 94 did not cause another refresh.
    EXPECT_EQ(cat.connections(), 1u);
    // Disposing first makes get() return an empty batch once the queue is drained, which ends the
    // loop.
    for (auto& m : [&] {
             s->q->dispose();
             std::vector<DanmuMessage> all;
             for (auto b = s->q->get(); !b.empty(); b = s->q->get())
                 all.insert(all.end(), b.begin(), b.end());
             return all;
         }())
        EXPECT_EQ(std::get<Gift>(m).GiftDetail.GiftName, "未知礼物");
    // The refresh holds its own share of s. Waiting for the count to fall to one keeps it from
    // running on past this test.
    cat.hangUp();  // the stalled refresh ends
    while (s.use_count() > 1) std::this_thread::yield();
}

TEST(HostileService, CancelledStartSendsNothingMore) {
    struct Case {
        const char* name;
        bool cancelBefore;  // else: cancelled while dialling
    } cases[] = {{"cancelled before the start", true}, {"cancelled while dialling", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tr = std::make_shared<Transport>();
        auto s = fake::newState(tr);
        s->q = std::make_shared<DanmuQueue>();
        std::stop_source cancel;
        if (c.cancelBefore)
            cancel.request_stop();
        else
            tr->onDial = [&] { cancel.request_stop(); };
        auto errq = std::make_shared<ErrorQueue>();
        detail::clientStart(s, cancel.get_token(), errq);
        // Cancelled beforehand, nothing is dialled; cancelled from onDial, the dial is on record
        // but no packet follows.
        EXPECT_EQ(tr->dialed().empty(), c.cancelBefore);
        EXPECT_TRUE(tr->written().empty());
        auto r = errq->receive();
        ASSERT_TRUE(r);
        // A cancel still yields a result, but one without an error.
        EXPECT_FALSE(*r);
        EXPECT_TRUE(errq->closed());
        EXPECT_TRUE(s->q->disposed());
    }
}

// Fails the n-th thread start from now on (1 = the next one).
struct FailThreadStart {
    // With n = 1 the first start makes the counter 1 and fails; the next makes it 2 and succeeds.
    // The hook captures this, so the destructor has to remove it.
    explicit FailThreadStart(int n) {
        detail::setThreadStartFault([this, n] { return ++starts == n; });
    }
    ~FailThreadStart() { detail::setThreadStartFault({}); }
    std::atomic<int> starts{0};
};

TEST(ThreadStartFailure, SessionThreadOfStartDanmu) {
    auto tr = std::make_shared<Transport>();
    ZelvoLive live(fake::newState(tr));
    LogCapture log;
    std::shared_ptr<ErrorQueue> errq;
    {
        // The scope limits the fault to StartDanmu; the checks below run with the hook removed.
        FailThreadStart fail(1);
        errq = live.StartDanmu({}, false);
    }
    auto r = errq->receive();
    ASSERT_TRUE(r && *r);
    EXPECT_NE((*r)->message().find("无法启动线程"), std::string::npos) << (*r)->message();
    EXPECT_TRUE(errq->closed());
    EXPECT_TRUE(live.GetDanmu().empty());  // returns at once, nothing runs
    EXPECT_TRUE(tr->dialed().empty());
    EXPECT_TRUE(contains(log.lines(), "停止获取弹幕"));
}

// The session's one thread does all its work: with no thread able to start, a whole
// session still enters the room, beats and ends on a cancel.
TEST(ThreadStartFailure, SessionNeedsNoThreadBesideItsOwn) {
    // LiveSession creates its own std::thread directly, so this does not stop the session from
    // starting.
    detail::setThreadStartFault([] { return true; });
    // Declared before r and so destroyed after it: the fault stays in force until the session
    // thread is joined.
    struct Restore {
        ~Restore() { detail::setThreadStartFault({}); }
    } restore;
    LogCapture log;
    LiveSession r;
    // The 1 ms is raised to the 1000 ms minimum. The push below makes the session enter again and
    // pick it up.
    r.answerMs = 1;  // beats every second from the next enter-room answer on
    r.send([](Service& v) { return v.push("ZtLiveScTicketInvalid", ""); });
    EXPECT_FALSE(r.settle().empty());
    // Using r.svc here would mean taking svcMu under the transport's lock, while send() and
    // written() call the transport with svcMu held.
    Service opener;  // this thread's own, used under the transport's lock only
    r.tr->waitWritten([&](const auto& w) {
        auto k = opener.kinds(w);
        return std::count(k.begin(), k.end(), "ZtLiveCsHeartbeat") >= 2;
    });
    EXPECT_FALSE(r.finish());
    EXPECT_EQ(r.tr->closeReasons(), std::vector<std::string>{""});
    EXPECT_FALSE(contains(log.lines(), "无法启动线程"));
}

}  // namespace
