/*
 * Drives an HTTPS client against a loopback TLS server that runs inside the test process. The
 * suite creates one certificate authority, writes its certificate to a temporary file, and tests
 * that need a trusted connection pass that file to the client. A test gives the server a handler
 * that builds the raw answer, calls perform, then checks the returned error and response against
 * what the server recorded. An error that is set means the exchange failed; an HTTP status such as
 * 404 is a normal result. Servers are declared before the clients that use them, so a client is
 * destroyed first and the server's destructor then ends its threads.
 */
#include "httpc/client.h"

#include <gtest/gtest.h>

#include <zlib.h>
#include "gzip_bytes.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tls_server.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using testsrv::Reply;

// The process id in the name keeps test processes running at the same time from overwriting each
// other's files. Two calls with the same name in one process do share a file, so each caller needs
// its own name.
std::string writeTemp(const std::string& name, const std::string& text) {
    auto p =
        std::filesystem::temp_directory_path() / (name + "." + std::to_string(::getpid()) + ".pem");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path reaches a client that will read the file.
    std::ofstream(p) << text;
    return p.string();
}

// The headers a request carried besides the ones HTTP itself needs.
Headers callerHeaders(const testsrv::RawRequest& r) {
    // Names are compared with exact case here, unlike in RawRequest::header. A differently spelled
    // "host" would stay in the result and make the comparison with the caller's list fail.
    Headers out;
    for (const auto& h : r.headers) {
        if (h.first != "Host" && h.first != "Content-Length") out.push_back(h);
    }
    return out;
}

class HttpcTest : public ::testing::Test {
  protected:
    // Runs once for the whole suite, so key generation is not repeated per test. The results sit
    // behind static pointers, which trusting() dereferences; it can therefore only be called
    // between this method and TearDownTestSuite.
    static void SetUpTestSuite() {
        pki_ = new testsrv::Pki(testsrv::makePki("httpc test CA"));
        caFile_ = new std::string(writeTemp("httpc-ca", pki_->caPem));
    }
    static void TearDownTestSuite() {
        // The file has to go before the string that holds its path is deleted.
        std::filesystem::remove(*caFile_);
        delete caFile_;
        delete pki_;
    }
    // Returns fresh options on each call, so a test can change limits or timeouts without
    // affecting the others.
    static httpc::Options trusting() {
        httpc::Options o;
        o.caFile = *caFile_;
        return o;
    }
    static testsrv::Pki* pki_;
    static std::string* caFile_;
};
testsrv::Pki* HttpcTest::pki_ = nullptr;
std::string* HttpcTest::caFile_ = nullptr;

TEST_F(HttpcTest, SendsMethodHeadersAndBodyAsGiven) {
    testsrv::TlsServer srv(*pki_,
                           [](const auto&) { return Reply{testsrv::httpAnswer(200, {}, "")}; });
    httpc::Client c(trusting());
    struct Case {
        // An empty method is expected to arrive as GET, which is why the wanted method is a
        // separate field from the one sent.
        std::string method, body, wantMethod;
        Headers headers;
    };
    const Case cases[] = {
        {"", "", "GET", {}},
        {"GET", "", "GET", {{"User-Agent", "UA/1"}, {"Cookie", "_did=abc; b=2"}}},
        {"POST",
         "a=1&b=%E4",
         "POST",
         {{"Content-Type", "application/x-www-form-urlencoded"},
          {"Referer", "https://x/"},
          {"X-Empty", ""},
          {"Accept-Encoding", "gzip"}}},
        {"POST", "", "POST", {}},
        {"PUT", "{\"k\":1}", "PUT", {{"Content-Type", "application/json"}}},
        {"DELETE", "", "DELETE", {{"Accept", "*/*"}}},
    };
    for (const auto& tc : cases) {
        httpc::Response resp;
        auto err = c.perform({tc.method, srv.url("/p?q=1&r=%20"), tc.body, tc.headers}, resp);
        ASSERT_FALSE(err) << *err;
        EXPECT_EQ(resp.status, 200);
        // The server stores a request before it calls the handler, so once perform has returned an
        // answer the matching request is already the last entry.
        auto got = srv.requests().back();
        SCOPED_TRACE(tc.wantMethod + " " + tc.body);
        EXPECT_EQ(got.method, tc.wantMethod);
        EXPECT_EQ(got.target, "/p?q=1&r=%20");
        EXPECT_EQ(got.body, tc.body);
        // Only what the caller gave, in its order: no user agent, Accept or form type of curl's.
        EXPECT_EQ(callerHeaders(got), tc.headers);
        // A POST must announce its length even with an empty body. For {"POST", ""} the wanted
        // value is "0", and a missing header would read as "" and fail. The form body "a=1&b=%E4"
        // gives "9". A GET or DELETE without a body is left unchecked.
        if (tc.wantMethod == "POST" || !tc.body.empty()) {
            EXPECT_EQ(got.header("Content-Length"), std::to_string(tc.body.size()));
        }
    }
}

