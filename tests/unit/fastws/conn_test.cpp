// fastws against a raw loopback server that sends what a good server never would, plus
// handshake failures, timeouts, closing and concurrent writers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "fastws/fastws.h"
#include "support.h"

namespace fastws {
namespace {

using namespace std::chrono_literals;
using test::bytesOf;
using test::Certs;
using test::ClientFrame;
using test::Peer;
using test::RawServer;
using test::serverFrame;
using Bytes = std::vector<std::uint8_t>;

// Joins byte runs in order. Tests use it to put several frames into one send, and to build a close
// payload from its status bytes and its reason.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Close statuses travel high byte first: 4001 is 0x0fa1, so this gives {0x0f, 0xa1}.
Bytes status(std::uint16_t s) {
    return {static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)};
}

// What the server saw after its bytes: the client's close frame (if any) and the end.
struct Seen {
    std::optional<ClientFrame> close;
    // True once the handler saw the connection end, or ended it itself. It starts false, so a
    // client that stays connected fails the check.
    bool ended = false;
};

// Each test of this suite runs over plain TCP (param false) and over TLS (param true). A handler
// therefore passes tls() to its RawServer and leaves the scheme to server.url(), so the same
// script covers both transports.
class Misbehaving : public ::testing::TestWithParam<bool> {
  protected:
    RawServer::Tls tls() const {
        return GetParam() ? RawServer::Tls::Server : RawServer::Tls::None;
    }
    void SetUp() override {
        // Only the TLS run needs the certificates. They are made here, before the test body starts
        // its server or dials.
        if (GetParam()) test::certs();
    }
};

// For each case the server sends one faulty byte run. The first read must fail with the exact
// text, the connection must be closed, a second read must give Eof, and the server must see either
// the expected close frame or no close frame at all before the end.
TEST_P(Misbehaving, ProtocolFaultsEndTheReadAndTheConnection) {
    struct Case {
        const char* name;
        Bytes send;
        std::uint64_t maxPayload;
        const char* error;
        std::optional<std::uint16_t> closeStatus;  // nullopt: no close frame expected
    };
    // 0x81 is FIN plus the text opcode, 0x85 the mask bit plus length 5, and 1, 2, 3, 4 is the
    // mask key. The mask bit is the fault here, since frames from a server must come unmasked.
    Bytes masked = {0x81, 0x85, 1, 2, 3, 4};
    for (char ch : std::string("hello")) masked.push_back(static_cast<std::uint8_t>(ch ^ 1));
    // 0x82 is FIN plus binary, and 127 says that a 64-bit big-endian length follows: 0x100001, one
    // byte more than 1 MiB.
    const Bytes overLimit = {0x82, 127, 0, 0, 0, 0, 0, 0x10, 0, 0x01};  // 1048577, no body needed
    // The limit covers the whole message, not one frame: two fragments of 60 bytes pass 100
    // together, though neither does alone. "Got 2" and "Got 1" quote the opcode of the intruding
    // frame, binary and text. 0xc1 is FIN, RSV1 and text. 0xc3 opens a two-byte UTF-8 sequence
    // that 0x28 cannot finish. The truncated frame announces 10 bytes and carries 3. Cases with
    // nullopt expect the connection to end without a close frame.
    const Case cases[] = {
        {"masked frame", masked, DefaultPayloadSize, "Server sent masked content", std::nullopt},
        {"frame over the limit", overLimit, DefaultPayloadSize,
         "message length is bigger than expected", StatusTooBig},
        {"frame over a lowered limit", serverFrame(true, CodeBinary, Bytes(101, 7)), 100,
         "message length is bigger than expected", StatusTooBig},
        {"fragments over the limit",
         cat({serverFrame(false, CodeBinary, Bytes(60, 1)),
              serverFrame(true, CodeContinuation, Bytes(60, 2))}),
         100, "message length is bigger than expected", StatusTooBig},
        {"one-byte close payload",
         {0x88, 0x01, 0x03},
         DefaultPayloadSize,
         "length of the status must be = 2",
         StatusNotConsistent},
        {"fragmented ping", serverFrame(false, CodePing, bytesOf("p")), DefaultPayloadSize,
         "control frames must not be fragmented", StatusProtocolError},
        {"data frame between fragments",
         cat({serverFrame(false, CodeText, bytesOf("a")),
              serverFrame(false, CodeBinary, bytesOf("b"))}),
         DefaultPayloadSize, "received frame between continuation frames. Got 2",
         StatusProtocolError},
        {"truncated payload",
         {0x82, 10, 1, 2, 3},
         DefaultPayloadSize,
         "unexpected EOF",
         std::nullopt},
        {"final text frame between fragments",
         cat({serverFrame(false, CodeText, bytesOf("a")),
              serverFrame(true, CodeText, bytesOf("b"))}),
         DefaultPayloadSize, "received frame between continuation frames. Got 1",
         StatusProtocolError},
        {"continuation with no message", serverFrame(true, CodeContinuation, bytesOf("x")),
         DefaultPayloadSize, "continuation frame without a message in progress",
         StatusProtocolError},
        {"RSV1 without an extension",
         {0xc1, 0x01, 'x'},
         DefaultPayloadSize,
         "RSV bits set without an extension",
         StatusProtocolError},
        {"reserved opcode", serverFrame(true, 0x3, bytesOf("x")), DefaultPayloadSize,
         "received frame with reserved opcode 3", StatusProtocolError},
        {"ping over 125 bytes", serverFrame(true, CodePing, Bytes(126, 'p')), DefaultPayloadSize,
         "control frame payload over 125 bytes", StatusProtocolError},
        {"text that is not UTF-8", serverFrame(true, CodeText, {'o', 'k', 0xc3, 0x28}),
         DefaultPayloadSize, "text message is not valid UTF-8", StatusNotConsistent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        RawServer server(
            [&](Peer& p) {
                p.accept();
                p.send(c.send);
                if (std::string(c.name) == "truncated payload") {
                    // This case needs the server to hang up in the middle of the payload. With the
                    // connection left open, the client would wait for the seven missing bytes
                    // instead of reporting an unexpected EOF.
                    p.closeNow();  // the server ends it here
                    seen.ended = true;
                    return;
                }
                // Either the client's close frame comes, and then the end must follow within 5 s,
                // or no frame comes and that counts as the end. A frame of another kind leaves
                // ended false and fails the case.
                auto f = p.readFrame();
                if (f && f->code == CodeClose) {
                    seen.close = f;
                    seen.ended = p.waitEnd(5s);
                } else {
                    seen.ended = !f;
                }
            },
            tls());
        auto conn = Dial(server.url());
        ASSERT_TRUE(conn.ok()) << conn.error().message();
        (*conn)->MaxPayloadSize = c.maxPayload;
        Bytes msg;
        auto r = (*conn)->ReadMessage(msg);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_TRUE((*conn)->IsClosed());
        msg.clear();
        // The fault is reported once, by the read that met it. Reads after that find a closed
        // connection and give Eof.
        const Error again = (*conn)->ReadMessage(msg).error();
        EXPECT_TRUE(again.is(ErrorKind::Eof)) << again.message();
        // The handler writes seen on the server's thread, so the test looks at it only after the
        // join.
        server.join();
        EXPECT_TRUE(seen.ended) << "the client did not close the connection";
        if (c.closeStatus) {
            ASSERT_TRUE(seen.close) << "no close frame";
            EXPECT_TRUE(seen.close->fin);
            EXPECT_TRUE(seen.close->masked);
            // The payload must be the two status bytes alone; a reason text added to them would
            // fail this comparison.
            EXPECT_EQ(seen.close->payload, status(*c.closeStatus));
        } else {
            EXPECT_FALSE(seen.close);
        }
    }
}

TEST_P(Misbehaving, PeerCloseIsAnsweredWithTheSameStatus) {
    // The answer repeats the status but drops the reason: 4001 with "bye" is answered by the two
    // bytes of 4001. A close without a status, or with status 0, is answered with an empty
    // payload.
    struct Case {
        const char* name;
        Bytes closePayload;
        Bytes answer;
    } cases[] = {
        {"status and reason", cat({status(4001), bytesOf("bye")}), status(4001)},
        {"no status", {}, {}},
        {"zero status", {0, 0}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ClientFrame> answer;
        RawServer server(
            [&](Peer& p) {
                p.accept();
                // The message and the close leave in one send, so the client may hold both before
                // its first read. That read must still deliver "first"; only the next one may
                // report the close as Eof.
                p.send(cat({serverFrame(true, CodeText, bytesOf("first")),
                            serverFrame(true, CodeClose, c.closePayload)}));
                answer = p.readFrame();
            },
            tls());
        auto conn = Dial(server.url());
        ASSERT_TRUE(conn.ok()) << conn.error().message();
        Bytes msg;
        ASSERT_TRUE((*conn)->ReadMessage(msg).ok());
        EXPECT_EQ(msg, bytesOf("first"));
        msg.clear();
        EXPECT_TRUE((*conn)->ReadMessage(msg).error().is(ErrorKind::Eof));
        server.join();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->code, CodeClose);
        EXPECT_EQ(answer->payload, c.answer);
    }
}

TEST_P(Misbehaving, PingIsAnsweredWithItsPayloadAndPongIgnored) {
    std::optional<ClientFrame> pong;
    RawServer server(
        [&](Peer& p) {
            p.accept();
            // The control frames sit between the two fragments of one message. The ping must be
            // answered while the message is incomplete, and neither control payload may end up in
            // it: "ab" and "cd" give "abcd".
            p.send(cat({serverFrame(false, CodeText, bytesOf("ab")),
                        serverFrame(true, CodePing, bytesOf("ping!")),
                        serverFrame(true, CodePong, bytesOf("stray")),
                        serverFrame(true, CodeContinuation, bytesOf("cd"))}));
            // The first frame from the client must be the answer to the ping. An answer to the
            // stray pong could not pass for it, as the payload is compared with "ping!".
            pong = p.readFrame();
        },
        tls());
    auto conn = Dial(server.url());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    Bytes msg;
    auto r = (*conn)->ReadMessage(msg);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(msg, bytesOf("abcd"));
    server.join();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->code, CodePong);
    EXPECT_TRUE(pong->fin && pong->masked);
    EXPECT_EQ(pong->payload, bytesOf("ping!"));
}

TEST_P(Misbehaving, ReadTimeoutEndsTheRead) {
    Seen seen;
    RawServer server(
        [&](Peer& p) {
            p.accept();
            // The wait of 5 s is well beyond the client's read timeout of 300 ms, so the client is
            // the side that gives up. A close frame here would make f non-empty and leave ended
            // false.
            auto f = p.readFrame(5s);  // the client gives up and closes without a close frame
            seen.ended = !f;
        },
        tls());
    auto conn = Dial(server.url());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    (*conn)->SetReadTimeout(300ms);
    Bytes msg;
    auto r = (*conn)->ReadMessage(msg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "i/o timeout");
    EXPECT_TRUE(r.error().is(ErrorKind::Timeout));
    EXPECT_TRUE((*conn)->IsClosed());
    server.join();
    EXPECT_TRUE(seen.ended);
}

// The server accepts and then never reads, so the client's writes succeed only until the buffers
// between the two are full. The write that finds no room must then fail after 300 ms.
TEST_P(Misbehaving, WriteTimeoutWhenPeerStopsReading) {
    std::atomic<bool> done{false};
    RawServer server(
        [&](Peer& p) {
            p.accept();
            while (!done.load()) std::this_thread::sleep_for(10ms);
        },
        tls());
    auto conn = Dial(server.url());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    (*conn)->SetWriteTimeout(300ms);
    const Bytes big(1 << 20, 0x5a);
    Error last;
    // The loop stops at the first error. Its 200 rounds of 1 MiB only bound the test, so that a
    // write that never fails ends in a failed check and not in an endless loop.
    for (int i = 0; i < 200 && !last; ++i) last = (*conn)->WriteMessage(ModeBinary, big).error();
    done = true;
    EXPECT_EQ(last.message(), "i/o timeout");
}

// On POSIX systems, writing to a connection whose peer is gone raises SIGPIPE, which by default
// kills the process. Reaching the final check thus shows that the failure came back as an error.
TEST_P(Misbehaving, WritingToAVanishedServerFailsWithoutASignal) {
    RawServer server(
        [&](Peer& p) {
            p.accept();
            p.closeNow();
        },
        tls());
    auto conn = Dial(server.url());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    // The join comes before the first write, so the server's side has already closed when the
    // writing starts.
    server.join();
    // The first writes may still be taken by the kernel; the peer's reset ends that soon.
    const Bytes chunk(65536, 1);
    Error last;
    const auto until = std::chrono::steady_clock::now() + 20s;
    // The number of writes that still succeed depends on timing, so the loop is bounded by a 20 s
    // deadline rather than a count. The short sleep gives the reset time to arrive between writes.
    while (!last && std::chrono::steady_clock::now() < until) {
        last = (*conn)->WriteMessage(ModeBinary, chunk).error();
        if (!last) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(last) << "writes kept succeeding";
}

// The server reads the header of the client's first frame, then nothing until told: the
// client is then certainly inside a write that cannot finish (the frame is larger than any
// socket buffers), and stays there unless its timeout or a close cuts it.
struct StalledReader {
    // The three atomics are read and written while both threads run. The plain fields below them
    // belong to the server's thread, and the test may read them only after joining the server.
    std::atomic<bool> inFrame{false};
    std::atomic<bool> gaveUp{false};   // the client's frame never started
    std::atomic<bool> release{false};  // the test is done with the client
    // Starts true, the failing value: a handler that returns before it has tried to skip the frame
    // cannot satisfy a test that expects the frame to be cut.
    bool frameCompleted = true;        // what the server saw once released
    bool ended = false;
    int framesAfter = 0;

    // Accepts, sends the optional first bytes, reads one frame header and then stalls. After
    // release it drains the connection and records what came. A test must set release before it
    // joins the server, or the join waits for the 60 s bound.
    void operator()(Peer& p, const Bytes& first = {}) {
        p.accept();
        if (!first.empty()) p.send(first);
        // Two fixed bytes, eight of length and four of key make 14. This layout holds only for
        // payloads of 65536 bytes or more, so the client's first frame must be at least that
        // large.
        std::uint8_t hdr[14];  // 127-length header and mask key
        if (!p.readExactly(hdr, sizeof hdr)) {
            gaveUp = true;
            return;
        }
        inFrame = true;
        // Bounded, so a test that stops early cannot leave this thread behind.
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!release.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        // Bytes 2 to 9 hold the payload length, high byte first; bytes 10 to 13 are the key and
        // are not needed. With the last three length bytes 1, 0, 0 the loop gives 65536.
        std::uint64_t len = 0;
        for (int i = 2; i < 10; ++i) len = len << 8 | hdr[i];
        // The rest of that frame never comes whole; neither does anything after it.
        frameCompleted = p.skip(len);
        while (p.readFrame()) ++framesAfter;
        ended = p.waitEnd(5s);
    }
    // True once the client is inside its frame; false when it never got there.
    bool waitInFrame() const {
        while (!inFrame.load() && !gaveUp.load()) std::this_thread::sleep_for(1ms);
        // The loop also ends on gaveUp, so a client that fails before its frame starts makes this
        // false instead of hanging the test.
        return inFrame.load();
    }
};

TEST_P(Misbehaving, FrameCutByATimeoutFailsTheConnection) {
    StalledReader server;
    // The lambda refers to server instead of handing it over: its atomics make it impossible to
    // copy, and the test has to read the very object that the handler fills.
    RawServer raw([&](Peer& p) { server(p); }, tls());
    auto conn = Dial(raw.url());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    Conn& c = **conn;
    c.SetWriteTimeout(300ms);
    // The size must be more than the socket buffers can take. A smaller frame could be accepted
    // whole by the kernel, and the write would succeed although the server reads nothing.
    const Bytes big(test::beyondSocketBuffers(), 0x5a);
    const Error cut = c.WriteMessage(ModeBinary, big).error();
    ASSERT_TRUE(cut.is(ErrorKind::Timeout)) << cut.message();
    EXPECT_TRUE(c.IsClosed());
    // Every later write gives the same error: none may report success, none may go out.
    for (int i = 0; i < 3; ++i) {
        const Error again = c.WriteMessage(ModeText, std::string_view("after")).error();
        EXPECT_TRUE(again.is(ErrorKind::Timeout)) << again.message();
        EXPECT_EQ(again.message(), "i/o timeout");
    }
    // A frame written directly must meet the same stored error as a message. Anything sent after
    // the cut would be taken by the server as the rest of the unfinished payload.
    Frame fr;
    fr.setFin(true);
    fr.setCode(CodeBinary);
    EXPECT_TRUE(c.WriteFrame(fr).is(ErrorKind::Timeout));
    Bytes msg;
    // A read reports the timeout that broke the connection too, while Close gives Eof because the
    // connection is already closed.
    EXPECT_TRUE(c.ReadMessage(msg).error().is(ErrorKind::Timeout));
    EXPECT_TRUE(c.Close().is(ErrorKind::Eof));
    // Released only after the late writes, the read and the Close have been tried, so whatever one
    // of them had sent would still show up in framesAfter or complete the cut frame.
    server.release = true;
    raw.join();
    EXPECT_FALSE(server.frameCompleted);
    EXPECT_EQ(server.framesAfter, 0);
    EXPECT_TRUE(server.ended);
}

TEST_P(Misbehaving, CloseDoesNotWaitBehindAStuckWriter) {
    StalledReader server;
    RawServer raw([&](Peer& p) { server(p); }, tls());
    auto conn = Dial(raw.url());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    Conn& c = **conn;
    c.SetWriteTimeout(0s);  // the writer would wait for ever
    const Bytes big(test::beyondSocketBuffers(), 0x5a);
    Error writeErr;
    std::thread writer([&] { writeErr = c.WriteMessage(ModeBinary, big).error(); });
    // Closing before the writer is inside its frame would test another case: the close frame could
    // then go out normally, ahead of the large one.
    EXPECT_TRUE(server.waitInFrame());
    // The close has to cut the writer's frame, as that write has no timeout of its own. Close
    // reports success although no close frame could be sent, and the writer gets Closed.
    const Error closeErr = c.CloseString("bye");
    writer.join();
    EXPECT_FALSE(closeErr) << closeErr.message();
    EXPECT_TRUE(c.IsClosed());
    EXPECT_TRUE(writeErr.is(ErrorKind::Closed)) << writeErr.message();
    EXPECT_TRUE(c.WriteMessage(ModeText, std::string_view("x")).error().is(ErrorKind::Closed));
    server.release = true;
    raw.join();
    EXPECT_FALSE(server.frameCompleted);
    EXPECT_EQ(server.framesAfter, 0) << "a close frame after a cut frame";
    EXPECT_TRUE(server.ended);
}

TEST_P(Misbehaving, FailedCloseFrameIsNamedInTheError) {
    // The frame over the limit calls for a close frame, but a writer is stuck inside a frame
    // of its own: cutting that one leaves nothing to send the close frame on.
    StalledReader server;
    RawServer raw(
        [&](Peer& p) {
            server(p, Bytes{0x82, 127, 0, 0, 0, 0, 0, 0x10, 0, 0x01});
        },
        tls());
    auto conn = Dial(raw.url());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    Conn& c = **conn;
    c.SetWriteTimeout(0s);
    const Bytes big(test::beyondSocketBuffers(), 0x5a);
    Error writeErr;
    std::thread writer([&] { writeErr = c.WriteMessage(ModeBinary, big).error(); });
    // The faulty header is already sent by now, but the read waits until the writer is stuck. Read
    // earlier, the fault could still be answered with a close frame and the read would report the
    // plain limit error.
    EXPECT_TRUE(server.waitInFrame());
    Bytes msg;
    auto r = c.ReadMessage(msg);
    writer.join();
    ASSERT_FALSE(r.ok());
    // The text names both failures: first why the connection had to be closed, then why the close
    // frame could not be sent. The kind is CloseFailed, so a caller can tell this from the limit
    // error alone.
    EXPECT_EQ(r.error().message(),
              "error closing connection due to message length is bigger than expected: use of "
              "closed network connection");
    EXPECT_TRUE(r.error().is(ErrorKind::CloseFailed));
    EXPECT_TRUE(c.IsClosed());
    EXPECT_TRUE(writeErr.is(ErrorKind::Closed)) << writeErr.message();
    server.release = true;
    raw.join();
    EXPECT_EQ(server.framesAfter, 0);
    EXPECT_TRUE(server.ended);
}

TEST_P(Misbehaving, SettingsMadeAfterDialHoldForTheFirstFrame) {
    // The frame is on its way before Dial returns; the limit is raised only after.
    const Bytes payload = test::pattern(2 << 20);
    RawServer server(
        [&](Peer& p) {
            p.accept();
            p.send(serverFrame(true, CodeBinary, payload));
            p.waitEnd(10s);
        },
        tls());
    auto conn = Dial(server.url());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    (*conn)->MaxPayloadSize = 4 << 20;
    Bytes msg;
    auto r = (*conn)->ReadMessage(msg);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(msg == payload);
    conn = Error(ErrorKind::Closed, "done");
}

// Holds the four bytes of i in the machine's own order. The payloads are only compared with other
// results of this function, so the byte order does not matter.
Bytes numbered(int i) {
    Bytes b(4);
    std::memcpy(b.data(), &i, 4);
    return b;
}

// Frames numbered 0 to n-1, back to back.
Bytes numberedBurst(int n) {
    Bytes burst;
    for (int i = 0; i < n; ++i) {
        const Bytes f = serverFrame(true, CodeBinary, numbered(i));
        burst.insert(burst.end(), f.begin(), f.end());
    }
    return burst;
}

TEST_P(Misbehaving, AnswersToABurstLeaveTogetherBeforeTheReadWaits) {
    constexpr int kBurst = 1000;
    std::vector<Bytes> answers;
    bool allFrames = true;
    RawServer server(
        [&](Peer& p) {
            p.accept();
            p.send(numberedBurst(kBurst));
            // Nothing more comes until every answer is in: a client that waited to read
            // before writing them would never get "done".
            for (int i = 0; i < kBurst; ++i) {
                auto f = p.readFrame();
                // A missing answer ends the loop, and the size check after the join then fails
                // before any element of answers is indexed.
                if (!f) break;
                allFrames = allFrames && f->fin && f->masked && f->code == CodeBinary;
                answers.push_back(f->payload);
            }
            p.send(serverFrame(true, CodeText, bytesOf("done")));
            p.waitEnd(5s);
        },
        tls());
    auto conn = Dial(server.url());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    Conn& c = **conn;
    // Taken after Dial, so that the differences below leave out the reads and writes of the
    // handshake.
    const Conn::Counts before = c.TransportCounts();
    for (int i = 0; i < kBurst; ++i) {
        Bytes msg;
        auto r = c.ReadMessage(msg);
        ASSERT_TRUE(r.ok()) << i << ": " << r.error().message();
        ASSERT_EQ(msg, numbered(i));
        // Success here means accepted, not yet sent: while more received messages are buffered,
        // answers are held and later leave together. The read that finds nothing buffered must
        // send them before it waits.
        ASSERT_TRUE(c.WriteMessage(ModeBinary, msg).ok());
    }
    Bytes msg;
    ASSERT_TRUE(c.ReadMessage(msg).ok());
    EXPECT_EQ(msg, bytesOf("done"));
    // Must come before conn is replaced, because that destroys the Conn that c refers to.
    const Conn::Counts after = c.TransportCounts();
    conn = Error(ErrorKind::Closed, "done");  // closes without waiting for an answer
    server.join();

    ASSERT_EQ(answers.size(), size_t(kBurst));
    for (int i = 0; i < kBurst; ++i) EXPECT_EQ(answers[size_t(i)], numbered(i)) << i;
    EXPECT_TRUE(allFrames);
    // Answers leave once per batch of received data, not once each.
    const auto writes = after.writes - before.writes, reads = after.reads - before.reads;
    // A client that sent each answer separately would need about 1000 writes. At most one write
    // per read, and fewer than 100 in total, shows that answers were grouped.
    EXPECT_LE(writes, reads);
    EXPECT_LT(writes, std::uint64_t(kBurst / 10));
}

// Ten whole messages come together with the start of an eleventh, so the client has bytes buffered
// but no complete message. Its answers to the ten must be sent before it waits for the rest, as
// the server stalls or drops only after it has tried to read them.
TEST_P(Misbehaving, HeldAnswersLeaveBeforeAStalledOrCutFrameFails) {
    struct Case {
        const char* name;
        bool drop;  // the server ends the connection instead of stalling
        const char* error;
    } cases[] = {
        {"stall mid-frame", false, "i/o timeout"},
        {"drop mid-frame", true, "unexpected EOF"},
    };
    constexpr int kWhole = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> answers;
        bool ended = false;
        RawServer server(
            [&](Peer& p) {
                p.accept();
                Bytes burst = numberedBurst(kWhole);
                const Bytes cut = serverFrame(true, CodeBinary, Bytes(100, 7));
                // A 100-byte payload with its two-byte header makes 102 bytes; the first 50 hold
                // the header and 48 bytes of payload.
                burst.insert(burst.end(), cut.begin(), cut.begin() + 50);
                p.send(burst);
                for (int i = 0; i < kWhole; ++i) {
                    auto f = p.readFrame();
                    if (!f) break;
                    answers.push_back(f->payload);
                }
                if (c.drop) {
                    p.closeNow();
                    // Set by hand, since in this case the server is the one that ends the
                    // connection and there is no end from the client to wait for.
                    ended = true;
                    return;
                }
                ended = p.waitEnd(10s);
            },
            tls());
        auto conn = Dial(server.url());
        ASSERT_TRUE(conn.ok()) << conn.error().message();
        Conn& cn = **conn;
        // 0 s turns the read timeout off, so in the drop case only the server's hang-up can end
        // the read. In the stall case the 300 ms timeout has to.
        cn.SetReadTimeout(c.drop ? 0s : 300ms);
        Bytes msg;
        for (int i = 0; i < kWhole; ++i) {
            msg.clear();
            ASSERT_TRUE(cn.ReadMessage(msg).ok()) << i;
            ASSERT_TRUE(cn.WriteMessage(ModeBinary, msg).ok());
        }
        msg.clear();
        auto r = cn.ReadMessage(msg);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_TRUE(cn.IsClosed());
        server.join();
        EXPECT_TRUE(ended);
        ASSERT_EQ(answers.size(), size_t(kWhole));  // nothing held back was lost
        for (int i = 0; i < kWhole; ++i) EXPECT_EQ(answers[size_t(i)], numbered(i));
    }
}

TEST_P(Misbehaving, CloseSendsTheHeldAnswersFirst) {
    std::vector<ClientFrame> seen;
    RawServer server(
        [&](Peer& p) {
            p.accept();
            p.send(numberedBurst(2));
            while (auto f = p.readFrame()) {
                seen.push_back(*f);
                if (f->code == CodeClose) break;
            }
            // Sending the client's close payload back completes the closing handshake, which
            // CloseString waits for.
            if (!seen.empty() && seen.back().code == CodeClose)
                p.send(serverFrame(true, CodeClose, seen.back().payload));
            p.waitEnd(5s);
        },
        tls());
    auto conn = Dial(server.url());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    Conn& c = **conn;
    Bytes msg;
    ASSERT_TRUE(c.ReadMessage(msg).ok());
    // The second message is buffered: this answer is held, and the close must not leave it.
    ASSERT_TRUE(c.WriteMessage(ModeBinary, msg).ok());
    EXPECT_FALSE(c.CloseString("bye"));
    server.join();
    // Exactly two frames: the answer to message 0 and the close. Message 1 was received but never
    // read by the test, so nothing answers it, and the close must come after the held answer.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].code, CodeBinary);
    EXPECT_EQ(seen[0].payload, numbered(0));
    EXPECT_EQ(seen[1].code, CodeClose);
    EXPECT_EQ(seen[1].payload, cat({status(StatusNone), bytesOf("bye")}));
}

TEST_P(Misbehaving, IdleTaskWritesWhileTheReadWaitsAndInterruptLeavesAnOpenConnection) {
    std::vector<ClientFrame> seen;
    RawServer server(
        [&](Peer& p) {
            p.accept();
            // Sent only once both beats arrived: the read returns only if the task ran while
            // it waited.
            for (int i = 0; i < 2; ++i)
                if (auto f = p.readFrame()) seen.push_back(*f);
            p.send(serverFrame(true, CodeText, bytesOf("hello")));
            while (auto f = p.readFrame()) {
                seen.push_back(*f);
                if (f->code == CodeClose) {
                    p.send(serverFrame(true, CodeClose, f->payload));
                    break;
                }
            }
            p.waitEnd(5s);
        },
        tls());
    auto conn = Dial(server.url());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    Conn& c = **conn;
    int beats = 0;
    const auto forever = std::chrono::steady_clock::time_point::max();
    // The first argument is when the task is first due, and its return value is when it is due
    // next. The first beat runs at once and asks for another in 10 ms; the second returns the
    // latest possible time, so no third follows.
    c.SetIdleTask(std::chrono::steady_clock::now(), [&] {
        ++beats;
        EXPECT_TRUE(c.WriteMessage(ModeText, "beat " + std::to_string(beats)).ok());
        return beats < 2 ? std::chrono::steady_clock::now() + 10ms : forever;
    });
    Bytes msg;
    auto r = c.ReadMessage(msg);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(msg, bytesOf("hello"));
    EXPECT_EQ(beats, 2);

    // From another thread, whether the read already waits or not yet: it returns, the
    // connection stays open for an orderly close.
    Error readErr;
    std::thread reader([&] {
        Bytes m;
        readErr = c.ReadMessage(m).error();
    });
    // Called without waiting for the reader to block. An interrupt that arrives before the read
    // must therefore be remembered and end that read, or the join below would hang.
    c.Interrupt();
    reader.join();
    EXPECT_TRUE(readErr.is(ErrorKind::Interrupted)) << readErr.message();
    EXPECT_FALSE(c.IsClosed());
    EXPECT_FALSE(c.CloseString("bye"));
    server.join();
    // Two beats and the close, nothing else: the interrupt itself puts no frame on the wire.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].payload, bytesOf("beat 1"));
    EXPECT_EQ(seen[1].payload, bytesOf("beat 2"));
    EXPECT_EQ(seen[2].code, CodeClose);
    EXPECT_EQ(seen[2].payload, cat({status(StatusNone), bytesOf("bye")}));
}

INSTANTIATE_TEST_SUITE_P(Transport, Misbehaving, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "tcp"; });

