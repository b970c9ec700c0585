/*
 * Runs requests through WebChain without sockets or threads and checks the replies: token refusals
 * and their delays, routing, error statuses and security headers. handle() either replies at once
 * or puts a token check in the checks queue; a check that passes can put a handler in the work
 * queue, and the fixture runs either queue when a test asks. send() drains only checks, so a test
 * that expects a handler's reply must call runWork() as well. Replies and the paths of handlers
 * that ran pile up in replies and handled across sends.
 */
#include <gtest/gtest.h>

#include <deque>

#include "web/chain.h"

namespace zl::web {
namespace {

using std::chrono::milliseconds;

// A chain whose token checks and worker hand-offs are queued for the test to run.
struct ChainFixture : ::testing::Test {
    std::string token = "right-token";
    AuthFailTable fails;
    std::deque<std::function<void()>> checks, work;
    std::vector<Response> replies;
    std::vector<std::string> handled;

    // With withMissing the files route keeps an empty handler, which the routing test expects to
    // answer 501.
    std::shared_ptr<WebChain> make(bool withMissing = false) {
        RouteHandlers h;
        for (const Route& r : kRoutes) {
            if (withMissing && r.id == RouteId::files) continue;
            std::string name(r.path);
            // The name is copied into the handler, since the local ends with its loop pass while
            // the handler runs later.
            h[static_cast<size_t>(r.id)] = RouteHandler{[this, name](const Request&) {
                                                            handled.push_back(name);
                                                            return replyTrue();
                                                        },
                                                        r.id == RouteId::page};
        }
        // Replaces the function the loop stored, so it must come after the loop; the throw has to
        // end as a 500 reply and not escape from runWork().
        h[static_cast<size_t>(RouteId::log)].fn = [](const Request&) -> Response {
            throw std::runtime_error("boom");
        };
        ChainEnv env;
        // Counts the reads, so a test can prove that a request was refused before the configured
        // token was looked up.
        env.currentToken = [this] {
            ++tokenReads;
            return token;
        };
        env.check = [this](std::function<void()> fn) { checks.push_back(std::move(fn)); };
        env.work = [this](std::function<void()> fn) { work.push_back(std::move(fn)); };
        return std::make_shared<WebChain>(std::move(env), fails, std::move(h));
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
    void send(std::shared_ptr<WebChain>& chain, Request r) {
        chain->handle(std::move(r), collect());
        runChecks();
    }
    static void runAll(std::deque<std::function<void()>>& q) {
        while (!q.empty()) {
            // The job leaves the queue before it runs, so a job may queue more, and the loop then
            // runs those too.
            auto fn = std::move(q.front());
            q.pop_front();
            fn();
        }
    }
    void runChecks() { runAll(checks); }
    void runWork() { runAll(work); }
};

void expectSecurityHeaders(const Response& r) {
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.header("Content-Security-Policy"),
              "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
              "'unsafe-inline'; img-src 'self' data:; media-src 'self'");
}

TEST_F(ChainFixture, WrongTokenWaitsItsDelayThenGetsTheFixedReply) {
    auto chain = make();
    send(chain, req("GET", "/api/status", "wrong"));
    ASSERT_EQ(replies.size(), 1u);
    const Response& r = replies[0];
    EXPECT_EQ(r.delay, milliseconds(100));  // the server holds it that long
    EXPECT_FALSE(r.authorised);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, R"({"error":"管理口令不正确，请在页面上重新输入"})");
    // 12 ASCII bytes around 17 characters of three UTF-8 bytes each: 12 + 51 = 63. Saving the
    // source in another encoding would change the count.
    EXPECT_EQ(r.body.size(), 63u);
    expectSecurityHeaders(r);
    EXPECT_TRUE(handled.empty());

