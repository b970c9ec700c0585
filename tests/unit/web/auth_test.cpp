/*
 * Checks the pieces that decide who a web request comes from and whether it may go on: the
 * client's address, the token it carries, its comparison with the configured one, and the table
 * that slows down repeated failures. The first three are plain functions. AuthFailTable keeps
 * state: authFailDelay adds a failure and returns the wait, saturated tells whether an address has
 * too many waits running, and authFailClear forgets the address. Its tests move time by hand
 * through FakeClock, so none of them sleeps.
 */
#include <gtest/gtest.h>

#include "web/auth.h"

namespace zl::web {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Request withHeaders(HeaderList h, std::string query = "") {
    Request r;
    r.headers = std::move(h);
    r.rawQuery = std::move(query);
    return r;
}

TEST(ClientIP, HostPartOfTheRemoteAddress) {
    struct Case {
        const char* remote;
        const char* want;
    } cases[] = {
        {"127.0.0.1:5555", "127.0.0.1"},
        {"[::1]:80", "::1"},
        {"[fe80::1%eth0]:80", "fe80::1%eth0"},
        {"no-port", "no-port"},
        {"::1", "::1"},  // an IPv6 literal without brackets does not split
        {"[::1:80", "[::1:80"},
        {"", ""},
    };
    for (const auto& c : cases) {
        Request r;
        r.remoteAddr = c.remote;
        EXPECT_EQ(clientIP(r), c.want) << c.remote;
    }
}

// The first source with a usable token wins: a Bearer header, then X-Auth-Token, then the query's
// token. Another scheme, a scheme without a token or a blank value falls through to the next. In
// the query case, %20q%2Bt+ decodes to q+t between two spaces, trimming leaves q+t, and the second
// token parameter is ignored.
TEST(AuthToken, SourcesInOrder) {
    struct Case {
        HeaderList headers;
        const char* query;
        const char* want;
    } cases[] = {
        {{{"Authorization", "Bearer abc"}}, "", "abc"},
        {{{"authorization", "  bEaReR   abc  "}}, "", "abc"},
        {{{"Authorization", "Bearer"}, {"X-Auth-Token", "x"}}, "", "x"},
        {{{"Authorization", "Bearer    "}, {"X-Auth-Token", "x"}}, "", "x"},
        {{{"Authorization", "Basic dXNlcjpwYXNz"}, {"X-Auth-Token", " fromheader "}},
         "",
         "fromheader"},
        {{{"Authorization", "Basic dXNlcjpwYXNz"}}, "a=1&token=%20q%2Bt+&token=second", "q+t"},
        {{{"X-Auth-Token", "   "}}, "token=fromquery", "fromquery"},
        {{{"Authorization", "Bearer first"}, {"X-Auth-Token", "second"}}, "token=third", "first"},
        {{}, "tokens=x", ""},
        {{}, "", ""},
    };
    for (const auto& c : cases) {
        Request r = withHeaders(c.headers, c.query);
        EXPECT_EQ(authTokenFromRequest(r), c.want) << c.query;
    }
}

TEST(AuthToken, MatchNeedsBothNonEmptyAndEqual) {
    EXPECT_TRUE(tokensMatch("secret-token", "secret-token"));
    EXPECT_FALSE(tokensMatch("secret-token", "secret-toke"));  // a prefix
    EXPECT_FALSE(tokensMatch("secret-token", "secret-tokem"));
    EXPECT_FALSE(tokensMatch("secret-token", "Xecret-token"));
    EXPECT_FALSE(tokensMatch("", ""));  // no configured token refuses everyone
    EXPECT_FALSE(tokensMatch("secret-token", ""));
    EXPECT_TRUE(tokensMatch("管理口令八个字符", "管理口令八个字符"));
}

struct FakeClock {
    std::chrono::system_clock::time_point t{seconds(1000000)};
    AuthFailTable::Clock fn() {
        // The lambda points at this object, so the clock must outlive the table; a test moves the
        // table's time by changing t.
        return [this] { return t; };
    }
};

TEST(AuthFail, DelayGrowsByStepsUpToTwoSecondsAndClears) {
    FakeClock clock;
    AuthFailTable t(clock.fn());
    std::vector<milliseconds> got;
    // Call i, from 0, returns (i + 1) * 100 ms until the twentieth reaches 2000, where later calls
    // stay.
    for (int i = 0; i < 25; ++i) got.push_back(t.authFailDelay("1.2.3.4"));
    EXPECT_EQ(got[0], milliseconds(100));
    EXPECT_EQ(got[1], milliseconds(200));
    EXPECT_EQ(got[4], milliseconds(500));
    EXPECT_EQ(got[18], milliseconds(1900));
    EXPECT_EQ(got[19], milliseconds(2000));
    EXPECT_EQ(got[24], milliseconds(2000));
    // Addresses count apart.
    EXPECT_EQ(t.authFailDelay("5.6.7.8"), milliseconds(100));
    t.authFailClear("1.2.3.4");
    EXPECT_EQ(t.authFailDelay("1.2.3.4"), milliseconds(100));
    t.authFailClear("never-seen");
    EXPECT_EQ(t.size(), 2u);
}

// 100,000 failing addresses keep the table at its bound; the least recently failing go first
// and come back with a fresh count, the others keep theirs.
TEST(AuthFail, BoundedWithTheOldestOutFirst) {
    FakeClock clock;
    AuthFailTable t(clock.fn());
    t.authFailDelay("kept");
    t.authFailDelay("dropped");
    t.authFailDelay("kept");  // now more recent than "dropped"
    for (int i = 0; i < 100000; ++i) {
        // Two failures before the loop and 200 in it keep this entry recent; the check after the
        // loop is its 203rd.
        if (i % 500 == 0) t.authFailDelay("kept");
        t.authFailDelay("flood" + std::to_string(i));
        ASSERT_LE(t.size(), AuthFailTable::kMaxEntries);
    }
    EXPECT_EQ(t.size(), AuthFailTable::kMaxEntries);
    EXPECT_EQ(t.authFailDelay("flood99999"), milliseconds(200));
    EXPECT_EQ(t.authFailDelay("kept"), AuthFailTable::kMaxDelay);  // its count went on
    EXPECT_EQ(t.authFailDelay("dropped"), milliseconds(100));
    EXPECT_EQ(t.authFailDelay("flood0"), milliseconds(100));
}

TEST(AuthFail, ForgetsAddressesIdleForTenMinutes) {
    FakeClock clock;
    AuthFailTable t(clock.fn());
    for (int i = 0; i < 3; ++i) t.authFailDelay("old");
    clock.t += seconds(600);
    t.authFailDelay("x");
    EXPECT_EQ(t.size(), 2u);  // exactly 600 s old is kept
    clock.t += seconds(1);
    t.authFailDelay("x");
    EXPECT_EQ(t.size(), 1u);
    // The three earlier failures are gone; a kept entry would give 400 ms here.
    EXPECT_EQ(t.authFailDelay("old"), milliseconds(100));
}

// Four delays at once per address; a refusal counts as a failure and ends no wait.
TEST(AuthFail, SaturatedWhileFourDelaysRun) {
    FakeClock clock;
    AuthFailTable t(clock.fn());
    EXPECT_FALSE(t.saturated("a"));
    for (int i = 0; i < AuthFailTable::kMaxWaiting; ++i) {
        EXPECT_FALSE(t.saturated("a"));
        t.authFailDelay("a");  // 100 .. 400 ms
    }
    EXPECT_TRUE(t.saturated("a"));
    // A call that answers true adds a failure itself, so these two raise the count from 4 to 6;
    // the calls that answered false added none.
    EXPECT_TRUE(t.saturated("a"));
    EXPECT_FALSE(t.saturated("b"));
    clock.t += milliseconds(100);  // the first wait is over
    EXPECT_FALSE(t.saturated("a"));
    EXPECT_EQ(t.authFailDelay("a"), milliseconds(700));  // 4 + 2 refused + this one
    // The waits of 200, 300 and 400 ms still run, and the new one of 700 makes four again.
    EXPECT_TRUE(t.saturated("a"));
    t.authFailClear("a");
    EXPECT_FALSE(t.saturated("a"));
}

}  // namespace
}  // namespace zl::web