TEST(Handshake, RequestAndLowerCaseUpgradeAnswer) {
    std::string request;
    RawServer server([&](Peer& p) {
        // The request is read and answered by hand instead of with accept(), because the test
        // needs a lower-case header name and a frame directly behind the headers. The client must
        // match the name without regard to case and keep the extra bytes for the first read.
        request = p.readRequest();
        // The first frame rides in the same packet as the answer.
        p.send(cat({bytesOf("HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nConnection: "
                            "Upgrade\r\n" +
                            test::acceptLine(request) + "\r\n"),
                    serverFrame(true, CodeText, bytesOf("right away"))}));
        p.waitEnd(5s);
    });
    auto conn = Dial(server.url("/live/sub?room=7"));
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    Bytes msg;
    auto r = (*conn)->ReadMessage(msg);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(msg, bytesOf("right away"));
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    // The handler stored the request before it sent the answer, and the client has already read a
    // message from behind that answer, so the string is complete without a join.
    EXPECT_EQ(request.rfind("GET /live/sub?room=7 HTTP/1.1\r\n", 0), 0u) << request;
    for (const std::string& h :
         {"Host: " + host, "Origin: http://" + host, std::string("Connection: Upgrade"),
          std::string("Upgrade: WebSocket"), std::string("Sec-WebSocket-Version: 13")})
        EXPECT_NE(request.find("\r\n" + h + "\r\n"), std::string::npos) << h;
    // The searched text is 21 characters long with its leading line break, so the key starts at k
    // + 21. The search for its end starts at k + 2 to pass over that same line break. A 16-byte
    // key in base64 takes 24 characters.
    const auto k = request.find("\r\nSec-WebSocket-Key: ");
    ASSERT_NE(k, std::string::npos);
    const auto end = request.find("\r\n", k + 2);
    EXPECT_EQ(end - (k + 21), 24u);
    EXPECT_EQ(request.find("Sec-WebSocket-Protocol"), std::string::npos);
    EXPECT_EQ(request.find("Sec-WebSocket-Extensions"), std::string::npos);
}

