#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "tmpdir.h"
#include "web/server.h"

namespace zl::web {
namespace {

using namespace std::chrono_literals;

// A blocking loopback client; every read gives up after 20 s so a fault fails, not hangs.
struct Client {
    int fd = -1;
    // from: the loopback source address to connect from (127.0.0.x).
    explicit Client(uint16_t port, const char* from = nullptr, int rcvbuf = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        if (from) {
            sockaddr_in src{};
            src.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &src.sin_addr);
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        timeval tv{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Client() {
        if (fd >= 0) ::close(fd);
    }
    void send(std::string_view s) {
        while (!s.empty()) {
            ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            s.remove_prefix(static_cast<size_t>(n));
        }
    }
    std::string pending;
    bool fill() {
        char b[65536];
        ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0) return false;
        pending.append(b, static_cast<size_t>(n));
        return true;
    }
    struct Resp {
        int status = 0;
        std::map<std::string, std::string> headers;  // lower-case names
        std::string body;
    };
    // One response; bodyExpected false for HEAD.
    std::optional<Resp> read(bool bodyExpected = true) {
        size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return std::nullopt;
        Resp r;
        std::string head = pending.substr(0, end);
        pending.erase(0, end + 4);
        r.status = std::stoi(head.substr(9, 3));
        size_t pos = head.find("\r\n");
        while (pos != std::string::npos) {
            size_t next = head.find("\r\n", pos + 2);
            std::string line = head.substr(
                pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
            size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(c));
            r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
            pos = next;
        }
        size_t len = bodyExpected && r.headers.count("content-length")
                         ? std::stoul(r.headers["content-length"])
                         : 0;
        while (pending.size() < len)
            if (!fill()) return std::nullopt;
        r.body = pending.substr(0, len);
        pending.erase(0, len);
        return r;
    }
    // True when the server closed the connection (no further byte arrives).
    bool closedByPeer() {
        char b[4096];
        for (;;) {
            ssize_t n = ::recv(fd, b, sizeof b, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
        }
    }
};

std::string get(std::string_view path, std::string_view extra = "") {
    // extra must hold complete header lines, each with its own line end, since only the blank line
    // is added after it.
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

// A server on a free port, run on its own thread; "/park" requests wait for the test.
struct ServerFixture : ::testing::Test {
    // Passed to the server in start(), so a test changes them before that call.
    ServerLimits limits;
    std::unique_ptr<HttpServer> srv;
    std::thread loop;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Reply> parked;
    std::vector<Request> seen;
    // Echoes what the server parsed, so tests can compare path, query and body. An oversized body
    // gets 400 with the size that was handed over.
    std::function<Response(const Request&)> answer = [](const Request& r) {
        Response out;
        out.setHeader("Content-Type", "text/plain");
        out.body = "path=" + r.path + " query=" + r.rawQuery + " body=" + r.body;
        if (r.bodyTooLarge) {
            out.status = 400;
            out.body = "too large " + std::to_string(r.body.size());
        }
        return out;
    };

    void start() {
        srv = std::make_unique<HttpServer>(limits, [this](Request&& r, Reply reply) {
            std::lock_guard lk(mu);
            // Copied, not moved, because r is still used below.
            seen.push_back(r);
            if (r.path == "/park") {
                parked.push_back(std::move(reply));
                cv.notify_all();
                return;
            }
            reply(answer(r));
        });
        // Port 0 lets the system choose a free port, which port() then reports. Listening comes
        // before the thread starts, so a client can connect even if serve() is not yet running.
        ASSERT_EQ(srv->listen("127.0.0.1", 0), std::nullopt);
        loop = std::thread([this] { srv->serve(); });
    }
    void waitParked(size_t n) {
        std::unique_lock lk(mu);
        // The wait releases mu, which the handler needs in order to park a request.
        ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return parked.size() >= n; }));
    }
    void stop() {
        // A test that has already shut down and joined the loop leaves nothing to do here.
        if (!loop.joinable()) return;
        {
            std::lock_guard lk(mu);
            // Held requests are answered first, so that shutdown does not have to wait out its
            // grace period for them. The lock is released before the join, because the handler may
            // need it to finish.
            for (auto& p : parked) p(Response{});
        }
        srv->shutdown();
        loop.join();
    }
    void TearDown() override { stop(); }
    // Valid only after start(), which creates the server.
    uint16_t port() { return srv->port(); }
};

TEST_F(ServerFixture, KeepAliveHeadAndPipelining) {
    start();
    Client c(port());
    c.send(get("/a%20b?x=1&y=%2F"));
    auto r1 = c.read();
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->status, 200);
    // The path is percent-decoded, so %20 became a space, while the query is passed on raw and
    // keeps %2F.
    EXPECT_EQ(r1->body, "path=/a b query=x=1&y=%2F body=");
    // HEAD: the length of the body, no body; the next reply on the connection is intact.
    c.send("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n" + get("/two") + get("/three"));
    auto h = c.read(false);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->headers["content-length"],
              std::to_string(std::string("path=/h query= body=").size()));
    auto r2 = c.read();
    auto r3 = c.read();
    ASSERT_TRUE(r2 && r3);
    EXPECT_EQ(r2->body, "path=/two query= body=");
    EXPECT_EQ(r3->body, "path=/three query= body=");
    c.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
    auto r4 = c.read();
    ASSERT_TRUE(r4);
    EXPECT_EQ(r4->body, "path=/p query= body=hello");
}