TEST_F(HttpcTest, ReturnsStatusHeadersAndCookies) {
    testsrv::TlsServer srv(*pki_, [](const auto&) {
        // Five cookie headers with mixed spelling sit between two X-One headers. Together with the
        // Content-Length that httpAnswer appends, that makes eight headers, in the order the
        // client must keep.
        return Reply{testsrv::httpAnswer(404,
                                         {{"X-One", "1"},
                                          {"Set-Cookie", "_did=web_123; Path=/; HttpOnly"},
                                          {"set-cookie", "q=\"quoted\"; Max-Age=5"},
                                          {"Set-Cookie", "novalue"},
                                          {"Set-Cookie", "=anon"},
                                          {"Set-Cookie", " empty= ;Secure"},
                                          {"X-One", "2"}},
                                         "not here")};
    });
    httpc::Client c(trusting());
    httpc::Response resp;
    ASSERT_FALSE(c.perform({"", srv.url("/"), "", {}}, resp));
    EXPECT_EQ(resp.status, 404);  // a status is an answer, not a transport failure
    EXPECT_EQ(resp.body, "not here");
    // Lookup ignores case and takes the first match, so the later X-One with value "2" is
    // reachable only through the headers list.
    EXPECT_EQ(resp.header("x-one"), "1");
    EXPECT_EQ(resp.header("CONTENT-LENGTH"), "8");
    EXPECT_EQ(resp.header("X-Absent"), "");
    // Must be an ASSERT, because the lines below index up to element 6 and would read past the end
    // of a shorter list.
    ASSERT_GE(resp.headers.size(), 8u);
    EXPECT_EQ(resp.headers[0], (std::pair<std::string, std::string>{"X-One", "1"}));
    EXPECT_EQ(resp.headers[6], (std::pair<std::string, std::string>{"X-One", "2"}));
    // Attributes after the first semicolon are dropped, surrounding quotes and spaces are removed,
    // and an empty value is kept. "novalue" has no equals sign and "=anon" has no name, so neither
    // yields a cookie: five headers become three pairs.
    const Headers want = {{"_did", "web_123"}, {"q", "quoted"}, {"empty", ""}};
    EXPECT_EQ(resp.setCookies(), want);
}

TEST_F(HttpcTest, BodiesAreReturnedRawAndRedirectsNotFollowed) {
    // The compressed bytes are kept so that the response can be compared with exactly what was
    // sent. A client that unpacked the body would return the JSON text instead.
    const std::string packed = gzipBytes("{\"result\":0}");
    testsrv::TlsServer srv(*pki_, [&](const testsrv::RawRequest& r) {
        if (r.target == "/gz")
            return Reply{testsrv::httpAnswer(200, {{"Content-Encoding", "gzip"}}, packed)};
        // The header claims gzip but the body is plain text, so any attempt to decode it would
        // fail or alter it.
        if (r.target == "/fakegz")
            return Reply{testsrv::httpAnswer(200, {{"Content-Encoding", "gzip"}}, "plain text")};
        // Chunks of 3 and 4 bytes must come back as 7 bytes with the framing removed. The second
        // chunk starts with a zero byte, so its string needs an explicit length; otherwise it
        // would be built empty.
        if (r.target == "/chunked")
            return Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\n" +
                         std::string("\0\1\2\3", 4) + "\r\n0\r\n\r\n"};
        return Reply{testsrv::httpAnswer(302, {{"Location", "/gz"}}, "moved")};
    });
    httpc::Client c(trusting());
    struct Case {
        std::string path, want;
        long status;
    };
    const Case cases[] = {
        {"/gz", packed, 200},
        {"/fakegz", "plain text", 200},
        {"/chunked", std::string("abc\0\1\2\3", 7), 200},
        {"/redirect", "moved", 302},
    };
    for (const auto& tc : cases) {
        httpc::Response resp;
        auto err = c.perform({"", srv.url(tc.path), "", {{"Accept-Encoding", "gzip"}}}, resp);
        ASSERT_FALSE(err) << tc.path << ": " << *err;
        EXPECT_EQ(resp.status, tc.status) << tc.path;
        EXPECT_EQ(resp.body, tc.want) << tc.path;
    }
    EXPECT_EQ(srv.requests().size(), 4u);  // the redirect was not followed
}