TEST(Handshake, BadAnswersFail) {
    // "@" stands for the right accept line, so each answer fails for its own fault only.
    struct Case {
        const char* name;
        std::string answer;
        const char* error;
    } cases[] = {
        {"status 200", "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\n@Content-Length: 0\r\n\r\n",
         "cannot upgrade connection"},
        {"no Upgrade header", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n@\r\n",
         "cannot upgrade connection"},
        {"no accept value", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
         "cannot upgrade connection"},
        {"accept value for another key",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
         "cannot upgrade connection"},
        {"endless headers",
         "HTTP/1.1 101 Switching Protocols\r\n@X-Pad: " + std::string(20000, 'a') + "\r\n\r\n",
         "cannot upgrade connection"},
        {"closed without answer", "", "EOF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server([&](Peer& p) {
            const std::string request = p.readRequest();
            std::string answer = c.answer;
            // The accept line depends on the key in the request, so it can be filled in only now.
            // It brings its own line end, which is why the header that follows "@" starts directly
            // after it. Answers without "@" are sent as they are.
            if (const auto at = answer.find('@'); at != std::string::npos)
                answer.replace(at, 1, test::acceptLine(request));
            p.send(answer);
            p.closeNow();
        });
        auto conn = Dial(server.url());
        ASSERT_FALSE(conn.ok());
        EXPECT_EQ(conn.error().message(), c.error);
    }
}