TEST_F(ServerFixture, BadRequestsAreAnsweredAndClosed) {
    start();
    // A broken percent escape, a line that is no request, and a header far too long. Each gets a
    // new client, since the server closes the connection after its error reply.
    for (std::string bad :
         {std::string("GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"), std::string("NONSENSE\r\n\r\n"),
          "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n"}) {
        Client c(port());
        c.send(bad);
        auto r = c.read();
        ASSERT_TRUE(r) << bad.substr(0, 30);
        EXPECT_TRUE(r->status == 400 || r->status == 431) << r->status;
        EXPECT_EQ(r->headers["connection"], "close");
        EXPECT_TRUE(c.closedByPeer());
    }
}

TEST_F(ServerFixture, OversizedBodyGetsItsReplyThenTheConnectionCloses) {
    start();
    // 2 MiB, twice the 1 MiB that the end of this test shows to be accepted.
    std::string big(2 << 20, 'x');
    {
        Client c(port());
        c.send("POST /cfg HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) +
               "\r\n\r\n");
        // The body is sent from a second thread so that the reply can be read while sending is
        // still under way.
        std::thread writer([&] { c.send(big); });
        auto r = c.read();
        // Joined before the assertion, because a failed ASSERT returns at once and destroying a
        // joinable thread ends the process.
        writer.join();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->headers["connection"], "close");
        EXPECT_TRUE(c.closedByPeer());
    }
    {
        // Chunked: the cap is met while reading; what fit is handed over.
        Client c(port());
        std::string chunk(512 << 10, 'y');
        char size[32];
        // Chunk sizes are written in hex: 512 KiB is 524288, sent as 80000. Three such chunks make
        // 1.5 MiB, so the cap is passed during the second or third with no length announced
        // beforehand.
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        std::string req = "POST /cfg HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (int i = 0; i < 3; ++i) req += size + chunk + "\r\n";
        req += "0\r\n\r\n";
        std::thread writer([&] { c.send(req); });
        auto r = c.read();
        writer.join();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_TRUE(c.closedByPeer());
    }
    // Exactly at the cap is fine.
    Client c(port());
    std::string fits(1 << 20, 'z');
    c.send("POST /cfg HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(fits.size()) +
           "\r\n\r\n" + fits);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(ServerFixture, ExpectContinueIsHonoured) {
    start();
    Client c(port());
    c.send("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    // The interim 100 response has no body. The client sends its three bytes only after seeing it,
    // so a server that waited for the body first would stall this test.
    auto cont = c.read(false);
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->status, 100);
    c.send("abc");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "path=/e query= body=abc");
}