TEST_F(HttpcTest, LargeAnswersFail) {
    testsrv::TlsServer srv(*pki_, [](const testsrv::RawRequest& r) {
        std::string body(100, 'x');
        if (r.target == "/chunked") {
            std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
            // The chunk size is hexadecimal: 1e is 30 bytes, so four chunks carry 120. No total is
            // declared, and the client can notice the excess only while it is receiving.
            for (int i = 0; i < 4; ++i) out += "1e\r\n" + std::string(30, 'y') + "\r\n";
            return Reply{out + "0\r\n\r\n"};
        }
        if (r.target == "/headers") {
            Headers many;
            for (size_t i = 0; i < httpc::kMaxHeaderCount + 10; ++i)
                many.emplace_back("X-H" + std::to_string(i), "v");
            return Reply{testsrv::httpAnswer(200, many, "")};
        }
        return Reply{testsrv::httpAnswer(200, {}, body)};
    });
    auto o = trusting();
    // The limit is inclusive: a body of exactly 100 bytes still passes, while the first case below
    // lowers the limit to 99 and the same answer fails.
    o.maxBody = 100;
    httpc::Client exact(o);
    httpc::Response resp;
    ASSERT_FALSE(exact.perform({"", srv.url("/sized"), "", {}}, resp));
    EXPECT_EQ(resp.body.size(), 100u);

    struct Case {
        const char* path;
        // A requestMax of 0 leaves the client's limit in force; another value takes its place.
        // With 1000 and 99, the 100-byte body fails against 99.
        size_t maxBody, requestMax;
    };
    // A declared length over the limit (the client's or the request's own), 120 chunked bytes
    // without a length, too many headers.
    for (auto [path, maxBody, requestMax] :
         {Case{"/sized", 99, 0}, Case{"/sized", 1000, 99}, Case{"/chunked", 100, 0},
          Case{"/chunked", 1000, 100}, Case{"/headers", 100, 0}}) {
        o.maxBody = maxBody;
        httpc::Client c(o);
        httpc::Request req{"", srv.url(path), "", {}};
        req.maxBody = requestMax;
        auto err = c.perform(req, resp);
        ASSERT_TRUE(err) << path;
        EXPECT_FALSE(err->empty());
        // The header case breaks a different limit, so its text is not compared with the body
        // message. The string_view makes this a comparison of characters rather than of pointers.
        if (std::string_view(path) != "/headers") {
            EXPECT_EQ(*err, httpc::bodyTooLarge(requestMax ? requestMax : maxBody)) << path;
        }
        // The response object is reused and held status 200 and 100 bytes from the successful call
        // above, so these checks also prove that a failure clears old contents.
        EXPECT_EQ(resp.status, 0) << path;
        EXPECT_TRUE(resp.body.empty()) << path;
    }
}

