/*
 * Runs requests through a WebChain step by step on the test's own thread. The fixture supplies the
 * chain's environment: delayed callbacks land in timers, worker jobs in work, and each finished
 * response in replies. A request for an API path first becomes a job in work. Running that job
 * reads the token, then either calls the route's handler or queues a delayed refusal in timers.
 * send() drains the work queue but leaves timers alone, so a test sees a refusal only after
 * calling the stored callback itself.
 */
#include <gtest/gtest.h>

#include <deque>

#include "web/chain.h"

namespace zl::web {
namespace {

using std::chrono::milliseconds;

// A chain whose delays and worker hand-offs are queued for the test to run.
struct ChainFixture : ::testing::Test {
    std::string token = "right-token";
    // Held by the fixture so that a test can clear an address's count between requests.
    AuthFailTable fails;
    // Each entry keeps the requested delay beside its callback. Nothing fires on its own; tests
    // compare first and call second().
    std::vector<std::pair<milliseconds, std::function<void()>>> timers;
    std::deque<std::function<void()>> work;
    std::vector<Response> replies;
    std::vector<std::string> handled;

    // With withMissing the files route keeps an empty handler, which the routing test expects to
    // be answered with 501.
    WebChain make(bool withMissing = false) {
        RouteHandlers h;
        for (const Route& r : kRoutes) {
            if (withMissing && r.id == RouteId::files) continue;
            std::string name(r.path);
            // name is captured by value because the handler is called long after this loop has
            // ended. The last member is true for the page route alone, the one that is answered
            // without a worker job.
            h[static_cast<size_t>(r.id)] = RouteHandler{[this, name](const Request&) {
                                                            handled.push_back(name);
                                                            return replyTrue();
                                                        },
                                                        r.id == RouteId::page};
        }
        // Only fn is replaced, so the entry's other member keeps the value set in the loop. The
        // throw must come out of the chain as a 500 reply.
        h[static_cast<size_t>(RouteId::log)].fn = [](const Request&) -> Response {
            throw std::runtime_error("boom");
        };
        ChainEnv env;
        // The token is read from the fixture at each call, and tokenReads shows when and how often
        // the chain asks for it.
        env.currentToken = [this] {
            ++tokenReads;
            return token;
        };
        env.after = [this](milliseconds d, std::function<void()> fn) {
            timers.emplace_back(d, std::move(fn));
        };
        env.work = [this](std::function<void()> fn) { work.push_back(std::move(fn)); };
        return WebChain(std::move(env), fails, std::move(h));
    }
    Request req(std::string method, std::string path, std::string tok = "") {
        Request r;
        r.method = std::move(method);
        r.path = std::move(path);
        r.remoteAddr = "10.0.0.1:4000";
        if (!tok.empty()) r.headers.emplace_back("Authorization", "Bearer " + tok);
        return r;
    }
    Reply collect() {
        return [this](Response r) { replies.push_back(std::move(r)); };
    }
    int tokenReads = 0;
    void send(WebChain& chain, Request r) {
        chain.handle(std::move(r), collect());
        runWork();
    }
    void runWork() {
        while (!work.empty()) {
            // The job is taken off the queue before it runs, and the loop tests the queue again
            // afterwards, so a job queued by a running job is run as well.
            auto fn = std::move(work.front());
            work.pop_front();
            fn();
        }
    }
};

void expectSecurityHeaders(const Response& r) {
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    // The adjacent literals join into one string, so the policy has to match in full, spaces and
    // order included.
    EXPECT_EQ(r.header("Content-Security-Policy"),
              "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
              "'unsafe-inline'; img-src 'self' data:; media-src 'self'");
}

TEST_F(ChainFixture, WrongTokenWaitsItsDelayThenGetsTheFixedReply) {
    auto chain = make();
    send(chain, req("GET", "/api/status", "wrong"));
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].first, milliseconds(100));
    EXPECT_TRUE(replies.empty());  // nothing before the delay ends
    timers[0].second();
    ASSERT_EQ(replies.size(), 1u);
    const Response& r = replies[0];
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, R"({"error":"管理口令不正确，请在页面上重新输入"})");
    // Length is in bytes: 10 for the opening up to the text, 17 Chinese characters and marks at 3
    // bytes each, and 2 for the end, 10 + 51 + 2 = 63.
    EXPECT_EQ(r.body.size(), 63u);
    expectSecurityHeaders(r);
    EXPECT_TRUE(handled.empty());

    // A second failure from the same address doubles the wait to 200 ms. Its callback is never
    // fired here.
    send(chain, req("GET", "/api/status", "wrong"));
    EXPECT_EQ(timers.back().first, milliseconds(200));
    // A success resets the address's count.
    send(chain, req("GET", "/api/status", token));
    runWork();
    EXPECT_EQ(handled, std::vector<std::string>{"/api/status"});
    // A request without a token counts as a failure too. It gets 100 ms, not 300, because the
    // success before it cleared the count.
    send(chain, req("GET", "/api/status"));
    EXPECT_EQ(timers.back().first, milliseconds(100));
}