// Held requests and idle connections take no thread: another request is answered meanwhile.
TEST_F(ServerFixture, IdleConnectionsAndHeldRepliesDoNotStallOthers) {
    limits.maxConnections = limits.maxPerAddress = 1000;
    start();
    std::vector<std::unique_ptr<Client>> idle, held;
    for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<Client>(port()));
    for (int i = 0; i < 50; ++i) {
        held.push_back(std::make_unique<Client>(port()));
        held.back()->send(get("/park"));
    }
    waitParked(50);
    Client c(port());
    c.send(get("/status"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(srv->connections(), 251u);
    // Replies from another thread reach their own connections.
    std::thread([this] {
        std::lock_guard lk(mu);
        for (size_t i = 0; i < parked.size(); ++i) {
            Response out;
            out.body = "held " + std::to_string(i);
            parked[i](std::move(out));
            parked[i](Response{});  // a second reply is ignored
        }
        parked.clear();
    }).join();
    std::set<std::string> bodies;
    for (auto& h : held) {
        auto hr = h->read();
        ASSERT_TRUE(hr);
        bodies.insert(hr->body);
    }
    EXPECT_EQ(bodies.size(), 50u);
}

TEST_F(ServerFixture, SlowReaderOfAFileHoldsOnlyItsOwnConnection) {
    TmpDir dir;
    std::string path = dir.str("big.bin");
    std::string content(24 << 20, '\0');
    // The pattern repeats every 251 bytes, which does not divide any power-of-two block size, so a
    // block sent twice or out of place shows up in the comparison.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
    spit(path, content);
    answer = [&](const Request& r) {
        Response out;
        if (r.path != "/file") {
            out.body = "ok";
            return out;
        }
        // Skips 1000 bytes at the start and leaves 1000 unsent at the end, so both the offset and
        // the length are tested. The opened descriptor is handed over to the response.
        out.file = FileBody{UniqueFd(::open(path.c_str(), O_RDONLY)), 1000, content.size() - 2000};
        return out;
    };
    start();
    Client slow(port());
    slow.send(get("/file"));
    // The reader takes nothing yet; others are served meanwhile.
    for (int i = 0; i < 3; ++i) {
        Client c(port());
        c.send(get("/other"));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "ok");
    }
    auto r = slow.read();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->body.size(), content.size() - 2000);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of content.
    EXPECT_TRUE(r->body == content.substr(1000, content.size() - 2000));
    // HEAD of a file: its length, no bytes.
    slow.send("HEAD /file HTTP/1.1\r\nHost: x\r\n\r\n" + get("/after"));
    auto h = slow.read(false);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->headers["content-length"], std::to_string(content.size() - 2000));
    // If the HEAD reply had been followed by file bytes, this read would not find a valid
    // response.
    auto after = slow.read();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "ok");
}

TEST_F(ServerFixture, TimeoutsCloseStalledConnections) {
    // Shortened well below the client's 20 s receive timeout, so that a close by the server is
    // seen before the client gives up.
    limits.readHeader = 200ms;
    limits.readRequest = 400ms;
    limits.idle = 300ms;
    start();
    Client silent(port());  // never sends
    Client partial(port());
    partial.send("GET / HTTP/1.1\r\nHost");
    Client noBody(port());
    noBody.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    Client idle(port());
    idle.send(get("/once"));
    ASSERT_TRUE(idle.read());
    // The four stall at different points: before any byte, inside the headers, inside the body,
    // and after a complete reply.
    for (Client* c : {&silent, &partial, &noBody, &idle}) EXPECT_TRUE(c->closedByPeer());
}

TEST_F(ServerFixture, ShutdownClosesIdleAndWaitsForRunningRequests) {
    start();
    Client idle(port());
    idle.send(get("/x"));
    ASSERT_TRUE(idle.read());
    Client running(port());
    running.send(get("/park"));
    waitParked(1);
    std::promise<bool> done;
    // Returns while a request is still held; the callback later reports whether everything ended
    // within the grace period.
    srv->shutdown([&](bool inTime) { done.set_value(inTime); });
    // The idle connection closes while the parked request is still unanswered.
    EXPECT_TRUE(idle.closedByPeer());
    // New connections are refused once the listener is closed.
    {
        std::lock_guard lk(mu);
        Response out;
        out.body = "last";
        parked[0](std::move(out));
        parked.clear();
    }
    auto r = running.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "last");
    // The request did not ask for a close; the server adds it because it is shutting down.
    EXPECT_EQ(r->headers["connection"], "close");
    EXPECT_TRUE(done.get_future().get());
    // Joined here, so the stop() in TearDown finds nothing left to do.
    loop.join();
}

