// fastws against the websockets package's server (python3-websockets) on loopback, over
// ws and over wss with a CA made for the test.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "fastws/fastws.h"
#include "support.h"

namespace fastws {
namespace {

using namespace std::chrono_literals;
using test::Child;

// Runs each test twice, over ws when the parameter is false and over wss when it is true. Each run
// starts its own server process, so no state passes from one test to the next.
class Interop : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         test::testDataDir() + "/fastws/ws_server.py"};
        if (tls()) {
            // certs() also points SSL_CERT_FILE at the test CA, and it has to do so before the
            // test dials.
            const auto& c = test::certs();
            argv.insert(argv.end(), {"--cert", c.serverCert, "--key", c.serverKey});
        }
        server_ = std::make_unique<Child>(argv);
        // The server picks the port and prints it, so nothing can dial until this line has come.
        // Cutting 5 characters removes "PORT ".
        auto line = server_->waitFor("PORT ", 20s);
        ASSERT_TRUE(line) << "server did not start";
        port_ = line->substr(5);
    }

    bool tls() const { return GetParam(); }

    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return std::string(tls() ? "wss" : "ws") + "://" + host + ":" + port_ + path;
    }

    // Returns null after recording the failure. EXPECT does not stop the calling test, so each
    // caller asserts on the pointer before using it.
    std::unique_ptr<Conn> dial(const std::string& path) {
        auto c = Dial(url(path));
        EXPECT_TRUE(c.ok()) << c.error().message();
        return c.ok() ? std::move(c.value()) : nullptr;
    }

    std::unique_ptr<Child> server_;
    std::string port_;
};

// Letters alone, so the text is valid UTF-8 at any length. The i / 26 term shifts each run of 26:
// index 0 gives 'a' but index 26 gives (182 + 1) % 26 = 1, which is 'b'.
std::string textOf(std::size_t n) {
    std::string s(n, ' ');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

// Sends all sizes in both modes over one connection, so a message that leaves bytes behind would
// upset the next one.
TEST_P(Interop, EchoesTextAndBinaryAtLengthBoundaries) {
    auto c = dial("/echo");
    ASSERT_TRUE(c);
    for (std::size_t n : {0u, 125u, 126u, 65535u, 65536u, 1048576u}) {
        for (Mode mode : {ModeText, ModeBinary}) {
            SCOPED_TRACE(std::to_string(n) + (mode == ModeText ? " text" : " binary"));
            std::vector<std::uint8_t> out;
            if (mode == ModeText) {
                const std::string s = textOf(n);
                out.assign(s.begin(), s.end());
            } else {
                out = test::pattern(n, static_cast<std::uint8_t>(n));
            }
            auto w = c->WriteMessage(mode, out);
            ASSERT_TRUE(w.ok()) << w.error().message();
            EXPECT_EQ(*w, n);
            std::vector<std::uint8_t> in;
            auto m = c->ReadMessage(in);
            ASSERT_TRUE(m.ok()) << m.error().message();
            EXPECT_EQ(*m, mode);
            EXPECT_TRUE(in == out) << "echo differs, got " << in.size() << " bytes";
        }
    }
    EXPECT_FALSE(c->Close());
}

TEST_P(Interop, AssemblesFragmentsAndAnswersPingInBetween) {
    auto c = dial("/fragments");
    ASSERT_TRUE(c);
    std::vector<std::uint8_t> in;
    auto m = c->ReadMessage(in);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(*m, ModeText);
    EXPECT_EQ(std::string(in.begin(), in.end()), "hello, fragmented world");
    // The test sends nothing itself, so this pong has to come from inside ReadMessage while it was
    // still collecting the fragments.
    EXPECT_TRUE(server_->waitFor("PONG mid", 5s)) << "the ping between fragments got no pong";

    in.clear();
    m = c->ReadMessage(in);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(*m, ModeBinary);
    EXPECT_EQ(in, (std::vector<std::uint8_t>{0, 1, 2, 3, 0xff}));
    EXPECT_FALSE(c->Close());
}

// A single ReadMessage both answers the ping and returns the text message; the ping is not handed
// to the caller.
TEST_P(Interop, AnswersServerPing) {
    auto c = dial("/ping");
    ASSERT_TRUE(c);
    std::vector<std::uint8_t> in;
    auto m = c->ReadMessage(in);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(std::string(in.begin(), in.end()), "pong received");
}

// A close from the server ends the read with Eof, and later writes and closes give Eof as well
// instead of touching the connection.
TEST_P(Interop, ServerCloseIsAnsweredWithItsStatus) {
    auto c = dial("/close");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->WriteMessage(ModeText, std::string_view("bye?")).ok());
    std::vector<std::uint8_t> in;
    auto m = c->ReadMessage(in);
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(m.error().is(ErrorKind::Eof)) << m.error().message();
    // The server saw our answer repeat its 4001.
    auto line = server_->waitFor("CLOSED", 5s);
    ASSERT_TRUE(line);
    // The line ends in a space because the reason after the status is empty.
    EXPECT_EQ(*line, "CLOSED 4001 ");
    EXPECT_TRUE(c->IsClosed());
    EXPECT_TRUE(c->WriteMessage(ModeText, std::string_view("late")).error().is(ErrorKind::Eof));
    EXPECT_TRUE(c->Close().is(ErrorKind::Eof));
}

TEST_P(Interop, ClientCloseCarriesStatusAndReason) {
    auto c = dial("/report");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->WriteMessage(ModeText, std::string_view("x")).ok());
    std::vector<std::uint8_t> in;
    ASSERT_TRUE(c->ReadMessage(in).ok());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c->CloseString("done here"));
    // The wait for a silent server lasts about 5 seconds, as the next test shows, so under 4 means
    // that the answer ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s)
        << "waited although the server answered";
    auto line = server_->waitFor("CLOSED", 5s);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "CLOSED 1000 done here");
    EXPECT_TRUE(c->CloseString("again").is(ErrorKind::Eof));
    EXPECT_TRUE(c->WriteMessage(ModeBinary, std::string_view("x")).error().is(ErrorKind::Eof));
    in.clear();
    EXPECT_FALSE(c->ReadMessage(in).ok());
}

// With no close frame coming back, Close gives up after about 5 seconds, still reports success and
// leaves the connection closed. The lower bound of 4900 ms allows for small timer differences and
// the upper one for a slow machine.
TEST_P(Interop, CloseWaitEndsWhenServerNeverAnswers) {
    auto c = dial("/noclose");
    ASSERT_TRUE(c);
    // Close must not start before the server has stopped answering, or the wait could end early.
    ASSERT_TRUE(server_->waitFor("PAUSED", 5s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c->Close());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 4900ms);
    EXPECT_LT(waited, 15s);
    EXPECT_TRUE(c->IsClosed());
}

TEST_P(Interop, DialsByHostName) {
    auto c = Dial(url("/echo", "localhost"));
    ASSERT_TRUE(c.ok()) << c.error().message();
    ASSERT_TRUE((*c)->WriteMessage(ModeText, std::string_view("named")).ok());
    std::vector<std::uint8_t> in;
    ASSERT_TRUE((*c)->ReadMessage(in).ok());
    EXPECT_EQ(std::string(in.begin(), in.end()), "named");
}

// Names the two runs, for example Transport/Interop.DialsByHostName/wss.
INSTANTIATE_TEST_SUITE_P(Transport, Interop, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

}  // namespace
}  // namespace fastws
