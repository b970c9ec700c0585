/*
 * Checks how the site's answers are fetched, unpacked, read and cached. The tests up to the
 * fixture call functions directly on answers and pages built in memory. The fixture joins a real
 * httpc::Client to a TLS server on the loopback address, which picks its reply by request path
 * from routes. A channel list is first staged and becomes visible to lookups with makeCurrent(); a
 * successful refresh() has the effect of both. Outcomes are read from return values, the recorded
 * requests, the retry waits summed in slept and the shared log buffer, which the fixture empties
 * before a test.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>
#include "gzip_bytes.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "core/log.h"
#include "httpc/gzip.h"
#include "site/hosts.h"
#include "site/http_client.h"
#include "site/json_fields.h"
#include "site/live_rooms.h"
#include "tls_server.h"

using namespace zl;
using testsrv::Reply;

namespace {

// Builds a status 200 response without a network. An empty encoding leaves the Content-Encoding
// header out altogether instead of sending it with an empty value.
httpc::Response answer(const std::string& encoding, const std::string& body) {
    httpc::Response r;
    r.status = 200;
    if (!encoding.empty()) r.headers.emplace_back("Content-Encoding", encoding);
    r.body = body;
    return r;
}

std::string logText() {
    return logBuffer().snapshot().str;
}

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa". The needles used here cannot overlap themselves, which makes the result a plain number
// of log entries.
size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// A body that claims gzip but does not unpack to its very end comes back byte for byte as it was
// received, not as an error and not half unpacked.
TEST(GetBody, UnpacksOnlyRealGzip) {
    const std::string json = R"({"result":0,"名字":"主播"})";
    const std::string gz = gzipBytes(json);
    struct Case {
        const char* what;
        std::string encoding, body, want;
    };
    // The truncated case loses 6 bytes of the 8-byte gzip trailer, so the compressed data is
    // complete and just the checksum and length are cut. Unpacking that ignored the trailer would
    // return json here and fail the case.
    const Case cases[] = {
        {"gzip answer", "gzip", gz, json},
        {"two gzip members", "gzip", gzipBytes("ab") + gzipBytes("cd"), "abcd"},
        {"claims gzip, is plain", "gzip", json, json},
        {"truncated gzip", "gzip", gz.substr(0, gz.size() - 6), gz.substr(0, gz.size() - 6)},
        {"gzip then garbage", "gzip", gz + "xyz", gz + "xyz"},
        {"empty body", "gzip", "", ""},
        {"other encoding left alone", "br", gz, gz},
        {"only exact gzip counts", "GZIP", gz, gz},
        {"no encoding", "", gz, gz},
    };
    for (const auto& c : cases) {
        auto body = getBody(answer(c.encoding, c.body));
        // Has to be an ASSERT: the next line dereferences body, which holds no value after a
        // failure.
        ASSERT_TRUE(body.ok()) << c.what << ": " << body.error().message();
        EXPECT_EQ(*body, c.want) << c.what;
    }
}

TEST(GetBody, OneCapForReceivedAndUnpackedBytes) {
    // 1,048,576 equal bytes pack to a small fraction of that, so the packed answer stays far below
    // the caps used here and can exceed them by its unpacked size alone.
    const std::string big(1 << 20, 'a');
    const std::string gz = gzipBytes(big);
    // The cap is inclusive: a body of exactly the cap's size passes, while one byte less of cap
    // refuses the same body below.
    EXPECT_EQ(getBody(answer("gzip", gz), big.size()).value(), big);
    // The third argument asks for spare capacity behind the text. It changes the string's
    // capacity, not its size, so that a parser reading past the end stays inside the allocation.
    auto padded = getBody(answer("gzip", gz), big.size(), 64);
    EXPECT_GE(padded->capacity(), big.size() + 64);
    // Past the cap the answer fails: its compressed bytes are not the answer either.
    auto over = getBody(answer("gzip", gz), big.size() - 1);
    ASSERT_FALSE(over.ok());
    // The suffix tells the two refusals apart: with it the unpacked size was over the cap, without
    // it the received bytes already were.
    EXPECT_EQ(over.error().message(), httpc::bodyTooLarge(big.size() - 1) + " after unpacking");
    auto raw = getBody(answer("", big), big.size() - 1);
    ASSERT_FALSE(raw.ok());
    EXPECT_EQ(raw.error().message(), httpc::bodyTooLarge(big.size() - 1));
    // Ties the default cap of getBody to the client's own. If one were changed alone, bodies
    // between the two sizes would pass one stage and fail at the other.
    EXPECT_EQ(kMaxAnswerBody, httpc::Options{}.maxBody);
}

TEST(ReusedParser, GivesBackTheCapacityOfAnOutsizedAnswer) {
    ReusedParser p;
    // Runs one full use of the parser: get(), parse, read, done(). The document is the string plus
    // four characters of brackets and quotes, so size 1000 parses 1004 bytes.
    auto parse = [&](size_t size) {
        std::string doc = "[\"" + std::string(size, 'x') + "\"]";
        // The false passed to parse() tells simdjson not to copy the input into a padded buffer,
        // so the caller must provide the padding. Without this reserve the parser could read
        // beyond the allocation.
        doc.reserve(doc.size() + simdjson::SIMDJSON_PADDING);
        simdjson::dom::element el;
        EXPECT_EQ(p.get().parse(doc.data(), doc.size(), false).get(el), simdjson::SUCCESS);
        EXPECT_EQ(el.at(0).get_string().value().size(), size);
        // Comes last because el points into memory the parser owns, and done() may give that
        // memory back.
        p.done();
    };
    parse(1000);
    const size_t normal = p.capacity();
    EXPECT_GE(normal, 1000u);
    parse(1000);
    EXPECT_EQ(p.capacity(), normal);  // kept for reuse
    // 8 MiB of text pushes the capacity above what is kept. After done() it must be back at or
    // under kKeptCapacity, and the small parse that follows shows that the parser can grow again
    // from there.
    parse(8u << 20);
    EXPECT_LE(p.capacity(), ReusedParser::kKeptCapacity);
    parse(1000);
    EXPECT_GE(p.capacity(), 1000u);
}

// Each variable is judged by itself: a host with a port is taken for live, while the value with a
// path leaves mobile at its default and does not affect live.
TEST(Hosts, FromEnvKeepsDefaultsForBadValues) {
    setenv("ZELVO_LIVE_HOST", "127.0.0.1:9443", 1);
    setenv("ZELVO_MOBILE_HOST", "evil.example/path", 1);
    // Cleared so that the default is what gets tested even when the environment running the tests
    // sets this variable.
    unsetenv("ZELVO_API_HOST");
    SiteHosts h = SiteHosts::fromEnv();
    // The environment belongs to the whole process, so the variables go as soon as they have been
    // read, before a later test can pick them up.
    unsetenv("ZELVO_LIVE_HOST");
    unsetenv("ZELVO_MOBILE_HOST");
    EXPECT_EQ(h.live, "127.0.0.1:9443");
    EXPECT_EQ(h.mobile, "m.zelvo.example");
    EXPECT_EQ(h.api, "api.zelvo.example");
}

// The result has two levels: no value means that the page was refused, an empty string that it was
// read and has no tip. The table therefore asserts a value even for the cases that expect "".
TEST(ClosedTip, Table) {
    struct Case {
        const char* what;
        std::string html, text;
    };
    // The rules these rows pin down: the element must be a p, closed-tip must be one whole word of
    // its class list, nested text belongs to the tip, and several tips are joined without a
    // separator or trimming.
    const Case cases[] = {
        {"ended", R"(<html><body><p class="closed-tip">直播已结束</p></body></html>)",
         "直播已结束"},
        {"other text", R"(<p class="closed-tip">主播暂时离开</p>)", "主播暂时离开"},
        {"no tip", R"(<div class="player"><p>正在直播</p></div>)", ""},
        {"class among others", R"(<p class="tip closed-tip big">直播已结束</p>)", "直播已结束"},
        {"not a p", R"(<div class="closed-tip">直播已结束</div>)", ""},
        {"class prefix is not the class", R"(<p class="closed-tips">直播已结束</p>)", ""},
        {"nested inline text", R"(<p class="closed-tip">直播<span>已</span>结束</p>)",
         "直播已结束"},
        {"several joined", R"(<p class="closed-tip">直播</p><p class="closed-tip">已结束</p>)",
         "直播已结束"},
        {"blanks kept", R"(<p class="closed-tip"> 直播已结束 </p>)", " 直播已结束 "},
        {"unclosed tags", R"(<p class=closed-tip>直播已结束<div>)", "直播已结束"},
        {"comment ignored", R"(<p class="closed-tip">直播<!--x-->已结束</p>)", "直播已结束"},
    };
    for (const auto& c : cases) {
        auto t = closedTipText(c.html);
        ASSERT_TRUE(t.has_value()) << c.what;
        EXPECT_EQ(*t, c.text) << c.what;
    }
}

// The page has to be refused before the costly parse, by its nesting depth or its number of tags,
// yet ordinary large pages must still get through.
TEST(ClosedTip, HostilePagesAreRefusedQuickly) {
    auto repeat = [](const std::string& piece, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += piece;
        return out;
    };
    const std::string tip = R"(<p class="closed-tip">直播已结束</p>)";
    struct Case {
        const char* what;
        std::string html;
        bool parsed;
    };
    // In the stray end tag row no span is open, so each </span> closes nothing and the divs still
    // nest 100,000 deep; a counter that subtracted one per end tag would see a depth near zero.
    // The br elements do not nest at all, so that page is refused for its 60,000 tags. The
    // accepted sibling row has 5,000 pairs but a depth of two.
    const Case cases[] = {
        // Unbounded, 100,000 nested elements take the parser minutes.
        {"deep nesting", repeat("<div>", 100000) + tip, false},
        {"stray end tags do not hide depth", repeat("<div></span>", 100000) + tip, false},
        {"too many tags", repeat("<br>", 60000) + tip, false},
        {"closed siblings are fine", repeat("<div><span>x</span></div>", 5000) + tip, true},
        {"markup inside scripts is not counted",
         "<script>" + repeat("<div>", 5000) + "</script>" + tip, true},
        {"markup inside comments is not counted", "<!--" + repeat("<div>", 5000) + "-->" + tip,
         true},
        {"moderate nesting", repeat("<div>", 500) + tip, true},
    };
    for (const auto& c : cases) {
        auto start = std::chrono::steady_clock::now();
        auto t = closedTipText(c.html);
        EXPECT_EQ(t.has_value(), c.parsed) << c.what;
        if (t) {
            EXPECT_EQ(*t, "直播已结束") << c.what;
        }
        // The time limit holds for accepted pages as well as refused ones, so a limit raised too
        // far shows up here as a slow parse.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.what;
    }
}

// One page of 500 elements, 25 bytes each and 12,500 in total, is parsed under two budgets. Only
// the second argument differs, so the refusal at 4096 bytes comes from the memory budget and not
// from depth or tag count.
TEST(ClosedTip, MemoryBudgetAbandonsTheParse) {
    std::string html;
    for (int i = 0; i < 500; ++i) html += "<div class=\"c\">text</div>";
    EXPECT_FALSE(closedTipText(html, 4096).has_value());
    EXPECT_TRUE(closedTipText(html, 16u << 20).has_value());
}

TEST(QuoteBody, CutsOnCharacterBoundary) {
    EXPECT_EQ(quoteBody("short"), "short");
    std::string zh;
    while (zh.size() < kMaxQuotedBody + 10) zh += "直";
    // The text is longer than the limit by at least 10 bytes, so it must be cut. Each character
    // takes three bytes: with a limit of 100, for example, the longest valid cut would be 33
    // characters or 99 bytes. The assertion below allows three more bytes for the dots.
    std::string q = quoteBody(zh);
    ASSERT_LE(q.size(), kMaxQuotedBody + 3);
    EXPECT_EQ(q.substr(q.size() - 3), "...");
    EXPECT_EQ((q.size() - 3) % 3, 0u);  // whole three-byte characters only
}

// A loopback site: handlers by path, and a record of the requests.
class SiteTest : public ::testing::Test {
  protected:
    // Runs once for the whole suite, so the tests share one certificate authority instead of
    // generating keys again for each test.
    static void SetUpTestSuite() {
        pki_ = new testsrv::Pki(testsrv::makePki("site test CA"));
        // The process id in the name keeps test processes running side by side from overwriting or
        // deleting each other's CA file.
        caFile_ = new std::string((std::filesystem::temp_directory_path() /
                                   ("site-ca." + std::to_string(::getpid()) + ".pem"))
                                      .string());
        // The stream is a temporary, closed at the end of this statement, so the certificate is
        // completely on disk before a client is told to load it.
        std::ofstream(*caFile_) << pki_->caPem;
    }
    static void TearDownTestSuite() {
        std::filesystem::remove(*caFile_);
        delete caFile_;
        delete pki_;
    }

    void SetUp() override {
        logBuffer().reset();
        httpc::Options o;
        o.caFile = *caFile_;
        client = std::make_unique<httpc::Client>(o);
        // The query string is cut off before the lookup, so one route serves every count or
        // authorId and its handler can tell them apart by r.target. A path without a route gets a
        // 404.
        srv = std::make_unique<testsrv::TlsServer>(*pki_, [this](const testsrv::RawRequest& r) {
            // Held while the handler runs, too. A handler must therefore not call route(), which
            // takes the same non-recursive mutex and would block for good.
            std::lock_guard lk(mu);
            std::string path = r.target.substr(0, r.target.find('?'));
            auto it = routes.find(path);
            if (it == routes.end()) return Reply{testsrv::httpAnswer(404, {}, "not found")};
            return Reply{it->second(r)};
        });
        // The port is known only after the server has been created, so the hosts are filled in
        // here and not earlier.
        hosts.live = hosts.mobile = "127.0.0.1:" + std::to_string(srv->port());
        req.setDeviceID("DID123");
        rooms = std::make_unique<LiveRooms>(req, hosts, client.get());
        // Retry waits are added up instead of slept, so tests can check their length without
        // taking that long.
        rooms->setRetrySleeper([this](std::chrono::milliseconds d) { slept += d; });
    }

    // Replaces an earlier handler for the same path, which lets a test change the site's answer
    // between two requests.
    void route(const std::string& path, std::function<std::string(const testsrv::RawRequest&)> f) {
        std::lock_guard lk(mu);
        routes[path] = std::move(f);
    }
    void routeJSON(const std::string& path, std::string body) {
        route(path, [body](const auto&) {
            return testsrv::httpAnswer(200, {{"Content-Type", "application/json"}}, body);
        });
    }
    // Paths with their query strings, in the order in which the server recorded the requests.
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const auto& r : srv->requests()) out.push_back(r.target);
        return out;
    }

    // Wraps ready-made JSON entries, separated by commas, in a channel list answer. The defaults
    // describe a good, complete list: result 0 and the cursor "no_more". Arguments are inserted
    // without escaping, so a quote in one of them would break the JSON.
    static std::string list(const std::string& lives, const std::string& cursor = "no_more",
                            int result = 0) {
        return R"({"channelListData":{"result":)" + std::to_string(result) + R"(,"pcursor":")" +
               cursor + R"(","liveList":[)" + lives + "]}}";
    }
    static std::string live(int64_t uid, const std::string& name, const std::string& title,
                            const std::string& id) {
        return R"({"authorId":)" + std::to_string(uid) + R"(,"liveId":")" + id + R"(","title":")" +
               title + R"(","user":{"name":")" + name + R"("}})";
    }

    static testsrv::Pki* pki_;
    static std::string* caFile_;
    // Members are destroyed in reverse order, so mu and routes must stay declared before srv: the
    // server's handler uses both until the server is gone.
    std::mutex mu;
    std::map<std::string, std::function<std::string(const testsrv::RawRequest&)>> routes;
    std::unique_ptr<httpc::Client> client;
    std::unique_ptr<testsrv::TlsServer> srv;
    SiteHosts hosts;
    Requester req;
    // Declared after client, hosts and req, from which it is built, so it is destroyed before the
    // client it points to.
    std::unique_ptr<LiveRooms> rooms;
    std::chrono::milliseconds slept{0};
};
testsrv::Pki* SiteTest::pki_ = nullptr;
std::string* SiteTest::caFile_ = nullptr;

TEST_F(SiteTest, DoRequestSendsDefaultsCookiesAndHeaders) {
    route("/echo", [](const auto&) { return testsrv::httpAnswer(418, {}, "teapot"); });
    httpClient c;
    c.client = client.get();
    c.url = srv->url("/echo");
    auto r = req.doRequest(c);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 418);  // the status is not judged
    EXPECT_EQ(r->body, "teapot");

    c.method = "POST";
    c.body = "a=1";
    // The second cookie must be dropped, since a semicolon in its name would split the Cookie
    // header. What arrives is "k=v; _did=DID123", with the device id after the caller's own
    // cookies.
    c.cookies = {{"k", "v"}, {"bad;", "x"}};
    c.userAgent = "UA/1";
    c.contentType = "application/x-www-form-urlencoded";
    c.referer = "https://live.zelvo.example/";
    ASSERT_TRUE(req.doRequest(c).ok());

    auto reqs = srv->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].header("User-Agent"), kDesktopUA);
    EXPECT_EQ(reqs[0].header("Cookie"), "_did=DID123");
    EXPECT_EQ(reqs[0].header("Accept-Encoding"), "gzip");
    EXPECT_EQ(reqs[0].header("Referer"), "");
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].body, "a=1");
    EXPECT_EQ(reqs[1].header("User-Agent"), "UA/1");
    EXPECT_EQ(reqs[1].header("Cookie"), "k=v; _did=DID123");
    EXPECT_EQ(reqs[1].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(reqs[1].header("Referer"), "https://live.zelvo.example/");
}

TEST_F(SiteTest, DoRequestErrors) {
    httpClient c;
    // Neither url nor client is set yet. The empty url is reported first, and the server must not
    // have seen a request.
    auto r = req.doRequest(c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "请求的 url 不能为空");
    EXPECT_TRUE(srv->requests().empty());

    c.client = client.get();
    c.url = "https://127.0.0.1:1/x";
    r = req.doRequest(c);
    ASSERT_FALSE(r.ok());
    // Finding the text at position 0 with rfind is a prefix test. The rest of the message is the
    // network error, whose wording differs between systems.
    EXPECT_EQ(r.error().message().rfind("请求 https://127.0.0.1:1/x 时出错，错误为 ", 0), 0u)
        << r.error().message();
    EXPECT_NE(logText().find("[ERROR] Recovering from panic in doRequest(), the error is: "),
              std::string::npos);
}

TEST_F(SiteTest, ListCountEscalatesUntilComplete) {
    route("/api/channel/list", [](const testsrv::RawRequest& r) {
        // The "&" closes the number, so a count of 10000000 would not match by its first digits.
        bool done = r.target.find("count=1000000&") != std::string::npos;
        return testsrv::httpAnswer(200, {},
                                   list(live(7, "七", "标题", "L7"), done ? "no_more" : "MTAw"));
    });
    ASSERT_TRUE(rooms->fetchAllRooms());
    // An incomplete answer leads to the same request with ten times the count, again from pcursor
    // 0. The returned cursor is not followed.
    EXPECT_EQ(targets(), (std::vector<std::string>{"/api/channel/list?count=10000&pcursor=0",
                                                   "/api/channel/list?count=100000&pcursor=0",
                                                   "/api/channel/list?count=1000000&pcursor=0"}));
    EXPECT_FALSE(rooms->isLiveOn(7));  // staged only
    rooms->makeCurrent();
    EXPECT_TRUE(rooms->isLiveOn(7));
}

TEST_F(SiteTest, ListNeverCompleteStopsAtOneHundredMillion) {
    routeJSON("/api/channel/list", list(live(7, "七", "标题", "L7"), "more"));
    EXPECT_FALSE(rooms->refresh());
    auto t = targets();
    // The counts run from 10,000 to 100,000,000 in steps of ten, which makes five requests before
    // giving up.
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t.back(), "/api/channel/list?count=100000000&pcursor=0");
    EXPECT_EQ(count(logText(), "[ERROR] 获取正在直播的直播间列表失败\n"), 1u);
    // Each of the five answers did contain uid 7, but an incomplete list must not be published in
    // part.
    EXPECT_EQ(rooms->size(), 0u);
}

TEST_F(SiteTest, RefreshReplacesTheCacheWhole) {
    routeJSON("/api/channel/list",
              list(live(1, "甲", "标题一", "A1") + "," + live(2, "乙", "标题二", "B2")));
    ASSERT_TRUE(rooms->refresh());
    EXPECT_EQ(rooms->size(), 2u);
    EXPECT_EQ(rooms->cachedLiveID(2), "B2");
    EXPECT_EQ(rooms->getTitle(1), "标题一");  // cached: no request
    EXPECT_EQ(rooms->getName(2), "乙");
    using Titles = std::vector<std::optional<std::string>>;
    // Titles come back in the order asked, not in cache order. A uid that is not cached gives
    // nullopt, which stays distinct from a live with an empty title.
    EXPECT_EQ(rooms->cachedTitles({2, 7, 1}), (Titles{"标题二", std::nullopt, "标题一"}));

    // Gzip-encoded answer, one live gone, one new.
    route("/api/channel/list", [](const auto&) {
        return testsrv::httpAnswer(200, {{"Content-Encoding", "gzip"}},
                                   gzipBytes(list(live(3, "丙", "标题三", "C3"))));
    });
    ASSERT_TRUE(rooms->refresh());
    EXPECT_FALSE(rooms->isLiveOn(1));
    EXPECT_FALSE(rooms->isLiveOn(2));
    EXPECT_EQ(rooms->cachedName(3), "丙");
    EXPECT_EQ(rooms->cachedTitles({1, 3}), (Titles{std::nullopt, "标题三"}));

    // A failed pass (result 1) keeps the previous lives and logs the answer.
    routeJSON("/api/channel/list", list(live(9, "九", "x", "Z"), "no_more", 1));
    logBuffer().reset();
    EXPECT_FALSE(rooms->refresh());
    EXPECT_TRUE(rooms->isLiveOn(3));
    EXPECT_FALSE(rooms->isLiveOn(9));
    EXPECT_NE(logText().find("[ERROR] fetchLiveRoom() error: 无法获取Zelvo直播间列表，响应为：{"),
              std::string::npos);

    // Not JSON at all: also a failed pass.
    routeJSON("/api/channel/list", "<html>busy</html>");
    EXPECT_FALSE(rooms->refresh());
    EXPECT_TRUE(rooms->isLiveOn(3));

    // An empty list warns on every pass and empties the cache.
    routeJSON("/api/channel/list", list(""));
    logBuffer().reset();
    // An empty list is a success, unlike the two failed passes above, so here the previous lives
    // really are dropped.
    EXPECT_TRUE(rooms->refresh());
    EXPECT_TRUE(rooms->refresh());
    EXPECT_EQ(rooms->size(), 0u);
    EXPECT_EQ(count(logText(), "[WARN] 没有人在直播\n"), 2u);
}

TEST_F(SiteTest, ListEntriesAreValidated) {
    struct Case {
        const char* what;
        std::string body;
        bool ok;
        std::map<int64_t, liveRoom> want;
    };
    // Bad entries and bad fields are forgiven, a bad frame is not: an unusable uid skips its
    // entry, a wrong type reads as empty, but a missing or textual result fails the whole list.
    // Duplicates go two ways: between entries the later one wins, within one object the first key
    // does. In the last row two invalid bytes give two U+FFFD, while a character cut after two of
    // its three bytes gives one.
    const Case cases[] = {
        {"fields", list(live(5, "名", "题", "ID5")), true, {{5, {"名", "题", "ID5"}}}},
        {"missing strings are empty", list(R"({"authorId":5})"), true, {{5, {"", "", ""}}}},
        {"wrong types are empty",
         list(R"({"authorId":5,"title":3,"liveId":null,"user":"x"})"),
         true,
         {{5, {"", "", ""}}}},
        {"unusable uids skipped",
         list(R"({"authorId":"5"},{"authorId":-1},{"authorId":1.5},7,[],{"title":"t"})"),
         true,
         {}},
        {"later duplicate wins",
         list(live(5, "a", "b", "c") + "," + live(5, "d", "e", "f")),
         true,
         {{5, {"d", "e", "f"}}}},
        {"first key of an object counts",
         R"({"channelListData":{"result":0,"pcursor":"no_more","liveList":[{"authorId":5,"authorId":6,"title":"x"}]}})",
         true,
         {{5, {"", "x", ""}}}},
        {"keys in any order",
         R"({"channelListData":{"liveList":[{"authorId":5,"liveId":"q"}],"pcursor":"no_more","result":0}})",
         true,
         {{5, {"", "", "q"}}}},
        {"escapes decoded",
         list(R"({"authorId":5,"title":"a\"b\u4e2d"})"),
         true,
         {{5, {"", "a\"b中", ""}}}},
        {"no result", R"({"channelListData":{"pcursor":"no_more","liveList":[]}})", false, {}},
        {"result as text", R"({"channelListData":{"result":"0","pcursor":"no_more"}})", false, {}},
        {"no channelListData", R"({"result":0})", false, {}},
        {"trailing garbage", list(live(5, "a", "b", "c")) + "}", false, {}},
        {"truncated", list(live(5, "a", "b", "c")).substr(0, 40), false, {}},
        // One bad byte must not cost the whole list: it reads as U+FFFD.
        {"bad utf-8 repaired",
         list(live(5, "\xff\xfe", "b\xe4\xb8", "c")),
         true,
         {{5, {"\uFFFD\uFFFD", "b\uFFFD", "c"}}}},
    };
    for (const auto& c : cases) {
        std::string body = c.body;
        auto r = rooms->stageListBody(body);
        ASSERT_EQ(r.ok(), c.ok) << c.what << (r.ok() ? "" : r.error().message());
        if (!c.ok) {
            EXPECT_EQ(r.error().message().rfind("fetchLiveRoom() error: ", 0), 0u) << c.what;
            // A refused body must not reach makeCurrent(); there is nothing valid to publish.
            continue;
        }
        EXPECT_TRUE(*r) << c.what;
        rooms->makeCurrent();
        std::map<int64_t, liveRoom> got;
        rooms->forEachRoom([&](int64_t uid, const liveRoom& lr) { got[uid] = lr; });
        // Compares the complete cache, so an entry left over from an earlier row would fail the
        // case as well.
        EXPECT_EQ(got, c.want) << c.what;
    }
}

TEST_F(SiteTest, LiveInfoAndLookupsWithFallback) {
    route("/api/live/info", [](const testsrv::RawRequest& r) {
        if (r.target == "/api/live/info?authorId=11")
            return testsrv::httpAnswer(
                200, {}, R"({"result":0,"liveId":"LV11","title":"夜谈","user":{"name":"十一"}})");
        if (r.target == "/api/live/info?authorId=12")
            return testsrv::httpAnswer(200, {},
                                       R"({"result":0,"title":"旧标题","user":{"name":"十二"}})");
        return testsrv::httpAnswer(200, {}, R"({"result":2,"error_msg":"no user"})");
    });
    auto r = rooms->fetchLiveInfo(12);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->first);
    // Without a liveId the streamer is not live. The name is kept, but the title in the answer
    // belongs to an earlier live and is dropped.
    EXPECT_EQ(r->second, (liveRoom{"十二", "", ""}));
    r = rooms->fetchLiveInfo(11);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->first);
    EXPECT_EQ(r->second, (liveRoom{"十一", "夜谈", "LV11"}));

    // No list has been fetched in this test, so the cache is empty and these lookups have to ask
    // the live info address.
    EXPECT_EQ(rooms->getName(12), "十二");
    EXPECT_EQ(rooms->getTitle(12), "");
    EXPECT_EQ(rooms->getTitle(11), "夜谈");
    EXPECT_EQ(rooms->getLiveID(11), "LV11");
    EXPECT_EQ(rooms->getLiveID(12), "");
    // Being offline is a valid answer, not a failure, so the empty results for uid 12 must not
    // have caused retries.
    EXPECT_EQ(slept.count(), 0);

    // Unknown uid: three attempts 2 s apart, then empty.
    r = rooms->fetchLiveInfo(13);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              R"(无法获取uid为13的主播的直播信息，响应为：{"result":2,"error_msg":"no user"})");
    size_t before = srv->requests().size();
    EXPECT_EQ(rooms->getName(13), "");
    EXPECT_EQ(srv->requests().size() - before, 3u);
    // That is one 2 s wait per request. Waits only between the three requests would add up to 4 s.
    EXPECT_EQ(slept, std::chrono::seconds(6));
    EXPECT_EQ(rooms->cachedName(13), "");

    // Invalid UTF-8 and an unpaired surrogate in the kept texts are repaired, not refused.
    routeJSON("/api/live/info",
              "{\"result\":0,\"liveId\":\"L\xff\",\"title\":\"\xe5\xa4\x9c\xe8\\ud800\","
              "\"cover\":\"\xc0\",\"user\":{\"name\":\"\xe5\x8d\x81\x80\"}}");
    r = rooms->fetchLiveInfo(11);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->first);
    // In the title a lone lead byte and the unpaired surrogate escape become one U+FFFD each; the
    // stray byte after the name's first character becomes another. The invalid byte in cover, a
    // field that is not kept, does not fail the answer either.
    EXPECT_EQ(r->second, (liveRoom{"十\uFFFD", "夜\uFFFD\uFFFD", "L\uFFFD"}));

    // Not JSON: wrapped with the function's name.
    routeJSON("/api/live/info", "oops");
    r = rooms->fetchLiveInfo(11);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("fetchLiveInfo() error: ", 0), 0u);
}

TEST_F(SiteTest, PageCheck) {
    std::string page;
    // The handler captures page by reference, so assigning to page changes what the next request
    // receives.
    route("/live/detail/21", [&](const testsrv::RawRequest& r) {
        EXPECT_EQ(r.header("User-Agent"), kMobileUA);
        return testsrv::httpAnswer(200, {{"Content-Encoding", "gzip"}}, gzipBytes(page));
    });
    streamer s{21, "廿一", true, true, 0};
    page = R"(<html><body><p class="closed-tip">直播已结束</p></body></html>)";
    EXPECT_FALSE(rooms->isLiveOnByPage(s));
    page = R"(<html><body><p class="closed-tip">稍后回来</p></body></html>)";
    // Only the exact text 直播已结束 counts as ended. A different tip, or none at all, leaves the
    // streamer live.
    EXPECT_TRUE(rooms->isLiveOnByPage(s));
    page = R"(<html><body><video></video></body></html>)";
    EXPECT_TRUE(rooms->isLiveOnByPage(s));
    EXPECT_EQ(logText(), "");

    // A page past the cap fails the check, plain or packed: its compressed bytes must not be
    // read as a page without a tip (live).
    std::string huge(kMaxLivePage + 1, ' ');
    page = huge;
    EXPECT_FALSE(rooms->isLiveOnByPage(s));
    // The same page is now sent plain, so the cap is hit by the received bytes instead of during
    // unpacking.
    route("/live/detail/21", [&](const auto&) { return testsrv::httpAnswer(200, {}, huge); });
    EXPECT_FALSE(rooms->isLiveOnByPage(s));
    std::string log = logText();
    EXPECT_EQ(count(log, "[ERROR] Recovering from panic in isLiveOnByPage(), the error is: 请求 "),
              2u)
        << log;
    EXPECT_NE(log.find(httpc::bodyTooLarge(kMaxLivePage) + " after unpacking"), std::string::npos);
    // The newline directly after the message keeps this from matching the packed case, whose line
    // goes on with " after unpacking".
    EXPECT_NE(log.find(httpc::bodyTooLarge(kMaxLivePage) + "\n"), std::string::npos);
    EXPECT_EQ(count(log, "[ERROR] 获取廿一（21）的直播页面时出错\n"), 2u);
    logBuffer().reset();

    // Uid 22 has no route, so the server answers 404 with "not found". The status is not judged;
    // what decides is that the body has no tip.
    streamer gone{22, "廿二", true, true, 0};  // 404 page without a tip: live
    EXPECT_TRUE(rooms->isLiveOnByPage(gone));

    srv.reset();  // the site is down: not live, two error lines
    EXPECT_FALSE(rooms->isLiveOnByPage(s));
    log = logText();
    EXPECT_NE(log.find("[ERROR] Recovering from panic in isLiveOnByPage(), the error is: 请求 "),
              std::string::npos);
    EXPECT_NE(log.find("[ERROR] 获取廿一（21）的直播页面时出错\n"), std::string::npos);
}

TEST_F(SiteTest, URLs) {
    EXPECT_EQ(rooms->getURL(123), "https://" + hosts.live + "/live/123");
}

TEST_F(SiteTest, ReadersRunDuringRefreshes) {
    routeJSON("/api/channel/list", list(live(1, "甲", "标题一", "A1")));
    ASSERT_TRUE(rooms->refresh());
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                if (rooms->isLiveOn(1)) {
                    // These are two separate lookups, so a refresh may fall between them. The
                    // check holds because every pass lists the same live and replaces the old one
                    // in a single step; a cache emptied first and then filled would show up here
                    // as an empty id.
                    EXPECT_EQ(rooms->cachedLiveID(1), "A1");
                }
                (void)rooms->cachedName(1);
            }
        });
    // EXPECT rather than ASSERT matters: leaving the test early would destroy threads that are
    // still joinable, which terminates the program.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(rooms->refresh());
    // Must be set before the joins, because the readers loop until they see it.
    stop = true;
    for (auto& t : readers) t.join();
}

}  // namespace