TEST_F(ChainFixture, BeyondFourWaitingFailuresAnAddressGets429AtOnce) {
    auto chain = make();
    // These four fill the waiting places with delays still unfired, so the fifth request below is
    // answered without a new timer.
    for (int i = 0; i < 4; ++i) send(chain, req("GET", "/api/auth", "bad"));
    send(chain, req("GET", "/api/auth", "bad"));
    ASSERT_EQ(timers.size(), 4u);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 429);
    EXPECT_EQ(replies[0].header("Content-Type"), "text/plain; charset=utf-8");
    expectSecurityHeaders(replies[0]);
    // The refused one was not counted: the next delay continues from four.
    timers[0].second();
    send(chain, req("GET", "/api/auth", "bad"));
    // Four counted failures make this the fifth, 5 x 100 ms. Had the refused request been counted,
    // the delay would be 600 ms.
    EXPECT_EQ(timers.back().first, milliseconds(500));
    // Another address is not affected, nor is a right token from the same one.
    Request other = req("GET", "/api/auth", "bad");
    other.remoteAddr = "10.0.0.2:1";
    send(chain, std::move(other));
    EXPECT_EQ(timers.back().first, milliseconds(100));
    size_t before = replies.size();
    // Failures from this address are still waiting at this point, yet the right token is answered
    // without a delay.
    send(chain, req("GET", "/api/auth", token));
    runWork();
    EXPECT_EQ(replies.size(), before + 1);
    EXPECT_EQ(replies.back().status, 200);
}

// A plain equality test would let an empty token match an empty setting. Both a request with no
// token and one with an explicit empty query token must be delayed as failures.
TEST_F(ChainFixture, NoConfiguredTokenRefusesEvenAnEmptyOne) {
    token.clear();
    auto chain = make();
    send(chain, req("GET", "/api/auth"));
    Request q = req("GET", "/api/auth");
    q.rawQuery = "token=";
    send(chain, std::move(q));
    EXPECT_EQ(timers.size(), 2u);
    EXPECT_TRUE(handled.empty());
}

// Each row sends one request and checks which stage answers it. An unknown path under /api/ gives
// 404 only to a caller with the token; without it the answer is the same delayed refusal as for a
// real route. The bare "/api" lies outside that check and gets 404 at once.
TEST_F(ChainFixture, RoutingAfterTheCheck) {
    auto chain = make(true);
    struct Case {
        const char* method;
        const char* path;
        bool withToken;
        int status;  // 0: delayed 401
        const char* allow;
    } cases[] = {
        {"GET", "/", false, 200, nullptr},           {"HEAD", "/", false, 200, nullptr},
        {"GET", "/index.html", false, 404, nullptr}, {"POST", "/", false, 405, "GET, HEAD"},
        {"GET", "/api/nothing", false, 0, nullptr},  {"GET", "/api/nothing", true, 404, nullptr},
        {"GET", "/api", false, 404, nullptr},        {"PUT", "/api/config", true, 405, "POST"},
        {"GET", "/api/files", true, 501, nullptr},   {"GET", "/api/log", true, 500, nullptr},
    };
    for (const auto& c : cases) {
        replies.clear();
        timers.clear();
        send(chain, req(c.method, c.path, c.withToken ? token : ""));
        runWork();
        if (c.status == 0) {
            EXPECT_EQ(timers.size(), 1u) << c.path;
            EXPECT_TRUE(replies.empty()) << c.path;
            // Clears the failure so that it does not carry over into later rows, which share the
            // same address.
            fails.authFailClear("10.0.0.1");
            continue;
        }
        ASSERT_EQ(replies.size(), 1u) << c.method << " " << c.path;
        EXPECT_EQ(replies[0].status, c.status) << c.method << " " << c.path;
        if (c.allow) {
            EXPECT_EQ(replies[0].header("Allow"), c.allow);
        }
        // Successful replies take their type from the handler, so only the error replies are
        // checked for plain text.
        if (c.status != 200) {
            EXPECT_EQ(replies[0].header("Content-Type"), "text/plain; charset=utf-8") << c.path;
        }
        expectSecurityHeaders(replies[0]);
    }
}

TEST_F(ChainFixture, OnlyQuickPagesRunOnTheLoop) {
    auto chain = make();
    // handle() is called directly here because send() would drain the queue and hide whether a job
    // was used.
    chain.handle(req("GET", "/"), collect());
    EXPECT_EQ(replies.size(), 1u);
    // The token is read on a worker: a held settings lock cannot stop the loop.
    chain.handle(req("GET", "/api/status", token), collect());
    // The zero shows that the token check itself waits for the worker, not just the handler.
    EXPECT_EQ(tokenReads, 0);
    EXPECT_EQ(replies.size(), 1u);
    ASSERT_EQ(work.size(), 1u);
    runWork();
    EXPECT_EQ(tokenReads, 1);
    EXPECT_EQ(replies.size(), 2u);
    EXPECT_EQ(handled, (std::vector<std::string>{"/", "/api/status"}));
}

TEST_F(ChainFixture, OversizedBodyClosesTheConnectionAfterTheReply) {
    auto chain = make();
    Request r = req("POST", "/api/config", token);
    r.bodyTooLarge = true;
    send(chain, std::move(r));
    runWork();
    ASSERT_EQ(replies.size(), 1u);
    // The fixture's handler returns the same reply for both requests, so the differing flag must
    // come from the chain reacting to bodyTooLarge.
    EXPECT_TRUE(replies[0].closeConnection);
    Request small = req("POST", "/api/config", token);
    send(chain, std::move(small));
    runWork();
    EXPECT_FALSE(replies[1].closeConnection);
}

}  // namespace
}  // namespace zl::web