TEST(Handshake, SilentServerTimesOut) {
    std::atomic<bool> done{false};
    RawServer server([&](Peer& p) {
        p.readRequest();
        while (!done.load()) std::this_thread::sleep_for(10ms);
    });
    auto conn = Dial(server.url(), 300ms);
    // Set before the checks, since a failing ASSERT returns at once and would leave the server's
    // thread in its loop.
    done = true;
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(conn.error().is(ErrorKind::Timeout)) << conn.error().message();
}

TEST(Handshake, TlsSendsServerNameOnlyForHostNames) {
    test::certs();
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        // Differs from both expected values, so a handler that never ran cannot pass for a client
        // that sent no name.
        std::string sni = "unset";
        RawServer server(
            [&](Peer& p) {
                sni = p.serverName();
                p.accept();
                p.waitEnd(5s);
            },
            RawServer::Tls::Server);
        auto conn = Dial("wss://" + host + ":" + std::to_string(server.port()) + "/");
        ASSERT_TRUE(conn.ok()) << conn.error().message();
        // Replacing the result destroys the Conn and ends the connection, so the handler's waitEnd
        // returns and the join does not use up its 5 s.
        conn = Error(ErrorKind::Closed, "done");
        server.join();
        EXPECT_EQ(sni, host == "localhost" ? "localhost" : "");
    }
}