TEST_F(HttpcTest, CertificateMustBeTrusted) {
    testsrv::TlsServer srv(*pki_,
                           [](const auto&) { return Reply{testsrv::httpAnswer(200, {}, "ok")}; });
    // A second authority with its own key, which did not sign the server's leaf. Trusting only
    // this one must make the handshake fail.
    auto otherPki = testsrv::makePki("some other CA");
    std::string otherCa = writeTemp("httpc-other-ca", otherPki.caPem);
    httpc::Response resp;

    httpc::Options o;
    o.caFile = otherCa;
    EXPECT_TRUE(httpc::Client(o).perform({"", srv.url("/"), "", {}}, resp));

    // Without an explicit file the client follows SSL_CERT_FILE.
    const char* saved = std::getenv("SSL_CERT_FILE");
    // The value is copied because setenv may invalidate the pointer that getenv returned. Whether
    // the variable was set at all is remembered through the pointer, so an unset variable is unset
    // again afterwards.
    std::string savedValue = saved ? saved : "";
    setenv("SSL_CERT_FILE", otherCa.c_str(), 1);
    auto err = httpc::Client().perform({"", srv.url("/"), "", {}}, resp);
    EXPECT_TRUE(err);
    if (err) {
        EXPECT_NE(err->find("certificate"), std::string::npos) << *err;
    }
    // Only the variable changes between the failing and the passing call, and each uses a new
    // client, so the difference in outcome comes from the file it names.
    setenv("SSL_CERT_FILE", caFile_->c_str(), 1);
    err = httpc::Client().perform({"", srv.url("/"), "", {}}, resp);
    EXPECT_FALSE(err) << *err;
    EXPECT_EQ(resp.body, "ok");
    if (saved) {
        setenv("SSL_CERT_FILE", savedValue.c_str(), 1);
    } else {
        unsetenv("SSL_CERT_FILE");
    }

    // The name must match too: the leaf is not valid for this host name.
    std::string byName = "https://127.0.0.2:" + std::to_string(srv.port()) + "/";
    EXPECT_TRUE(httpc::Client(trusting()).perform({"", byName, "", {}}, resp));
    std::filesystem::remove(otherCa);
}

TEST_F(HttpcTest, StalledServerTimesOut) {
    testsrv::TlsServer srv(*pki_, [](const testsrv::RawRequest& r) {
        // For "/mid" the cut at size minus 500 lets the headers and the first 500 of 1000 body
        // bytes through; for "/silent" the cut is 0. The 30 s pause is far beyond the client's 1 s
        // limit, and the server's destructor interrupts it, so the test does not wait it out.
        std::string ans = testsrv::httpAnswer(200, {}, std::string(1000, 'z'));
        // Silent before the status line, or half-way through the body.
        size_t at = r.target == "/mid" ? ans.size() - 500 : 0;
        return Reply{ans, at, std::chrono::seconds(30)};
    });
    auto o = trusting();
    o.stallTimeout = std::chrono::seconds(1);
    httpc::Client c(o);
    for (const char* path : {"/silent", "/mid"}) {
        httpc::Response resp;
        auto err = c.perform({"", srv.url(path), "", {}}, resp);
        ASSERT_TRUE(err) << path;
        EXPECT_NE(err->find("timed out"), std::string::npos) << *err;
    }
}

TEST_F(HttpcTest, DeadlineEndsATricklingAnswer) {
    // A byte every 50 ms never trips the stall limit; only the whole-exchange deadline ends it.
    testsrv::TlsServer srv(*pki_, [](const testsrv::RawRequest&) {
        // A stallAt of 0 makes even the status line trickle. At 50 ms a byte the full answer would
        // need over 5000 s, while the 1 s deadline leaves time for about 20 bytes.
        Reply r{testsrv::httpAnswer(200, {}, std::string(100000, 'z')), 0};
        r.trickle = std::chrono::milliseconds(50);
        return r;
    });
    EXPECT_EQ(httpc::Options{}.totalTimeout, httpc::kDefaultDeadline);
    EXPECT_GT(httpc::kDefaultDeadline.count(), 0);
    auto o = trusting();
    // Ten seconds is well above both the 50 ms gap and the deadline, so the stall limit cannot be
    // what ends this exchange.
    o.stallTimeout = std::chrono::seconds(10);
    o.totalTimeout = std::chrono::seconds(1);
    httpc::Client c(o);
    httpc::Response resp;
    auto err = c.perform({"", srv.url("/slow"), "", {}}, resp);
    ASSERT_TRUE(err);
    // The deadline's text, not the stall limit's ("no data moved for").
    EXPECT_NE(err->find("timed out after"), std::string::npos) << *err;
    EXPECT_TRUE(resp.body.empty());
}

