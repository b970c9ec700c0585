// Frame codec, message assembly, URL parsing and the upgrade answer check: no sockets.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "fastws/frame.h"
#include "upgrader.h"

namespace fastws {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds wire bytes for the codec tests. The declared length comes from len alone and need not
// match the payload, so frameBytes(0x82, 11) gives a header that promises 11 bytes and then ends.
// That lets a test reach the length checks without supplying any data.
Bytes frameBytes(std::uint8_t b0, std::uint64_t len, const Bytes& payload = {}, bool masked = false,
                 std::array<std::uint8_t, 4> key = {}) {
    // 14 bytes is the longest header: 2 fixed bytes, 8 of extended length and 4 of mask key.
    std::uint8_t hdr[14];
    // Only the FIN bit and the opcode are taken from b0. Bits 0x70 are dropped, so a frame with
    // RSV bits cannot be made here; mk() takes the whole byte for that.
    const std::size_t n =
        encodeHeader(hdr, b0 & 0x80, b0 & 0x0f, masked ? key.data() : nullptr, len);
    Bytes out(hdr, hdr + n);
    // Masking works in place, so it runs on a copy and the caller's payload stays in clear for
    // later comparison.
    Bytes body = payload;
    if (masked) maskBytes(body.data(), body.data(), body.size(), key, 0);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Error decode(const Bytes& in, Frame& fr) {
    MemorySource src(in);
    fr.reset();
    return readFrame(src, fr);
}

// Checks the three length forms on both sides of each switch: up to 125 the length sits in the
// second byte, 126 to 65535 use marker 126 plus two bytes, and larger values use marker 127 plus
// eight. The bytes are big-endian, so 1048576 (0x100000) ends in 0x10, 0, 0.
TEST(FrameHeader, LengthEncodings) {
    struct Case {
        std::uint64_t len;
        Bytes header;  // without mask key
    } cases[] = {
        {0, {0x82, 0x00}},
        {125, {0x82, 125}},
        {126, {0x82, 126, 0x00, 126}},
        {65535, {0x82, 126, 0xff, 0xff}},
        {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
        {1048576, {0x82, 127, 0, 0, 0, 0, 0, 0x10, 0, 0}},
    };
    const std::array<std::uint8_t, 4> key = {1, 2, 3, 4};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        std::uint8_t hdr[14];
        std::size_t n = encodeHeader(hdr, true, CodeBinary, nullptr, c.len);
        EXPECT_EQ(Bytes(hdr, hdr + n), c.header);

        n = encodeHeader(hdr, true, CodeBinary, key.data(), c.len);
        Bytes masked = c.header;
        // The mask flag shares a byte with the short length or marker, so 125 (0x7d) becomes 0xfd.
        // The key goes after any extended length bytes, which is why it is appended at the end.
        masked[1] |= 0x80;
        masked.insert(masked.end(), key.begin(), key.end());
        EXPECT_EQ(Bytes(hdr, hdr + n), masked);

        // Decoding the header gives the same length back.
        Frame fr;
        fr.max = 0;
        // The copied header may be as short as two bytes, so the rest is zeroed first to leave no
        // stale length bytes behind.
        fr.op = {};
        std::copy(c.header.begin(), c.header.end(), fr.op.begin());
        EXPECT_EQ(fr.declaredLength(), c.len);
    }
}

TEST(FrameCodec, RoundTripsPayloadsAtLengthBoundaries) {
    // The sizes straddle the points where the length encoding changes. The last one, 1048576, has
    // to pass under a new Frame's default limit, while ReadErrors expects 1048577 to fail under
    // DefaultPayloadSize.
    for (std::size_t len : {0u, 1u, 125u, 126u, 127u, 65535u, 65536u, 1048576u}) {
        SCOPED_TRACE(len);
        Bytes payload(len);
        // The step 7 is odd, so the byte pattern repeats only after 256 positions. A payload
        // shifted by a byte or two would therefore not compare equal.
        for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
        Bytes wire = frameBytes(0x82, len, payload);
        wire.push_back(0xaa);  // the next frame's first byte stays unread
        MemorySource src(wire);
        Frame fr;
        // An Error tests true when it holds a failure, so ASSERT_FALSE means the read succeeded.
        // The checks below need a decoded frame, hence ASSERT rather than EXPECT.
        ASSERT_FALSE(readFrame(src, fr)) << "decode";
        EXPECT_TRUE(fr.fin());
        EXPECT_EQ(fr.code(), CodeBinary);
        EXPECT_FALSE(fr.masked());
        EXPECT_EQ(fr.b, payload);
        EXPECT_EQ(src.remaining(), 1u);
    }
}

// readFrame reports the key but leaves the payload masked, so unmasking is the caller's step. XOR
// with the same key undoes itself, so a second maskBytes from offset 0 gives the text back.
TEST(FrameCodec, MaskedFrameKeepsKeyAndRawPayload) {
    const std::array<std::uint8_t, 4> key = {0xde, 0xad, 0xbe, 0xef};
    Bytes payload = {'h', 'e', 'l', 'l', 'o'};
    Frame fr;
    ASSERT_FALSE(decode(frameBytes(0x81, 5, payload, true, key), fr));
    EXPECT_TRUE(fr.masked());
    EXPECT_EQ(fr.mask, key);
    maskBytes(fr.b.data(), fr.b.data(), fr.b.size(), fr.mask, 0);
    EXPECT_EQ(fr.b, payload);
}

// Each row stops the decoder at a different stage. Eof is expected only when the input ends before
// the first byte; once a header byte has been read, a cut header is a Protocol error, and a cut
// payload is an Io error. The oversized rows carry no payload at all, so getting FrameTooBig
// instead of "unexpected EOF" shows that the length is judged before the payload is read.
TEST(FrameCodec, ReadErrors) {
    struct Case {
        const char* name;
        Bytes in;
        // Limit for the frame. Zero lifts it, yet the rows for 4294967297 (2^32 + 1) and for the
        // top bit still expect a refusal, so a fixed ceiling remains.
        std::uint64_t max;
        ErrorKind kind;
        const char* text;
    } cases[] = {
        {"nothing", {}, DefaultPayloadSize, ErrorKind::Eof, "EOF"},
        {"half header",
         {0x82},
         DefaultPayloadSize,
         ErrorKind::Protocol,
         "error reading frame header"},
        {"short 16-bit length",
         {0x82, 126, 0x01},
         DefaultPayloadSize,
         ErrorKind::Protocol,
         "error reading b length"},
        {"short 64-bit length",
         {0x82, 127, 0, 0, 0},
         DefaultPayloadSize,
         ErrorKind::Protocol,
         "error reading b length"},
        {"short mask",
         {0x82, 0x85, 1, 2},
         DefaultPayloadSize,
         ErrorKind::Protocol,
         "error reading mask"},
        {"one over the limit", frameBytes(0x82, 1048577), DefaultPayloadSize,
         ErrorKind::FrameTooBig, "message length is bigger than expected"},
        {"over a small limit", frameBytes(0x82, 11), 10, ErrorKind::FrameTooBig,
         "message length is bigger than expected"},
        {"over 4 GiB with no limit", frameBytes(0x82, 4294967297ULL), 0, ErrorKind::FrameTooBig,
         "message length is bigger than expected"},
        {"top bit length", frameBytes(0x82, 0x8000000000000000ULL), 0, ErrorKind::FrameTooBig,
         "message length is bigger than expected"},
        {"one-byte close",
         {0x88, 0x01, 0x03},
         DefaultPayloadSize,
         ErrorKind::BadStatusLength,
         "length of the status must be = 2"},
        {"short payload", {0x82, 5, 'a', 'b'}, DefaultPayloadSize, ErrorKind::Io, "unexpected EOF"},
        // Refused on the header alone: the payload is never read.
        {"ping over 125 bytes", frameBytes(0x89, 126), DefaultPayloadSize, ErrorKind::BadFrame,
         "control frame payload over 125 bytes"},
        {"close over 125 bytes", frameBytes(0x88, 65536), 0, ErrorKind::BadFrame,
         "control frame payload over 125 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Frame fr;
        // Must be set before decode(), which reads the frame at once.
        fr.max = c.max;
        Error err = decode(c.in, fr);
        EXPECT_EQ(err.kind(), c.kind);
        EXPECT_EQ(err.message(), c.text);
    }
}

// A payload exactly as long as the limit is accepted. The same Frame is used twice, so the size
// check at the end also shows that the first 10 bytes were cleared: the result is 1048577, not
// 1048587.
TEST(FrameCodec, LimitIsInclusiveAndZeroLiftsIt) {
    Frame fr;
    fr.max = 10;
    EXPECT_FALSE(decode(frameBytes(0x82, 10, Bytes(10, 1)), fr));
    fr.max = 0;
    // The same length is refused in ReadErrors under DefaultPayloadSize; here only max = 0 lets it
    // through.
    EXPECT_FALSE(decode(frameBytes(0x82, 1048577, Bytes(1048577, 2)), fr));
    EXPECT_EQ(fr.b.size(), 1048577u);
}

TEST(FrameCodec, DeclaredLengthDoesNotDecideAllocation) {
    // A 4 GiB length with no limit and a few real bytes must not reserve 4 GiB.
    Bytes wire = frameBytes(0x82, MaxFrameLength);
    wire.insert(wire.end(), 100, 'x');
    Frame fr;
    fr.max = 0;
    Error err = decode(wire, fr);
    // This text, rather than the too-big message, shows that the length passed the limit check and
    // that the read failed later, while taking in the payload.
    EXPECT_EQ(err.message(), "unexpected EOF");
    // Only 100 bytes arrive, so a buffer that grows with the received data stays far below 1 MiB.
    // Reserving by the declared length would exceed it at once.
    EXPECT_LT(fr.b.capacity(), 1u << 20);
}

// Compares maskBytes with a plain byte-by-byte XOR. Lengths 0 to 139 cover all remainders around
// block sizes, and 4099 adds a long run with an uneven tail. Offsets 0 to 3 are enough because the
// key repeats every four bytes.
TEST(Mask, MatchesBytewiseAtEveryOffset) {
    const std::array<std::uint8_t, 4> key = {0x11, 0x22, 0x44, 0x88};
    std::vector<std::size_t> lengths;
    for (std::size_t len = 0; len < 140; ++len) lengths.push_back(len);  // around whole blocks
    lengths.insert(lengths.end(), {1000, 4099, 65536});
    for (std::size_t len : lengths) {
        for (std::size_t off = 0; off < 4; ++off) {
            Bytes src(len), got(len), want(len);
            for (std::size_t i = 0; i < len; ++i) src[i] = static_cast<std::uint8_t>(i + 1);
            // The offset picks the key byte for the first data byte. With off = 3, byte 0 uses
            // key[3], so 0x01 ^ 0x88 gives 0x89, and byte 1 wraps round to key[0].
            for (std::size_t i = 0; i < len; ++i) want[i] = src[i] ^ key[(off + i) % 4];
            maskBytes(got.data(), src.data(), len, key, off);
            EXPECT_EQ(got, want) << "len " << len << " offset " << off;
            // This overwrites src, so it has to come after both the expected bytes and the
            // separate-buffer result have been computed from it.
            maskBytes(src.data(), src.data(), len, key, off);  // in place
            EXPECT_EQ(src, want) << "in place, len " << len << " offset " << off;
        }
    }
}

// A frame as the assembler sees it after decoding.
Frame mk(std::uint8_t b0, const std::string& payload = {}, bool masked = false) {
    Frame fr;
    // The first byte is stored whole, so RSV bits and reserved opcodes can reach the assembler.
    fr.op[0] = b0;
    // Only the mask flag is set; the length bits stay zero whatever the payload size. The row with
    // a 126-byte ping therefore requires the assembler to measure the payload it holds, not the
    // header.
    fr.op[1] = masked ? 0x80 : 0;
    fr.b.assign(payload.begin(), payload.end());
    return fr;
}

using Step = MessageAssembler::Step;

// Feeds each row's frames in order to one assembler and checks the step returned for every frame.
// For "ping between fragments", 0x01 "he" gives More, the ping gives Pong without touching the
// message, and 0x80 "llo" gives Complete with "hello".
TEST(Assembler, Sequences) {
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        // Expected result of each feed() call, one entry per frame.
        std::vector<Step> steps;
        // Expected buffer after the last frame, also for failing rows. Fragments accepted earlier
        // remain, and so does text that fails the UTF-8 check: "ok" followed by 0xc3 is still in
        // the buffer, since the bytes are appended before the message is judged.
        std::string message;
        // Compared only in rows that expect no error; in failing rows the value has no effect.
        Mode mode;
        // Empty means that the whole sequence succeeds and that no error is left in the assembler.
        std::string error;
        // Status that closeStatusFor() must give for the error. The masked frame row expects 0,
        // unlike the other failures here. Rows without an error don't use it.
        std::uint16_t closeStatus;
    };
    // The first bytes combine flags and opcode: 0x80 is FIN, 0x40, 0x20 and 0x10 are RSV1 to RSV3,
    // and the low four bits are the opcode. So 0xc1 is a final text frame with RSV1, 0x99 a final
    // ping with RSV3, and 0xa0 a final continuation with RSV2.
    const Case cases[] = {
        {"one text frame", {mk(0x81, "hi")}, {Step::Complete}, "hi", ModeText, "", 0},
        {"one binary frame",
         {mk(0x82, "\x01\x02")},
         {Step::Complete},
         "\x01\x02",
         ModeBinary,
         "",
         0},
        {"empty frame", {mk(0x81)}, {Step::Complete}, "", ModeText, "", 0},
        {"binary in three fragments",
         {mk(0x02, "ab"), mk(0x00, "cd"), mk(0x80, "ef")},
         {Step::More, Step::More, Step::Complete},
         "abcdef",
         ModeBinary,
         "",
         0},
        {"ping between fragments",
         {mk(0x01, "he"), mk(0x89, "p"), mk(0x80, "llo")},
         {Step::More, Step::Pong, Step::Complete},
         "hello",
         ModeText,
         "",
         0},
        {"unfinished ping between fragments",
         {mk(0x01, "he"), mk(0x09, "p")},
         {Step::More, Step::Fail},
         "he",
         ModeText,
         "control frames must not be fragmented",
         StatusProtocolError},
        {"pong is ignored",
         {mk(0x8a, "x"), mk(0x81, "m")},
         {Step::Ignore, Step::Complete},
         "m",
         ModeText,
         "",
         0},
        {"unfinished ping",
         {mk(0x09, "p")},
         {Step::Fail},
         "",
         ModeText,
         "control frames must not be fragmented",
         StatusProtocolError},
        {"unfinished close",
         {mk(0x08)},
         {Step::Fail},
         "",
         ModeText,
         "control frames must not be fragmented",
         StatusProtocolError},
        {"data frame between fragments",
         {mk(0x01, "a"), mk(0x02, "b")},
         {Step::More, Step::Fail},
         "a",
         ModeText,
         "received frame between continuation frames. Got 2",
         StatusProtocolError},
        {"masked frame",
         {mk(0x81, "x", true)},
         {Step::Fail},
         "",
         ModeText,
         "Server sent masked content",
         0},
        {"final data frame between fragments",
         {mk(0x02, "a"), mk(0x81, "b")},
         {Step::More, Step::Fail},
         "a",
         ModeBinary,
         "received frame between continuation frames. Got 1",
         StatusProtocolError},
        {"continuation with no message",
         {mk(0x80, "x")},
         {Step::Fail},
         "",
         ModeText,
         "continuation frame without a message in progress",
         StatusProtocolError},
        {"unfinished continuation with no message",
         {mk(0x00, "x")},
         {Step::Fail},
         "",
         ModeText,
         "continuation frame without a message in progress",
         StatusProtocolError},
        {"continuation after a whole message",
         {mk(0x81, "a"), mk(0x80, "b")},
         {Step::Complete, Step::Fail},
         "a",
         ModeText,
         "continuation frame without a message in progress",
         StatusProtocolError},
        {"RSV1 on a data frame",
         {mk(0xc1, "x")},
         {Step::Fail},
         "",
         ModeText,
         "RSV bits set without an extension",
         StatusProtocolError},
        {"RSV3 on a ping",
         {mk(0x99, "x")},
         {Step::Fail},
         "",
         ModeText,
         "RSV bits set without an extension",
         StatusProtocolError},
        {"RSV2 on a continuation",
         {mk(0x01, "a"), mk(0xa0, "b")},
         {Step::More, Step::Fail},
         "a",
         ModeText,
         "RSV bits set without an extension",
         StatusProtocolError},
        {"reserved data opcode",
         {mk(0x83, "x")},
         {Step::Fail},
         "",
         ModeText,
         "received frame with reserved opcode 3",
         StatusProtocolError},
        {"reserved control opcode",
         {mk(0x8f)},
         {Step::Fail},
         "",
         ModeText,
         "received frame with reserved opcode 15",
         StatusProtocolError},
        {"ping over 125 bytes",
         {mk(0x89, std::string(126, 'p'))},
         {Step::Fail},
         "",
         ModeText,
         "control frame payload over 125 bytes",
         StatusProtocolError},
        {"ping of 125 bytes",
         {mk(0x89, std::string(125, 'p')), mk(0x81, "m")},
         {Step::Pong, Step::Complete},
         "m",
         ModeText,
         "",
         0},
        {"text split inside a character",
         {mk(0x01, "caf\xc3"), mk(0x80, "\xa9!")},
         {Step::More, Step::Complete},
         "caf\xc3\xa9!",
         ModeText,
         "",
         0},
        {"invalid text in fragments",
         {mk(0x01, "ok"), mk(0x80, "\xc3")},
         {Step::More, Step::Fail},
         "ok\xc3",
         ModeText,
         "text message is not valid UTF-8",
         StatusNotConsistent},
        {"binary is not checked",
         {mk(0x82, "\xff\xfe")},
         {Step::Complete},
         "\xff\xfe",
         ModeBinary,
         "",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new assembler for each row, but one for all frames within it, because whether a
        // continuation is allowed depends on the frames before it.
        MessageAssembler as;
        std::vector<std::uint8_t> msg;
        // feed() can change the frame it is given, as the close test below shows, and the table is
        // const, so it works on a copy.
        std::vector<Frame> frames = c.frames;
        // The loop indexes steps by frame number, so a mismatch must end the test before it reads
        // past the end.
        ASSERT_EQ(frames.size(), c.steps.size());
        for (std::size_t i = 0; i < frames.size(); ++i)
            EXPECT_EQ(as.feed(frames[i], msg), c.steps[i]) << i;
        EXPECT_EQ(std::string(msg.begin(), msg.end()), c.message);
        if (c.error.empty()) {
            EXPECT_EQ(as.mode(), c.mode);
            EXPECT_FALSE(as.error());
        } else {
            EXPECT_EQ(as.error().message(), c.error);
            EXPECT_EQ(closeStatusFor(as.error()), c.closeStatus);
        }
    }
}

// feed() takes the two status bytes off the front of a close payload and leaves the reason in the
// frame. The status is big-endian: 0x0f 0xa1 is 15 * 256 + 161 = 4001. A close without a payload
// is valid and reports no status.
TEST(Assembler, CloseSplitsStatusFromReason) {
    MessageAssembler as;
    std::vector<std::uint8_t> msg;
    Frame withStatus = mk(0x88, std::string("\x0f\xa1", 2) + "bye");
    EXPECT_EQ(as.feed(withStatus, msg), Step::Close);
    EXPECT_EQ(withStatus.statusCode(), 4001);
    EXPECT_EQ(std::string(withStatus.b.begin(), withStatus.b.end()), "bye");

    Frame bare = mk(0x88);
    EXPECT_EQ(as.feed(bare, msg), Step::Close);
    EXPECT_FALSE(bare.hasStatus());
}

// The limit covers the sum of the fragments. Each one fits in 10 bytes by itself, but 6 + 5 = 11
// does not. Neither frame has FIN set, so the refusal has to come as soon as the total goes over,
// not at the end of the message.
TEST(Assembler, MessageOfManyFragmentsIsHeldToTheLimit) {
    MessageAssembler as(10);
    std::vector<std::uint8_t> msg;
    Frame a = mk(0x02, "123456"), b = mk(0x00, "12345");
    EXPECT_EQ(as.feed(a, msg), Step::More);
    EXPECT_EQ(as.feed(b, msg), Step::Fail);
    EXPECT_EQ(as.error().message(), "message length is bigger than expected");
    EXPECT_EQ(closeStatusFor(as.error()), StatusTooBig);
}

TEST(Assembler, AppendsToWhatTheBufferHeld) {
    MessageAssembler as;
    // What the buffer held is the caller's, not part of the message: it is not checked.
    std::vector<std::uint8_t> msg = {0xff, ' '};
    Frame fr = mk(0x81, "x");
    EXPECT_EQ(as.feed(fr, msg), Step::Complete);
    EXPECT_EQ(msg, (std::vector<std::uint8_t>{0xff, ' ', 'x'}));
}

// The samples sit at the edges of the encoding. F4 8F BF BF is U+10FFFF, the last valid code
// point, while F4 90 80 80 would be U+110000. ED A0 80 would be the surrogate U+D800, and C0 80
// spells U+0000 in two bytes where one is enough.
TEST(Assembler, TextMustBeUtf8) {
    const std::string ascii(40, 'a');  // long enough for whole words of ASCII at a time
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"empty", "", true},
        {"ascii", ascii, true},
        {"two bytes", "\xc3\xa9", true},
        {"three bytes", "\xe2\x82\xac", true},
        {"four bytes", "\xf0\x9d\x84\x9e", true},
        {"highest code point", "\xf4\x8f\xbf\xbf", true},
        {"mixed after ascii", ascii + "\xe4\xb8\xad\xe6\x96\x87" + ascii, true},
        {"lone continuation byte", "a\x80", false},
        {"overlong two bytes", "\xc0\x80", false},
        {"overlong C1", "\xc1\xbf", false},
        {"overlong three bytes", "\xe0\x80\x80", false},
        {"overlong four bytes", "\xf0\x80\x80\x80", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"F5 lead", "\xf5\x80\x80\x80", false},
        {"FF", "\xff", false},
        {"cut at the end", ascii + "\xe2\x82", false},
        {"bad third byte", "\xe2\x82\x41", false},
        {"invalid after ascii words", ascii + "\xc3(" + ascii, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessageAssembler as;
        std::vector<std::uint8_t> msg;
        // 0x81 is a complete text message in one frame, so the verdict on the text comes from this
        // single feed() call.
        Frame fr = mk(0x81, c.text);
        EXPECT_EQ(as.feed(fr, msg), c.ok ? Step::Complete : Step::Fail);
        if (!c.ok) {
            EXPECT_TRUE(as.error().is(ErrorKind::BadUtf8));
            EXPECT_EQ(closeStatusFor(as.error()), StatusNotConsistent);
        }
    }
}

// Covers what is derived from a URL and what is refused. User info and the fragment are dropped,
// and the scheme is matched without regard to case. Spaces and line breaks are refused, since the
// URI goes into the request line, where they act as separators.
TEST(Url, Parse) {
    struct Case {
        const char* url;
        bool ok;
        bool tls;
        // Authority as written, without user info: it keeps an explicit port and the brackets of
        // an IPv6 address, and gets no default port added.
        const char* host;
        // Bare name or address, without port or brackets, so "[::1]:443" gives "::1".
        const char* hostname;
        // Taken from the URL, or else from the scheme: 443 with TLS and 80 without. A colon with
        // nothing after it is an error, not a request for the default.
        const char* port;
        // Path and query. An empty path becomes "/", also in front of a query, so "?q" gives
        // "/?q".
        const char* uri;
    } cases[] = {
        {"ws://example.com/sub?x=1", true, false, "example.com", "example.com", "80", "/sub?x=1"},
        {"wss://example.com", true, true, "example.com", "example.com", "443", "/"},
        {"WSS://example.com:8443/a#frag", true, true, "example.com:8443", "example.com", "8443",
         "/a"},
        {"ws://127.0.0.1:9000?q", true, false, "127.0.0.1:9000", "127.0.0.1", "9000", "/?q"},
        {"wss://[::1]:443/p", true, true, "[::1]:443", "::1", "443", "/p"},
        {"ws://[::1]/p", true, false, "[::1]", "::1", "80", "/p"},
        {"ws://user@host/", true, false, "host", "host", "80", "/"},
        {"https://host/", true, true, "host", "host", "443", "/"},
        {"example.com", false, false, "", "", "", ""},
        {"ws://", false, false, "", "", "", ""},
        {"ws://host:/", false, false, "", "", "", ""},
        {"ws://host:12x/", false, false, "", "", "", ""},
        {"ws://[::1/", false, false, "", "", "", ""},
        {"ws://host/a b", false, false, "", "", "", ""},
        {"ws://host/a\r\nX-Evil: 1", false, false, "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto t = detail::parseUrl(c.url);
        ASSERT_EQ(t.ok(), c.ok) << t.error().message();
        if (!c.ok) {
            EXPECT_EQ(t.error().kind(), ErrorKind::Url);
            // A refused URL leaves only an error to look at, so the field checks are skipped.
            continue;
        }
        EXPECT_EQ(t->tls, c.tls);
        // ws and wss are turned into http and https, the form that upgradeRequest puts into the
        // Origin header.
        EXPECT_EQ(t->httpScheme, c.tls ? "https" : "http");
        EXPECT_EQ(t->host, c.host);
        EXPECT_EQ(t->hostname, c.hostname);
        EXPECT_EQ(t->port, c.port);
        EXPECT_EQ(t->requestUri, c.uri);
    }
}

TEST(Upgrade, AcceptValueOfTheRfcExample) {
    EXPECT_EQ(detail::acceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Header names and the Upgrade value match in any case and with spaces around them, but the accept
// value must match exactly, because case is significant in base64. The status must be 101 as a
// whole number, so 1010 fails. The first row has no Connection header and still passes, so that
// header is not required.
TEST(Upgrade, AnswerCheck) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    // The right accept header for this key. Rows that include it and still fail must therefore be
    // refused for some other reason, such as the status or the Upgrade header.
    const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
    struct Case {
        std::string answer;
        bool ok;
    } cases[] = {
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\n" + accept + "\r\n", true},
        {"HTTP/1.1 101 Switching Protocols\r\nupgrade:websocket\r\nConnection: Upgrade\r\n"
         "sec-websocket-accept:s3pPLMBiTxaQ9kYGzzhZRbK+xOo=  \r\n\r\n",
         true},
        {"HTTP/1.1 101\r\n" + accept + "UPGRADE:  WEBSOCKET \r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nUpgrade: websocket\r\n" + accept + "\r\n", false},
        {"HTTP/1.1 1010 Odd\r\nUpgrade: websocket\r\n" + accept + "\r\n", false},
        {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n" + accept + "\r\n", false},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n" + accept + "\r\n", false},
        {"HTTP/1.1 101 Switching Protocols\r\nX-Upgrade: websocket\r\n" + accept + "\r\n", false},
        {"SIP/2.0 101 Trying\r\nUpgrade: websocket\r\n" + accept + "\r\n", false},
        {"garbage", false},
        // The accept value proves the server read this request's key.
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", false},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: "
         "\r\n\r\n",
         false},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " +
             detail::acceptFor("AAAAAAAAAAAAAAAAAAAAAA==") + "\r\n\r\n",
         false},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: "
         "S3PPLMBITXAQ9KYGZZHZRBK+XOO=\r\n\r\n",
         false},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " + key +
             "\r\n\r\n",
         false},
        // A second header cannot overrule the first.
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: "
         "wrong\r\n" +
             accept + "\r\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        Error e = detail::checkUpgradeAnswer(c.answer, key);
        EXPECT_EQ(e.ok(), c.ok);
        if (!c.ok) {
            // Every refusal gives the same text, so the message does not tell which check failed.
            EXPECT_EQ(e.message(), "cannot upgrade connection");
        }
    }
}