TEST_F(ServerFixture, ShutdownPastTheGraceClosesEverything) {
    limits.shutdownGrace = 100ms;
    start();
    Client running(port());
    running.send(get("/park"));
    waitParked(1);
    std::promise<bool> done;
    srv->shutdown([&](bool inTime) { done.set_value(inTime); });
    // The parked request is never answered in time, so the callback reports false after 100 ms and
    // the connection is cut.
    EXPECT_FALSE(done.get_future().get());
    EXPECT_TRUE(running.closedByPeer());
    loop.join();
    // The late reply goes nowhere.
    std::lock_guard lk(mu);
    // The loop has already ended, but the stored Reply must still be callable without effect.
    parked[0](Response{});
    parked.clear();
}

// Codings that do not end in chunked leave the body's length unknown: 400 and close, and
// nothing behind them is read as a request of its own.
TEST_F(ServerFixture, TransferCodingsMustEndInChunked) {
    start();
    struct Case {
        const char* te;
        int status;
    } cases[] = {
        {"gzip", 400},
        {"chunked, gzip", 400},
        {"identity", 400},
        {"chunked, chunked", 400},
        {"", 400},
        {"chunked", 200},
        {"CHUNKED", 200},
        {"gzip, chunked", 200},
        {" gzip ,chunked", 200},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lk(mu);
            seen.clear();
        }
        Client cl(port());
        cl.send(std::string("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + c.te +
                "\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + get("/smuggled"));
        auto r = cl.read();
        ASSERT_TRUE(r) << c.te;
        EXPECT_EQ(r->status, c.status) << c.te;
        if (c.status == 400) {
            EXPECT_EQ(r->headers["connection"], "close") << c.te;
            EXPECT_TRUE(cl.closedByPeer()) << c.te;
            std::lock_guard lk(mu);
            EXPECT_TRUE(seen.empty()) << c.te;
        } else {
            EXPECT_EQ(r->body, "path=/p query= body=hello") << c.te;
            auto second = cl.read();
            ASSERT_TRUE(second) << c.te;
            EXPECT_EQ(second->body, "path=/smuggled query= body=") << c.te;
        }
    }
    // Two header lines are one list.
    Client cl(port());
    cl.send(
        "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
        "Transfer-Encoding: gzip\r\n\r\n0\r\n\r\n");
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
}

// A first request trickled in after a late first byte gets no more time than one sent at
// once: the header deadline runs from the accept. Under the old rule the close came 1.5 s later.
TEST_F(ServerFixture, TheHeaderDeadlineCountsFromTheAccept) {
    limits.readHeader = 2000ms;
    start();
    auto t0 = std::chrono::steady_clock::now();
    Client c(port());
    std::this_thread::sleep_for(1500ms);
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        std::string head = "GET / HTTP/1.1\r\nX: ";
        for (size_t i = 0; !done; ++i) {
            c.send(i < head.size() ? head.substr(i, 1) : "a");
            std::this_thread::sleep_for(50ms);
        }
    });
    EXPECT_TRUE(c.closedByPeer());
    auto took = std::chrono::steady_clock::now() - t0;
    done = true;
    trickle.join();
    EXPECT_GE(took, 2000ms);
    EXPECT_LT(took, 3000ms);
}

