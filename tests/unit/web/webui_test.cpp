#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "core/log.h"
#include "tmpdir.h"
#include "web/webui.h"

namespace zl::web {
namespace {

using namespace std::chrono_literals;

// One request on a fresh connection; the status, or 0 when the server is not there.
int askStatus(uint16_t port, const std::string& path, const std::string& token) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int status = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nX-Auth-Token: " + token +
                          "\r\nConnection: close\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[64] = {};
        if (::recv(fd, buf, sizeof buf - 1, MSG_WAITALL) >= 12) status = std::atoi(buf + 9);
    }
    ::close(fd);
    return status;
}

uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Sockets listening on the port, from the kernel's tables.
int listenersOn(uint16_t port) {
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    int n = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string sl, local, remote, state;
            f >> sl >> local >> remote >> state;
            if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) ++n;
        }
    }
    return n;
}

// A WebUI whose /api/status handlers wait for the test; the server runs on its own thread.
struct WebUIFixture : ::testing::Test {
    TmpDir dir;
    Settings settings{dir.str(), dir.str(), dir.str()};
    Context mainCtx;
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;
    bool release = false;
    std::unique_ptr<WebUI> ui;
    std::thread runner;
    uint16_t port = freePort();

    void SetUp() override {
        logBuffer().reset();
        auto c = settings.lock();
        c->authToken = "the-right-token";
        c->webPort = port;
    }
    void start(size_t workers) {
        RouteHandlers h;
        h[static_cast<size_t>(RouteId::authCheck)] = {[](const Request&) { return replyTrue(); },
                                                      true};
        h[static_cast<size_t>(RouteId::status)].fn = [this](const Request&) {
            std::unique_lock lk(mu);
            ++entered;
            cv.notify_all();
            cv.wait(lk, [this] { return release; });
            return replyTrue();
        };
        ui = std::make_unique<WebUI>(settings, mainCtx, std::move(h), workers);
        ServerLimits l;
        l.shutdownGrace = 100ms;
        ui->setLimits(l);
        ui->setRetryDelay(200ms);
        runner = std::thread([this] { ui->startWebUI(mainCtx); });
    }
    // Waits until a server answers the login probe.
    bool serving() {
        for (int i = 0; i < 2000; ++i) {
            if (askStatus(port, "/api/auth", "the-right-token") == 200) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    void TearDown() override {
        {
            std::lock_guard lk(mu);
            release = true;
        }
        cv.notify_all();
        mainCtx.cancel();
        if (runner.joinable()) runner.join();
    }
    std::string logText() { return logBuffer().snapshot().str; }
};

// Handlers still running when their server is replaced or stopped answer into nothing: the
// loop's state lives until their replies are dropped.
TEST_F(WebUIFixture, RestartAndQuitWithEveryWorkerBusy) {
    start(2);
    ASSERT_TRUE(serving());
    std::vector<std::future<int>> held;
    for (int i = 0; i < 2; ++i)
        held.push_back(std::async(std::launch::async, [this] {
            return askStatus(port, "/api/status", "the-right-token");
        }));
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 20s, [this] { return entered == 2; }));
    }
    ui->restartWebUI();
    for (auto& f : held) EXPECT_EQ(f.get(), 0);  // cut past the grace
    // The new server answers the token check while both workers are still held.
    ASSERT_TRUE(serving());
    EXPECT_EQ(askStatus(port, "/api/auth", "wrong"), 401);
    held.clear();
    for (int i = 0; i < 2; ++i)
        held.push_back(std::async(std::launch::async, [this] {
            return askStatus(port, "/api/status", "the-right-token");
        }));
    mainCtx.cancel();
    runner.join();
    {
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    for (auto& f : held) f.get();
    EXPECT_EQ(askStatus(port, "/api/auth", "the-right-token"), 0);
}

// Saves in a row that flip webExternal end on the last value with one listener and no retry.
TEST_F(WebUIFixture, RestartsInARowEndOnTheLastValueWithOneListener) {
    start(2);
    ASSERT_TRUE(serving());
    std::vector<std::thread> savers;
    for (int i = 0; i < 6; ++i) {
        savers.emplace_back([this, i] {
            settings.lock()->webExternal = i % 2 == 0;
            ui->restartWebUI();
        });
        savers.back().join();  // each save applies before the next, as the route does
    }
    settings.lock()->webExternal = false;
    int64_t mark = logBuffer().snapshot().total;
    ui->restartWebUI();
    // Wait for the server started after the last change.
    std::string after;
    for (int i = 0; i < 2000 && after.find("启动 web UI 服务器") == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
        after = logBuffer().since(mark).str;
    }
    ASSERT_TRUE(serving());
    EXPECT_NE(after.find("启动 web UI 服务器，只监听本机 127.0.0.1:"), std::string::npos) << after;
    EXPECT_EQ(listenersOn(port), 1);
    // A server taking the port away is waited for; no attempt lost the race for it.
    EXPECT_EQ(logText().find("web UI 服务器出现错误"), std::string::npos) << logText();
}

// A taken port is retried until the server is replaced; the replacement's retries end when the
// program quits.
TEST_F(WebUIFixture, RetryLoopEndsWithItsServer) {
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(blocker, 4), 0);
    start(1);
    auto failures = [this] {
        std::string t = logText();
        int n = 0;
        for (size_t p = t.find("web UI 服务器出现错误"); p != std::string::npos;
             p = t.find("web UI 服务器出现错误", p + 1))
            ++n;
        return n;
    };
    for (int i = 0; i < 2000 && failures() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(failures(), 2);
    ::close(blocker);
    ui->restartWebUI();
    ASSERT_TRUE(serving());
    EXPECT_EQ(listenersOn(port), 1);
    mainCtx.cancel();
    runner.join();
    EXPECT_EQ(listenersOn(port), 0);
}

}  // namespace
}  // namespace zl::web