TEST(Handshake, CertificateForAnotherHostIsRefused) {
    test::certs();
    bool requested = false;
    // requested becomes true only if HTTP bytes reach the server. The client must give up during
    // the TLS handshake, before its request is sent to a host it could not verify.
    RawServer server([&](Peer& p) { requested = !p.readRequest().empty(); }, RawServer::Tls::Other);
    auto conn = Dial(server.url());
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(conn.error().is(ErrorKind::Tls)) << conn.error().message();
    EXPECT_NE(conn.error().message().find("verify"), std::string::npos) << conn.error().message();
    server.join();
    EXPECT_FALSE(requested);
}

TEST(Handshake, UntrustedCaIsRefused) {
    // Trusting only a certificate that did not sign the server's: the chain does not verify.
    const Certs& c = test::certs();
    RawServer server([&](Peer& p) { p.readRequest(); }, RawServer::Tls::Server);
    ::setenv("SSL_CERT_FILE", c.otherCert.c_str(), 1);
    // The variable is put back right after this call and before any check, so a failing ASSERT
    // cannot leave later TLS tests with the wrong trust file.
    auto conn = Dial(server.url());
    ::setenv("SSL_CERT_FILE", c.ca.c_str(), 1);
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(conn.error().is(ErrorKind::Tls)) << conn.error().message();
    EXPECT_NE(conn.error().message().find("verify"), std::string::npos) << conn.error().message();
}