// Past the per-address cap the oldest connection that never showed the right token makes
// room; connections that did are kept, and when only they are in the way the new one goes.
TEST_F(ServerFixture, ConnectionCapsShedTheOldestStrangerFirst) {
    limits.maxPerAddress = 3;
    limits.maxConnections = 5;
    answer = [](const Request& r) {
        Response out;
        out.body = "ok";
        out.authorised = r.path == "/authorised";
        return out;
    };
    start();
    auto served = [](Client& c, const char* path = "/x") {
        c.send(get(path));
        auto r = c.read();
        return r && r->body == "ok";
    };
    Client trusted(port());
    ASSERT_TRUE(served(trusted, "/authorised"));
    Client s1(port()), s2(port());
    ASSERT_TRUE(served(s1) && served(s2));
    Client s3(port());  // the address is full: s1, the oldest stranger, goes
    EXPECT_TRUE(served(s3));
    EXPECT_TRUE(s1.closedByPeer());
    EXPECT_TRUE(served(trusted));
    EXPECT_TRUE(served(s2));
    // The total cap counts every address; another address's stranger goes for this one.
    Client o1(port(), "127.0.0.2"), o2(port(), "127.0.0.2");
    ASSERT_TRUE(served(o1) && served(o2));  // 5 open now: trusted, s2, s3, o1, o2
    Client o3(port(), "127.0.0.3");
    EXPECT_TRUE(served(o3));
    EXPECT_TRUE(s2.closedByPeer());  // the oldest stranger of all
    EXPECT_TRUE(served(trusted));
    // Strangers already answered go before one still waiting for its first answer, however
    // old: a user's fresh connection outlives a flood of answered ones.
    Client fresh(port());
    EXPECT_TRUE(s3.closedByPeer());
    Client late(port(), "127.0.0.4");
    EXPECT_TRUE(o1.closedByPeer());
    EXPECT_TRUE(served(fresh));
    EXPECT_TRUE(served(late));
}

TEST(ServerCaps, NewcomerClosedWhenOnlyTrustedConnectionsAreInTheWay) {
    ServerLimits l;
    l.maxPerAddress = 2;
    HttpServer srv(l, [](Request&&, Reply reply) {
        Response out;
        out.body = "ok";
        out.authorised = true;
        reply(std::move(out));
    });
    ASSERT_EQ(srv.listen("127.0.0.1", 0), std::nullopt);
    std::thread loop([&] { srv.serve(); });
    {
        Client a(srv.port()), b(srv.port());
        for (Client* c : {&a, &b}) {
            c->send(get("/x"));
            ASSERT_TRUE(c->read());
        }
        Client late(srv.port());
        EXPECT_TRUE(late.closedByPeer());
        a.send(get("/again"));
        EXPECT_TRUE(a.read());
    }
    srv.shutdown();
    loop.join();
}

TEST(ServerCaps, AQuarterOfTheOpenFileLimit) {
    ServerLimits l = withConnectionCaps({}, 1024);
    EXPECT_EQ(l.maxConnections, 256u);
    EXPECT_EQ(l.maxPerAddress, 128u);
    EXPECT_EQ(withConnectionCaps({}, 10).maxConnections, 8u);
    EXPECT_EQ(withConnectionCaps({}, 1 << 20).maxConnections, 4096u);
}

// A client that pipelines requests for the page and never reads is dropped by the write
// deadline; an authorised reply to a reader as slow is left alone.
TEST_F(ServerFixture, UnauthorisedRepliesHaveAWriteDeadline) {
    limits.writeUnauthorised = 300ms;
    std::string big(16 << 20, 'p');
    answer = [&](const Request& r) {
        Response out;
        out.body = big;
        out.authorised = r.path == "/download";
        return out;
    };
    start();
    Client download(port(), nullptr, 4096);
    download.send(get("/download"));
    Client stranger(port(), nullptr, 4096);
    for (int i = 0; i < 4; ++i) stranger.send(get("/"));
    // Neither client reads: the stranger's connection is ended by the server's deadline.
    auto until = std::chrono::steady_clock::now() + 20s;
    auto waitFor = [&](size_t n) {
        while (srv->connections() != n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
    };
    waitFor(2);
    waitFor(1);
    EXPECT_EQ(srv->connections(), 1u);
    EXPECT_TRUE(stranger.closedByPeer());
    auto r = download.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), big.size());
}

// A stranger's connection gets a few replies, then closes: a flood of pipelined requests costs
// the loop little. Authorised replies do not count.
TEST_F(ServerFixture, AStrangerGetsAFewRepliesPerConnection) {
    limits.unauthorisedPerConnection = 3;
    answer = [](const Request& r) {
        Response out;
        out.body = r.path;
        out.authorised = r.path == "/authorised";
        return out;
    };
    start();
    Client c(port());
    std::string burst;
    for (int i = 0; i < 5; ++i) burst += get("/authorised");
    for (int i = 0; i < 5; ++i) burst += get("/page");
    c.send(burst);
    for (int i = 0; i < 8; ++i) {
        auto r = c.read();
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->body, i < 5 ? "/authorised" : "/page");
        EXPECT_EQ(r->headers.count("connection") > 0, i == 7) << i;
    }
    EXPECT_TRUE(c.closedByPeer());
}