    send(chain, req("GET", "/api/status", "wrong"));
    EXPECT_EQ(replies.back().delay, milliseconds(200));
    // A success resets the address's count.
    send(chain, req("GET", "/api/status", token));
    runWork();
    EXPECT_EQ(handled, std::vector<std::string>{"/api/status"});
    EXPECT_TRUE(replies.back().authorised);
    EXPECT_EQ(replies.back().delay, milliseconds(0));
    // Sending no token is a failure too; 100 ms and not 300 shows that the success cleared the two
    // before it.
    send(chain, req("GET", "/api/status"));
    EXPECT_EQ(replies.back().delay, milliseconds(100));
}

// An address waiting out its four delays is refused before its token is looked at: a right
// token among parallel guesses is not judged either, and the refusals count as failures.
TEST_F(ChainFixture, AnAddressWaitingItsMostGets429UnjudgedAndCounted) {
    auto chain = make();
    // These waits are 100, 200, 300 and 400 ms. The fixture's table is given no test clock, so the
    // sends that follow count on the first wait still running.
    for (int i = 0; i < 4; ++i) send(chain, req("GET", "/api/auth", "bad"));
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[3].delay, milliseconds(400));
    int reads = tokenReads;
    for (const char* tok : {"bad", "right-token"}) {
        send(chain, req("GET", "/api/auth", tok));
        const Response& r = replies.back();
        EXPECT_EQ(r.status, 429) << tok;
        EXPECT_EQ(r.delay, milliseconds(0));
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        expectSecurityHeaders(r);
    }
    EXPECT_EQ(tokenReads, reads);
    EXPECT_TRUE(handled.empty());
    // Another address is not affected.
    Request other = req("GET", "/api/auth", "bad");
    other.remoteAddr = "10.0.0.2:1";
    send(chain, std::move(other));
    EXPECT_EQ(replies.back().status, 401);
    EXPECT_EQ(replies.back().delay, milliseconds(100));
}

TEST_F(ChainFixture, NoConfiguredTokenRefusesEvenAnEmptyOne) {
    token.clear();
    auto chain = make();
    send(chain, req("GET", "/api/auth"));
    Request q = req("GET", "/api/auth");
    // The token is present but empty. It equals the cleared configured token and is still refused.
    q.rawQuery = "token=";
    send(chain, std::move(q));
    ASSERT_EQ(replies.size(), 2u);
    for (const Response& r : replies) EXPECT_EQ(r.status, 401);
    EXPECT_TRUE(handled.empty());
}

// Under /api/ the token comes first: an unknown path gives 401 without it and 404 with it, so a
// stranger cannot tell which routes exist. /api itself lies outside that and gives a plain 404. A
// wrong method gets 405 with the accepted ones in Allow.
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
        send(chain, req(c.method, c.path, c.withToken ? token : ""));
        runWork();
        ASSERT_EQ(replies.size(), 1u) << c.method << " " << c.path;
        if (c.status == 0) {
            EXPECT_EQ(replies[0].status, 401) << c.path;
            EXPECT_GT(replies[0].delay.count(), 0) << c.path;
            // Drops this case's failure so that it cannot lengthen a later case's wait.
            fails.authFailClear("10.0.0.1");
            continue;
        }
        EXPECT_EQ(replies[0].status, c.status) << c.method << " " << c.path;
        if (c.allow) {
            EXPECT_EQ(replies[0].header("Allow"), c.allow);
        }
        if (c.status != 200) {
            EXPECT_EQ(replies[0].header("Content-Type"), "text/plain; charset=utf-8") << c.path;
        }
        expectSecurityHeaders(replies[0]);
    }
}

// The page runs where it is met; the token check runs on its own threads, so a held
// settings lock cannot stop the loop and busy handler workers cannot stop a 401.
TEST_F(ChainFixture, TheTokenCheckRunsApartFromTheHandlers) {
    auto chain = make();
    // handle() is called directly and not through send(), so queued jobs stay put until the test
    // runs them; the page has replied by the time the call returns.
    chain->handle(req("GET", "/"), collect());
    EXPECT_EQ(replies.size(), 1u);
    chain->handle(req("GET", "/api/status", token), collect());
    chain->handle(req("GET", "/api/status", "wrong"), collect());
    EXPECT_EQ(tokenReads, 0);
    ASSERT_EQ(checks.size(), 2u);
    runChecks();
    EXPECT_EQ(tokenReads, 2);
    // The wrong one is answered although no handler worker ran.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].status, 401);
    // Only the right token led to a hand-off; the wrong one ended in its check.
    ASSERT_EQ(work.size(), 1u);
    runWork();
    EXPECT_EQ(replies.size(), 3u);
    EXPECT_EQ(handled, (std::vector<std::string>{"/", "/api/status"}));
}

TEST_F(ChainFixture, OversizedBodyClosesTheConnectionAfterTheReply) {
    auto chain = make();
    Request r = req("POST", "/api/config", token);
    // The flag alone drives the result here; the body stays empty.
    r.bodyTooLarge = true;
    send(chain, std::move(r));
    runWork();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].closeConnection);
    Request small = req("POST", "/api/config", token);
    send(chain, std::move(small));
    runWork();
    EXPECT_FALSE(replies[1].closeConnection);
}

}  // namespace
}  // namespace zl::web