TEST(Handshake, RefusedAndBadUrls) {
    // A port nobody listens on: take one and let it go.
    int port;
    {
        // The server exists only to get a port number. Leaving the block destroys it and frees the
        // port, so the next Dial should find no listener and fail with Io. What the Dial inside
        // the block gives is not checked.
        RawServer gone([](Peer&) {});
        port = gone.port();
        auto c = Dial(gone.url());
    }
    auto refused = Dial("ws://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(ErrorKind::Io)) << refused.error().message();
    // The space makes the URL invalid. The kind Url, not Io, shows that it was refused as a URL
    // and not for a failed connection.
    auto bad = Dial("ws://127.0.0.1:80/a b");
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().is(ErrorKind::Url));
}

TEST(Close, CloseFromAnotherThreadEndsABlockedRead) {
    std::optional<ClientFrame> close;
    RawServer server([&](Peer& p) {
        p.accept();
        close = p.readFrame();
        if (close) p.send(serverFrame(true, CodeClose, close->payload));
        p.waitEnd(5s);
    });
    auto conn = Dial(server.url());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    Conn& c = **conn;
    // Without a read timeout, only the close can end the read in the other thread.
    c.SetReadTimeout(0s);
    Error readErr;
    std::thread reader([&] {
        Bytes msg;
        readErr = c.ReadMessage(msg).error();
    });
    // Gives the reader time to block inside its read, which is the state this test is about.
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    const Error closeErr = c.CloseString("stop");
    EXPECT_FALSE(closeErr) << closeErr.message();
    // The server would hang up by itself only after 5 s. Staying under 4 s shows that the close
    // ended on the server's answer and not on that.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    reader.join();
    EXPECT_TRUE(readErr.is(ErrorKind::Eof)) << readErr.message();
    server.join();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->payload, cat({status(StatusNone), bytesOf("stop")}));
}