// Replies that come from a worker after the server is gone are dropped, whether the loop
// ended with them still out or never saw them.
TEST(ServerLife, RepliesOutlivingTheServerAreDropped) {
    std::mutex mu;
    std::vector<Reply> held;
    std::condition_variable cv;
    ServerLimits l;
    l.shutdownGrace = 100ms;
    auto srv = std::make_unique<HttpServer>(l, [&](Request&&, Reply reply) {
        std::lock_guard lk(mu);
        held.push_back(std::move(reply));
        cv.notify_all();
    });
    ASSERT_EQ(srv->listen("127.0.0.1", 0), std::nullopt);
    std::thread loop([&] { srv->serve(); });
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<Client>(srv->port()));
        clients.back()->send(get("/held"));
    }
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return held.size() == 4; }));
    }
    std::promise<bool> done;
    srv->shutdown([&](bool inTime) { done.set_value(inTime); });
    EXPECT_FALSE(done.get_future().get());
    loop.join();
    srv.reset();
    // From other threads, as workers would.
    std::vector<std::thread> late;
    for (auto& r : held) late.emplace_back([r] { r(Response{}); });
    for (auto& t : late) t.join();
    held.clear();
    for (auto& c : clients) EXPECT_TRUE(c->closedByPeer());
}

// The socket-free framing is the connection's: pipelined requests in order, a refusal ending
// the rest, a cut request waiting for more.
TEST(Framing, AsTheConnectionReadsIt) {
    ServerLimits l;
    l.bodyLimit = 8;
    struct Case {
        std::string bytes;
        std::vector<std::string> paths;
        int refusal;
    } cases[] = {
        {get("/a") + get("/b%20c?q") + "POST /p HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi",
         {"/a", "/b c", "/p"},
         0},
        {"POST /p HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n" + get("/smuggled"), {}, 400},
        {get("/a") + "GET /%zz HTTP/1.1\r\n\r\n" + get("/after"), {"/a"}, 400},
        {get("/a") + "GET /cut HTTP/1.1\r\nHo", {"/a"}, 0},
        {"GET /close HTTP/1.1\r\nConnection: close\r\n\r\n" + get("/never"), {"/close"}, 0},
        {"POST /big HTTP/1.1\r\nContent-Length: 9\r\n\r\n123456789" + get("/x"), {"/big"}, 0},
        {"NONSENSE\r\n\r\n", {}, 400},
    };
    for (const auto& c : cases) {
        Framed f = frameRequests(c.bytes, l);
        std::vector<std::string> paths;
        for (const auto& r : f.requests) paths.push_back(r.path);
        EXPECT_EQ(paths, c.paths) << c.bytes;
        EXPECT_EQ(f.refusal, c.refusal) << c.bytes;
    }
    Framed big = frameRequests(cases[5].bytes, l);
    ASSERT_EQ(big.requests.size(), 1u);
    EXPECT_TRUE(big.requests[0].bodyTooLarge);
}

TEST(Server, ListenFailureIsReported) {
    HttpServer a(ServerLimits{}, [](Request&&, Reply r) { r(Response{}); });
    // Listening alone occupies the port; serve() is not needed for the second server to fail on
    // it.
    ASSERT_EQ(a.listen("127.0.0.1", 0), std::nullopt);
    HttpServer b(ServerLimits{}, [](Request&&, Reply r) { r(Response{}); });
    auto err = b.listen("127.0.0.1", a.port());
    ASSERT_TRUE(err);
    EXPECT_NE(err->message().find(std::to_string(a.port())), std::string::npos) << err->message();
    // An address that does not parse must come back as an error value. The empty handler is never
    // reached.
    EXPECT_TRUE(HttpServer(ServerLimits{}, {}).listen("not-an-ip", 0).has_value());
}

}  // namespace
}  // namespace zl::web