// 16 bytes fill five groups of three with one byte left over, which makes six base64 groups, or 24
// characters. The last group carries a single byte and so ends in "==".
TEST(Upgrade, KeyIsFreshBase64OfSixteenBytes) {
    auto a = detail::makeKey(), b = detail::makeKey();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), 24u);
    EXPECT_NE(*a, *b);
    // EVP_DecodeBlock writes three bytes for every four characters and counts padding as data, so
    // it returns 18 here, not 16. The buffer has to hold those two extra bytes.
    unsigned char raw[24];
    EXPECT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(a->data()), 24),
              18);  // 16 + padding
    EXPECT_EQ(a->substr(22), "==");
}

// Compares the whole text, so header order, line endings and the closing blank line are all fixed.
// The host appears in both Host and Origin with its port, the scheme appears only in Origin, and
// the key is copied unchanged.
TEST(Upgrade, RequestHeaders) {
    const std::string r = detail::upgradeRequest("https", "h.example:8443", "/sub?x=1", "KEY");
    EXPECT_EQ(r,
              "GET /sub?x=1 HTTP/1.1\r\n"
              "Host: h.example:8443\r\n"
              "Origin: https://h.example:8443\r\n"
              "Connection: Upgrade\r\n"
              "Upgrade: WebSocket\r\n"
              "Sec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Key: KEY\r\n"
              "\r\n");
}

}  // namespace
}  // namespace fastws