TEST(Close, DestroyingAnOpenConnectionDoesNotHang) {
    bool ended = false;
    RawServer server([&](Peer& p) {
        p.accept();
        p.send(serverFrame(true, CodeText, bytesOf("one")));
        ended = p.waitEnd(5s);
    });
    auto conn = Dial(server.url());
    ASSERT_TRUE(conn.ok());
    (*conn)->SetReadTimeout(0s);
    Bytes msg;
    ASSERT_TRUE((*conn)->ReadMessage(msg).ok());  // the read task runs and waits for more
    conn = Error(ErrorKind::Closed, "dropped");   // destroys the Conn while its read task waits
    server.join();
    EXPECT_TRUE(ended);
}

// Many threads write at once; the server parses every frame and checks it is whole.
TEST(Concurrency, WritersNeverInterleaveFrames) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 150;
    constexpr int kPings = 50;
    // The next sequence number expected from each writer, 0 for one not seen yet. Frames of
    // different writers may come in any order, but those of one writer must keep theirs.
    std::map<int, int> nextSeq;
    int bad = 0, frames = 0, pongs = 0;
    std::set<std::array<std::uint8_t, 4>> keys;
    RawServer server([&](Peer& p) {
        p.accept();
        for (int i = 0; i < kPings; ++i)
            p.send(serverFrame(true, CodePing, bytesOf("p" + std::to_string(i))));
        // Runs until 1200 data frames and 50 pongs are in. If no frame comes for 10 s the loop
        // ends early, and the totals checked at the end do not match.
        while (frames < kThreads * kPerThread || pongs < kPings) {
            auto f = p.readFrame(10s);
            if (!f) break;
            keys.insert(f->key);
            if (f->code == CodePong) {
                // Pongs must come in the order of the pings, so the count of pongs so far gives
                // the payload expected next.
                if (f->payload != bytesOf("p" + std::to_string(pongs))) ++bad;
                ++pongs;
                continue;
            }
            ++frames;
            // The first eight bytes of a payload are the writer's id and sequence number, so a
            // shorter one cannot be parsed and is counted as bad.
            if (!f->fin || !f->masked || f->code != CodeBinary || f->payload.size() < 8) {
                ++bad;
                continue;
            }
            int id, seq;
            std::memcpy(&id, f->payload.data(), 4);
            std::memcpy(&seq, f->payload.data() + 4, 4);
            // The body is rebuilt from the id and sequence number in the frame itself, with the
            // writer's own formula. Bytes mixed in from another writer's frame would not match it.
            const auto want =
                test::pattern(f->payload.size() - 8, static_cast<std::uint8_t>(id * 31 + seq));
            if (!std::equal(want.begin(), want.end(), f->payload.begin() + 8) || nextSeq[id] != seq)
                ++bad;
            // Follows the number actually received, so one gap counts as one bad frame and does
            // not spoil the rest of that writer's frames.
            nextSeq[id] = seq + 1;
        }
        // Sent only when the counting is over. It ends the reader's single ReadMessage, which has
        // had nothing but pings to handle until then.
        p.send(serverFrame(true, CodeClose, status(StatusNone)));
        p.waitEnd(5s);
    });
    auto conn = Dial(server.url());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    Conn& c = **conn;
    std::thread reader([&] {  // answers the pings while the writers run
        Bytes msg;
        (void)c.ReadMessage(msg);
    });
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int id = 0; id < kThreads; ++id) {
        writers.emplace_back([&, id] {
            // With the eight-byte prefix these give payloads of 8, 9, 125, 126, 308, 65535, 65536
            // and 70008 bytes. 125 is the largest length that fits the short header and 126 the
            // first that needs 16 bits; 65535 is the last for 16 bits and 65536 the first that
            // needs 64.
            const std::size_t sizes[] = {0, 1, 117, 118, 300, 65527, 65528, 70000};
            for (int seq = 0; seq < kPerThread; ++seq) {
                // Each writer starts at a different size, so for the same seq the eight threads
                // write eight different sizes, and short frames compete with long ones.
                const std::size_t n = sizes[(id + seq) % 8];
                Bytes msg(8);
                std::memcpy(msg.data(), &id, 4);
                std::memcpy(msg.data() + 4, &seq, 4);
                const auto body = test::pattern(n, static_cast<std::uint8_t>(id * 31 + seq));
                msg.insert(msg.end(), body.begin(), body.end());
                if (!c.WriteMessage(ModeBinary, msg).ok()) ++failures;
            }
        });
    }
    for (auto& w : writers) w.join();
    // The reader ends only when the server sends its close, which follows the last counted frame,
    // so it is joined after the writers.
    reader.join();
    server.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(frames, kThreads * kPerThread);
    EXPECT_EQ(pongs, kPings);
    EXPECT_EQ(bad, 0);
    // A fresh key per frame: repeats would be a one-in-a-million coincidence, not a pattern.
    EXPECT_GT(keys.size(), static_cast<std::size_t>((frames + pongs) * 9 / 10));
}

}  // namespace
}  // namespace fastws