TEST_F(HttpcTest, RejectsBadRequestsWithoutSending) {
    testsrv::TlsServer srv(*pki_,
                           [](const auto&) { return Reply{testsrv::httpAnswer(200, {}, "")}; });
    httpc::Client c(trusting());
    // Each entry breaks one rule: empty URL, space in the method, line break in a header value,
    // space in a header name, empty header name, and a scheme other than HTTP. The line break
    // would otherwise start a second header on the wire.
    const httpc::Request bad[] = {
        {"", "", "", {}},
        {"GE T", srv.url("/"), "", {}},
        {"", srv.url("/"), "", {{"X-Inject", "a\r\nX-Evil: 1"}}},
        {"", srv.url("/"), "", {{"Bad Name", "v"}}},
        {"", srv.url("/"), "", {{"", "v"}}},
        {"", "file:///etc/passwd", "", {}},
    };
    for (const auto& r : bad) {
        httpc::Response resp;
        EXPECT_TRUE(c.perform(r, resp)) << r.method << " " << r.url;
    }
    // An error alone would not show when the request was refused; the empty list shows that none
    // of them reached the server.
    EXPECT_TRUE(srv.requests().empty());

    int port = srv.port();
    httpc::Response resp;
    {
        // This server exists only to obtain a port number. Its destructor closes the listening
        // socket at the end of the block, so the connection attempt below finds no listener there.
        testsrv::TlsServer gone(*pki_, [](const auto&) { return Reply{}; });
        port = gone.port();
    }
    auto err = c.perform({"", "https://127.0.0.1:" + std::to_string(port) + "/", "", {}}, resp);
    ASSERT_TRUE(err);
    EXPECT_FALSE(err->empty());
}

TEST_F(HttpcTest, SequentialRequestsReuseOneConnection) {
    testsrv::TlsServer srv(*pki_, [](const testsrv::RawRequest& r) {
        return Reply{testsrv::httpAnswer(200, {}, r.target)};
    });
    httpc::Client c(trusting());
    for (int i = 0; i < 5; ++i) {
        httpc::Response resp;
        ASSERT_FALSE(c.perform({"", srv.url("/n" + std::to_string(i)), "", {}}, resp));
        EXPECT_EQ(resp.body, "/n" + std::to_string(i));
    }
    // One connection for five requests means each answer was read to its end and the connection
    // went back into use.
    EXPECT_EQ(srv.connections(), 1);
}

TEST_F(HttpcTest, ManyThreadsShareOneClient) {
    testsrv::TlsServer srv(*pki_, [](const testsrv::RawRequest& r) {
        return Reply{testsrv::httpAnswer(200, {{"X-Echo", r.header("X-Id")}}, r.target + r.body)};
    });
    httpc::Client c(trusting());
    constexpr int kThreads = 8, kEach = 30;
    std::atomic<int> good{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable keeps changing while
        // the threads run; everything else is shared by reference and outlives the joins below.
        ts.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // The id is unique per request and returns in both a header and the body, so an
                // answer delivered to the wrong thread is noticed. Thread 3 at step 5 posts "b3-5"
                // to "/t/3-5" and expects the body "/t/3-5b3-5".
                std::string id = std::to_string(t) + "-" + std::to_string(i);
                httpc::Response resp;
                auto err = c.perform({i % 2 ? "POST" : "GET",
                                      srv.url("/t/" + id),
                                      i % 2 ? "b" + id : "",
                                      {{"X-Id", id}}},
                                     resp);
                if (!err && resp.status == 200 && resp.header("X-Echo") == id &&
                    resp.body == "/t/" + id + (i % 2 ? "b" + id : "")) {
                    ++good;
                }
            }
        });
    }
    // The totals are read only after all threads have ended. 8 threads with 30 requests give 240,
    // while the connection bound below is 16.
    for (auto& t : ts) t.join();
    EXPECT_EQ(good.load(), kThreads * kEach);
    EXPECT_EQ(int(srv.requests().size()), kThreads * kEach);
    // Connections are kept and reused rather than opened per request.
    EXPECT_LE(srv.connections(), 2 * kThreads);
}

}  // namespace
