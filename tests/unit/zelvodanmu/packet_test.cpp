// Packet builders, encode/encrypt/padding and decode/decrypt.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <set>
#include <thread>

#include "test_support.h"
#include "zelvodanmu/encoding.h"
#include "zelvodanmu/packet.h"
#include "zelvodanmu/token.h"

using namespace zelvodanmu;
namespace basic = ZelvoDanmu::Im::Basic;

namespace {

// The token stores this key as base64, while open() and downstreamPacket() need the raw bytes,
// hence the two forms. They must be changed together.
const std::string kSecurityKeyBytes = "0123456789abcdef";     // AES-128 for register
const std::string kSecurityKey = "MDEyMzQ1Njc4OWFiY2RlZg==";  // its base64
const std::string kSessionKey = "session-key-of-24-bytes!";   // AES-192 for the rest
constexpr int64_t kNowMs = 1700000000123;

// A token as it stands after start-play, with a fixed IV source and clock.
void prepare(token& t) {
    t.UserID = 987654321;
    t.SecurityKey = kSecurityKey;
    t.ServiceToken = "service-token-bytes";
    t.liveID = "live-42";
    t.enterRoomAttach = "attach-text";
    t.tickets = {"ticket-a", "ticket-b", "ticket-c"};
    t.setSessionKey(kSessionKey);
    // The counter lives in the lambda and runs on across calls: a first request for 16 bytes gets
    // 0 to 15, the next 16 to 31, wrapping after 255. IVs are thus repeatable yet differ from
    // packet to packet. The counter is not synchronised, so a token shared between threads needs
    // another source.
    t.entropy.fill = [n = uint8_t(0)](uint8_t* p, size_t len) mutable {
        for (size_t i = 0; i < len; ++i) p[i] = n++;
    };
    t.entropy.unixMillis = [] { return kNowMs; };
}

uint32_t be32(std::string_view p, size_t at) {
    // Going through unsigned bytes avoids sign extension, which would turn a byte such as 0xAB
    // into a negative number and spoil the upper bits. The bytes AB CD 00 01 give 0xABCD0001. The
    // caller must make sure that four bytes exist at this offset.
    auto b = reinterpret_cast<const uint8_t*>(p.data() + at);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

std::string be32s(uint32_t v) {
    return {char(v >> 24), char(v >> 16 & 0xff), char(v >> 8 & 0xff), char(v & 0xff)};
}

// A packet taken apart by its layout alone.
struct Opened {
    uint32_t magic = 0;
    std::string header;  // serialized PacketHeader
    std::string part;    // IV + ciphertext
    std::string plain;   // decrypted UpstreamPayload
};

// Reads the layout by hand: magic, header length and body length as three big-endian words, then
// the header, then the body. Builders are thus checked without relying on token::decode(). The key
// is the raw AES key, not its base64 form.
Opened open(const std::string& pkt, const std::string& key) {
    Opened o;
    EXPECT_GE(pkt.size(), 12u);
    o.magic = be32(pkt, 0);
    uint32_t h = be32(pkt, 4), p = be32(pkt, 8);
    EXPECT_EQ(pkt.size(), 12u + h + p);
    o.header = pkt.substr(12, h);
    o.part = pkt.substr(12 + h, p);
    auto plain = decrypt(o.part, key);
    // A failed decryption is recorded but does not stop the test; plain then stays empty and later
    // field checks fail as well.
    EXPECT_TRUE(plain.ok()) << plain.error().message();
    if (plain) o.plain = *plain;
    return o;
}

// Builds a received packet the way the service would.
std::string downstreamPacket(const basic::DownstreamPayload& down, int mode, std::string_view key,
                             int64_t seq, int32_t appId = 0,
                             const std::string& iv = std::string(16, 'i')) {
    // Mode 0 sends the serialized payload as it is and ignores the key. Other modes replace the
    // body with the IV and ciphertext, so it becomes longer than the plain text.
    std::string plain = down.SerializeAsString();
    std::string part = plain;
    if (mode != 0) {
        Entropy fixed{[&](uint8_t* p, size_t n) { std::copy_n(iv.data(), n, p); },
                      [] { return int64_t(0); }};
        part = encrypt(key, plain, fixed).value();
    }
    basic::PacketHeader h;
    h.set_appid(appId);
    h.set_seqid(seq);
    h.set_encryptionmode(basic::PacketHeader::EncryptionMode(mode));
    // This is the length before padding and encryption. decode() compares it with what it
    // recovers, so taking part.size() here would make encrypted packets fail.
    h.set_decodedpayloadlen(uint32_t(plain.size()));
    std::string head = h.SerializeAsString();
    return be32s(kPacketMagic) + be32s(uint32_t(head.size())) + be32s(uint32_t(part.size())) +
           head + part;
}

// A second token with the same keys: decoding there leaves the sender's counters alone.
Result<basic::DownstreamPayload> peerDecode(const std::string& pkt) {
    // Building a new peer on each call also lets several threads use this function at once, since
    // they share no token.
    token peer;
    prepare(peer);
    return peer.decode(pkt);
}

// The session decodes in place, the rest into a message: both read the same command and
// payload, or fail with the same text.
Result<std::pair<std::string, std::string>> decodeBy(bool inPlace, token& t,
                                                     const std::string& pkt) {
    if (inPlace) {
        std::vector<uint8_t> plain;
        auto r = t.decodeView(pkt, plain);
        if (!r) return r.error();
        return std::pair{std::string(r->command), std::string(r->payloadData)};
    }
    auto r = t.decode(pkt);
    if (!r) return r.error();
    return std::pair{r->command(), r->payloaddata()};
}

}  // namespace

// ---------------------------------------------------------------- builders

struct BuilderCase {
    const char* name;
    // Holds a pointer to a token member function; std::function calls it with the token as its
    // argument.
    std::function<Result<std::string>(token&)> build;
    const char* command;
    // Mode 1 encrypts with the security key, mode 2 with the session key. The test picks the key
    // for open() from this value.
    int mode;
    bool hasData;
    // How far the payload counter moves when the packet is built. Unregister and the push
    // acknowledgement use the current value without consuming it.
    int64_t seqAdvance;
};

TEST(PacketBuilders, EveryBuilderRoundTripsThroughDecode) {
    const BuilderCase cases[] = {
        {"register", &token::registerPacket, "Basic.Register", 1, true, 1},
        {"keepAlive", &token::keepAlive, "Basic.KeepAlive", 2, true, 1},
        {"enterRoom", &token::enterRoom, "Global.ZtLiveInteractive.CsCmd", 2, true, 1},
        {"heartbeat", &token::heartbeat, "Global.ZtLiveInteractive.CsCmd", 2, true, 1},
        {"userExit", &token::userExit, "Global.ZtLiveInteractive.CsCmd", 2, true, 1},
        {"unregister", &token::unregister, "Basic.Unregister", 2, false, 0},
        {"pushMessage", &token::pushMessage, "Push.ZtLiveInteractive.Message", 2, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        token t;
        prepare(t);
        t.seqID = 7;
        t.headerSeqID = 7;  // so push acks carry the same id in header and payload
        auto pkt = c.build(t);
        ASSERT_TRUE(pkt.ok()) << pkt.error().message();
        // The packet itself carries 7, the value before the step, as checked below; the counter
        // then stands at 8, or still at 7 for the two builders that do not advance it.
        EXPECT_EQ(t.seqID.load(), 7 + c.seqAdvance);

        // An upstream payload is parsed here as a downstream one. That works because the fields
        // read below share their numbers and wire types in both messages.
        auto down = peerDecode(*pkt);
        ASSERT_TRUE(down.ok()) << down.error().message();
        EXPECT_EQ(down->command(), c.command);
        EXPECT_EQ(down->seqid(), 7);
        EXPECT_EQ(down->errorcode(), 1);  // field 3: retryCount on the way up
        EXPECT_EQ(!down->payloaddata().empty(), c.hasData);

        Opened o = open(*pkt, c.mode == 1 ? kSecurityKeyBytes : kSessionKey);
        EXPECT_EQ(o.magic, 0xABCD0001u);
        // Header: appId 0 and instanceId 0 are zero values and stay off the wire.
        auto head = wire::parse(o.header);
        std::vector<uint32_t> nums;
        for (auto& f : head) nums.push_back(f.number);
        std::vector<uint32_t> want = {2, 7, 8, 10, 12};
        // Field 9 holds the token info, which is present just in the register packet. Comparing
        // the whole list also catches any field that should not be there.
        if (c.mode == 1) want = {2, 7, 8, 9, 10, 12};
        EXPECT_EQ(nums, want);
        EXPECT_EQ(wire::get(o.header, 2).num, 987654321u);
        // Field 7 is the length of the plain text after the padding is removed, so it is compared
        // with the decrypted payload and not with the body.
        EXPECT_EQ(wire::get(o.header, 7).num, o.plain.size());
        EXPECT_EQ(wire::get(o.header, 8).num, uint64_t(c.mode));
        EXPECT_EQ(wire::get(o.header, 10).num, 7u);
        EXPECT_EQ(wire::get(o.header, 12).bytes, "ZELVO_APP");
        // Upstream payload: 1 command, 2 seqId, 3 retryCount, 4 data, 9 subBiz.
        std::vector<uint32_t> upWant = {1, 2, 3, 4, 9};
        if (!c.hasData) upWant = {1, 2, 3, 9};
        EXPECT_EQ(wire::numbers(o.plain), upWant);
        EXPECT_EQ(wire::get(o.plain, 9).bytes, "mainApp");
    }
}

// The packet as built from new messages and separate strings for header, padding and
// body; the builders reuse messages and buffers of the thread and must give these bytes.
std::string referencePacket(const token& t, int64_t headerSeq, int64_t payloadSeq,
                            const std::string& command, const std::string& data, int mode,
                            const Entropy& entropy) {
    basic::UpstreamPayload up;
    up.set_command(command);
    up.set_seqid(payloadSeq);
    up.set_retrycount(1);
    if (!data.empty()) up.set_payloaddata(data);
    up.set_subbiz("mainApp");
    const std::string payload = up.SerializeAsString();
    basic::PacketHeader h;
    h.set_appid(t.appID.load());
    h.set_uid(t.UserID);
    h.set_instanceid(t.instanceID.load());
    h.set_decodedpayloadlen(uint32_t(payload.size()));
    h.set_encryptionmode(basic::PacketHeader::EncryptionMode(mode));
    h.set_seqid(headerSeq);
    h.set_kpn("ZELVO_APP");
    if (mode == 1) {
        h.mutable_tokeninfo()->set_tokentype(basic::TokenInfo::kServiceToken);
        h.mutable_tokeninfo()->set_token(t.ServiceToken);
    }
    const std::string head = h.SerializeAsString();
    const std::string body =
        encrypt(mode == 1 ? kSecurityKeyBytes : t.sessionKey(), payload, entropy).value();
    return be32s(kPacketMagic) + be32s(uint32_t(head.size())) + be32s(uint32_t(body.size())) +
           head + body;
}

TEST(PacketBuilders, ReusedBuffersGiveTheBytesOfFreshMessages) {
    const std::string iv = fromHex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
    Entropy fixed{[&](uint8_t* p, size_t n) { std::copy_n(iv.data(), n, p); },
                  [] { return kNowMs; }};
    // One thread, kinds mixed: a service token, data or zero values left over from the
    // packet before would show in the next one.
    const struct {
        const char* name;
        Result<std::string> (token::*build)();
        const char* command;
        int mode;
        int32_t appID;
        int64_t instanceID, seq, headerSeq;
    } cases[] = {
        {"register", &token::registerPacket, "Basic.Register", 1, 5, 66, 1, 0},
        {"push after register", &token::pushMessage, "Push.ZtLiveInteractive.Message", 2, 5, 66, 2,
         55},
        {"push, zero ids", &token::pushMessage, "Push.ZtLiveInteractive.Message", 2, 0, 0, 0, 0},
        {"keepAlive", &token::keepAlive, "Basic.KeepAlive", 2, 0, 0, 3, 0},
        {"enterRoom", &token::enterRoom, "Global.ZtLiveInteractive.CsCmd", 2, 7, 1, 4, 0},
        {"unregister after data", &token::unregister, "Basic.Unregister", 2, 7, 1, 5, 0},
        {"register again", &token::registerPacket, "Basic.Register", 1, 2147483647,
         int64_t(1) << 40, 6, 0},
        {"heartbeat", &token::heartbeat, "Global.ZtLiveInteractive.CsCmd", 2, 1, -3, 127, 0},
        {"push, large ids", &token::pushMessage, "Push.ZtLiveInteractive.Message", 2, 1, -3,
         int64_t(1) << 35, (int64_t(1) << 50) + 1},
        {"userExit", &token::userExit, "Global.ZtLiveInteractive.CsCmd", 2, 1, -3, 128, 0},
    };
    token t;
    prepare(t);
    t.entropy = fixed;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.appID = c.appID;
        t.instanceID = c.instanceID;
        t.seqID = c.seq;
        t.headerSeqID = c.headerSeq;
        auto pkt = (t.*c.build)();
        ASSERT_TRUE(pkt.ok()) << pkt.error().message();
        // The request inside the payload is made as before; it is taken from the packet.
        // Push acks and unregister carry none, so nothing may be left there.
        auto down = peerDecode(*pkt);
        ASSERT_TRUE(down.ok()) << down.error().message();
        const bool push = c.build == &token::pushMessage;
        const bool noData = push || c.build == &token::unregister;
        EXPECT_EQ(*pkt, referencePacket(t, push ? c.headerSeq : c.seq, c.seq, c.command,
                                        noData ? "" : down->payloaddata(), c.mode, fixed));
    }
}

TEST(PacketBuilders, RegisterCarriesServiceTokenAndRequest) {
    token t;
    prepare(t);
    // Non-zero values make header fields 1 and 3 appear; in the round-trip test both are zero and
    // are left out.
    t.appID = 5;
    t.instanceID = 66;
    auto pkt = t.registerPacket();
    ASSERT_TRUE(pkt.ok()) << pkt.error().message();
    Opened o = open(*pkt, kSecurityKeyBytes);
    EXPECT_EQ(wire::get(o.header, 1).num, 5u);
    EXPECT_EQ(wire::get(o.header, 3).num, 66u);
    auto tokenInfo = wire::get(o.header, 9).bytes;
    EXPECT_EQ(wire::numbers(tokenInfo), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(wire::get(tokenInfo, 1).num, 1u);
    EXPECT_EQ(wire::get(tokenInfo, 2).bytes, "service-token-bytes");

    auto req = wire::get(o.plain, 4).bytes;
    EXPECT_EQ(wire::numbers(req), (std::vector<uint32_t>{1, 2, 4, 5, 8, 11}));
    auto app = wire::get(req, 1).bytes;
    EXPECT_EQ(wire::numbers(app), (std::vector<uint32_t>{4, 5}));
    EXPECT_EQ(wire::get(app, 4).bytes, "pomi-zelvo-live-link");
    EXPECT_EQ(wire::get(app, 5).bytes, "2.13.8");
    auto dev = wire::get(req, 2).bytes;
    EXPECT_EQ(wire::get(dev, 1).num, 9u);
    EXPECT_EQ(wire::get(dev, 3).bytes, "h5");
    EXPECT_EQ(wire::get(req, 4).num, 1u);
    EXPECT_EQ(wire::get(req, 5).num, 1u);
    // The instance id travels twice, in header field 3 and in the request, and both must come from
    // the same token value.
    EXPECT_EQ(wire::get(req, 8).num, 66u);
    auto common = wire::get(req, 11).bytes;
    EXPECT_EQ(wire::numbers(common), (std::vector<uint32_t>{1, 2, 4}));
    EXPECT_EQ(wire::get(common, 1).bytes, "ZELVO_APP");
    EXPECT_EQ(wire::get(common, 2).bytes, "PC_WEB");
    EXPECT_EQ(wire::get(common, 4).num, 987654321u);
}

TEST(PacketBuilders, LiveRoomCommandsCarryTicketAndLiveId) {
    token t;
    prepare(t);
    // The index counts from zero, so 1 selects the second of the three tickets set by prepare(),
    // "ticket-b".
    t.ticketIndex = 1;
    auto enter = open(t.enterRoom().value(), kSessionKey);
    auto cmd = wire::get(enter.plain, 4).bytes;
    EXPECT_EQ(wire::numbers(cmd), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(wire::get(cmd, 1).bytes, "ZtLiveCsEnterRoom");
    EXPECT_EQ(wire::get(cmd, 3).bytes, "ticket-b");
    EXPECT_EQ(wire::get(cmd, 4).bytes, "live-42");
    auto enterData = wire::get(cmd, 2).bytes;
    // The enter-room data is a message of its own nested in the command, so its field numbers are
    // read separately from the command's.
    EXPECT_EQ(wire::numbers(enterData), (std::vector<uint32_t>{4, 5}));
    EXPECT_EQ(wire::get(enterData, 4).bytes, "attach-text");
    EXPECT_EQ(wire::get(enterData, 5).bytes, "pomi-zelvo-live-link");

    auto exit = open(t.userExit().value(), kSessionKey);
    auto exitCmd = wire::get(exit.plain, 4).bytes;
    EXPECT_EQ(wire::numbers(exitCmd), (std::vector<uint32_t>{1, 3, 4}));  // no data
    EXPECT_EQ(wire::get(exitCmd, 1).bytes, "ZtLiveCsUserExit");

    auto keep = open(t.keepAlive().value(), kSessionKey);
    auto keepReq = wire::get(keep.plain, 4).bytes;
    EXPECT_EQ(wire::numbers(keepReq), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(wire::get(keepReq, 1).num, 1u);
    EXPECT_EQ(wire::get(keepReq, 2).num, 1u);
}

TEST(PacketBuilders, HeartbeatsCountFromZero) {
    token t;
    prepare(t);
    // Two rounds are enough to show both encodings: the first heartbeat has sequence 0 and omits
    // the field, the second has 1 and writes it.
    for (int64_t want = 0; want < 2; ++want) {
        auto o = open(t.heartbeat().value(), kSessionKey);
        auto cmd = wire::get(o.plain, 4).bytes;
        EXPECT_EQ(wire::get(cmd, 1).bytes, "ZtLiveCsHeartbeat");
        auto hb = wire::get(cmd, 2).bytes;
        EXPECT_EQ(wire::get(hb, 1).num, uint64_t(kNowMs));
        // sequence 0 is a zero value and is not written at all
        const std::vector<uint32_t> fields =
            want == 0 ? std::vector<uint32_t>{1} : std::vector<uint32_t>{1, 2};
        EXPECT_EQ(wire::numbers(hb), fields);
        // For a missing field the lookup has to yield number 0, which is how this line also holds
        // in the first round.
        EXPECT_EQ(wire::get(hb, 2).num, uint64_t(want));
        EXPECT_EQ(t.heartbeatSeqID.load(), want + 1);
    }
    // The payload counter starts at 1 and each heartbeat takes one id, so two of them leave it at
    // 3. It is separate from the heartbeat sequence, which ends at 2.
    EXPECT_EQ(t.seqID.load(), 3);
}

TEST(PacketBuilders, SequenceIdsAndPushAcknowledgement) {
    token t;
    prepare(t);
    auto reg = t.registerPacket();
    auto keep = t.keepAlive();
    ASSERT_TRUE(reg.ok() && keep.ok());
    // Register and keep-alive took ids 1 and 2, so the next free one is 3, the number the
    // acknowledgement has to carry below.
    EXPECT_EQ(peerDecode(*reg)->seqid(), 1);
    EXPECT_EQ(peerDecode(*keep)->seqid(), 2);

    // The service's packet with seqId 55 arrives; the ack echoes it in the header
    // and carries the current counter (3) in the payload without advancing it.
    basic::DownstreamPayload pushed;
    pushed.set_command("Push.ZtLiveInteractive.Message");
    ASSERT_TRUE(t.decode(downstreamPacket(pushed, 2, kSessionKey, 55)).ok());
    EXPECT_EQ(t.headerSeqID.load(), 55);
    auto ack = open(t.pushMessage().value(), kSessionKey);
    EXPECT_EQ(wire::get(ack.header, 10).num, 55u);
    EXPECT_EQ(wire::get(ack.plain, 2).num, 3u);
    EXPECT_EQ(t.seqID.load(), 3);
    // The echoed 55 belongs to the acknowledgement alone. The next ordinary packet goes back to
    // the token's own counter in its header, using 3 and leaving 4.
    auto enter = open(t.enterRoom().value(), kSessionKey);
    EXPECT_EQ(wire::get(enter.header, 10).num, 3u);
    EXPECT_EQ(t.seqID.load(), 4);
}

TEST(PacketBuilders, FailuresSendNothing) {
    {
        token t;
        prepare(t);
        t.tickets.clear();
        // These three builders need a ticket, so each must fail with the same text when the list
        // is empty.
        for (auto build : {&token::enterRoom, &token::heartbeat, &token::userExit}) {
            auto r = (t.*build)();
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), "genCommand(): no ticket at index 0 of 0 tickets");
        }
        // A failed build must use up neither a payload id nor a heartbeat number, otherwise the
        // service would see gaps. Both counters still hold their starting values after three
        // failures.
        EXPECT_EQ(t.seqID.load(), 1);
        EXPECT_EQ(t.heartbeatSeqID.load(), 0);
    }
    {
        token t;
        prepare(t);
        // The asterisk sits at index 3, which is the position named in the error. The key is
        // decoded when the packet is encrypted, hence the encode() prefix.
        t.SecurityKey = "not*base64";
        auto r = t.registerPacket();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "encode() error: illegal base64 data at input byte 3");
    }
    {
        token t;  // before the register answer: no session key yet
        prepare(t);
        t.setSessionKey("");
        auto r = t.keepAlive();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "encode() error: encrypt(): invalid AES key size 0");
    }
}

TEST(PacketBuilders, ConcurrentBuildersNeverShareASequenceId) {
    token t;
    prepare(t);
    // The byte source from prepare() changes an unguarded counter, which would be a data race
    // here, so the system source replaces it before any thread starts.
    t.entropy = systemEntropy();
    constexpr int kThreads = 4, kEach = 100;
    // Sized before the threads start and with one inner vector per thread, so no lock is needed
    // while they append.
    std::vector<std::vector<int64_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < kEach; ++k) {
                auto pkt = (k % 2) ? t.keepAlive() : t.enterRoom();
                // Inside a thread a fatal assertion leaves just this lambda; the other threads
                // carry on and the joins below still happen.
                ASSERT_TRUE(pkt.ok());
                seen[i].push_back(peerDecode(*pkt)->seqid());
            }
        });
    for (auto& th : threads) th.join();
    std::set<int64_t> all;
    for (auto& v : seen) all.insert(v.begin(), v.end());
    // The set drops duplicates, so 400 entries mean that no id was used twice. Together with a
    // smallest id of 1 and a largest of 400, this proves the ids are exactly 1 to 400 without
    // gaps.
    EXPECT_EQ(all.size(), size_t(kThreads * kEach));
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), kThreads * kEach);
}

// ---------------------------------------------------------------- encryption

TEST(Padding, AddsOneToSixteenBytes) {
    const struct {
        size_t len;
        size_t added;
    } cases[] = {{0, 16}, {1, 15}, {15, 1}, {16, 16}, {17, 15}, {32, 16}};
    // The amount added is 16 - len % 16, so a length of 15 gets one byte and 17 gets 15. A full
    // block still gets 16 more, which leaves at least one padding byte to read back.
    for (auto c : cases) {
        std::string p = padding(std::string(c.len, 'x'), 16);
        ASSERT_EQ(p.size(), c.len + c.added) << c.len;
        // Each added byte holds the number of bytes added, and this is how decrypt() knows how
        // much to remove.
        EXPECT_EQ(p.substr(c.len), std::string(c.added, char(c.added))) << c.len;
    }
}

TEST(Encryption, ConsecutivePacketsOnOneKeyMatchAFreshCipher) {
    // One key, new IVs and lengths each time: every packet as a cipher set up for it alone.
    const std::string key = fromHex("000102030405060708090a0b0c0d0e0f");
    uint8_t next = 0;
    Entropy counting{[&](uint8_t* p, size_t n) {
                         for (size_t i = 0; i < n; ++i) p[i] = uint8_t(next * 31 + i);
                         ++next;
                     },
                     [] { return int64_t(0); }};
    for (size_t size : {size_t(0), size_t(5), size_t(16), size_t(47), size_t(100), size_t(3)}) {
        SCOPED_TRACE(size);
        const std::string plain(size, char('a' + size % 26));
        auto enc = encrypt(key, plain, counting);
        ASSERT_TRUE(enc.ok());
        const std::string padded = padding(plain, 16);
        std::string want(padded.size(), '\0');
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                                     reinterpret_cast<const uint8_t*>(key.data()),
                                     reinterpret_cast<const uint8_t*>(enc->data())),
                  1);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EXPECT_EQ(
            EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(want.data()), &n,
                              reinterpret_cast<const uint8_t*>(padded.data()), int(padded.size())),
            1);
        EVP_CIPHER_CTX_free(ctx);
        EXPECT_EQ(enc->substr(16), want);
        auto dec = decrypt(*enc, key);
        ASSERT_TRUE(dec.ok());
        EXPECT_EQ(*dec, plain);
    }
}

TEST(Encryption, MatchesTheOpensslCommandLine) {
    // Reference ciphertexts made with:
    //   printf 'zelvo danmaku packet test vector' > kat.txt   (32 bytes)
    //   openssl enc -aes-128-cbc -K 000102030405060708090a0b0c0d0e0f
    //       -iv 101112131415161718191a1b1c1d1e1f -in kat.txt | xxd -p
    //   openssl enc -aes-256-cbc -K 000102...1e1f (32 bytes) -iv (same) ...
    const std::string plain = "zelvo danmaku packet test vector";
    const std::string iv = fromHex("101112131415161718191a1b1c1d1e1f");
    const struct {
        std::string key, cipherHex;
    } cases[] = {
        {fromHex("000102030405060708090a0b0c0d0e0f"),
         "46406d4b9cdf90d945da554e062925ad1c03fe85f5f4ce6b2b1ff2c4b3c3fbf5"
         "1060c8e6bb728ac8f7d06c6cf605f3b4"},
        {fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
         "bbd2db86c1a354cb1a0227bdbdafccbfb7738b9ba2cba53c6bc0fd04e3c9cb0a"
         "6aea33827c2de94bd0ac4b62b1a33b4d"},
    };
    // Hands out the IV of the reference run, without which the ciphertexts could not match. The
    // copy takes as many bytes as are requested, so a request must not exceed the 16 available.
    Entropy fixed{[&](uint8_t* p, size_t n) { std::copy_n(iv.data(), n, p); },
                  [] { return int64_t(0); }};
    // Twice over, alternating keys, so a stale cached key schedule would show.
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases) {
            // Mind the argument order: encrypt() takes the key first, decrypt() takes it last.
            // Both are strings, so the compiler does not notice a swap.
            auto enc = encrypt(c.key, plain, fixed);
            ASSERT_TRUE(enc.ok());
            // 32 plain bytes: 16 IV + 48 ciphertext, the last block all padding.
            ASSERT_EQ(enc->size(), 64u);
            EXPECT_EQ(enc->substr(0, 16), iv);
            EXPECT_EQ(enc->substr(16), fromHex(c.cipherHex));
            auto dec = decrypt(*enc, c.key);
            ASSERT_TRUE(dec.ok());
            EXPECT_EQ(*dec, plain);
        }
}

TEST(Encryption, AHugePacketLeavesNoHugeBufferBehind) {
    const std::string key = fromHex("000102030405060708090a0b0c0d0e0f");
    Entropy fixed{[](uint8_t* p, size_t n) { std::fill_n(p, n, 0x22); }, [] { return int64_t(0); }};
    for (size_t size : {size_t(100), size_t(4) << 20}) {
        const std::string plain(size, 'x');
        auto enc = encrypt(key, plain, fixed);
        ASSERT_TRUE(enc.ok());
        auto dec = decrypt(*enc, key);
        ASSERT_TRUE(dec.ok());
        EXPECT_EQ(*dec, plain);
        EXPECT_LE(detail::decryptBufferKept(), detail::kKeptDecryptBuffer) << size;
    }
    // A huge part that fails after the buffer was taken (a key of no AES size) is let go too.
    EXPECT_FALSE(decrypt(std::string(size_t(4) << 20, 'y'), "short").ok());
    EXPECT_LE(detail::decryptBufferKept(), detail::kKeptDecryptBuffer);
}

TEST(Encryption, DecryptRejectsBadParts) {
    const std::string key = fromHex("000102030405060708090a0b0c0d0e0f");
    // For bigPad, 16 plain bytes encrypt to 48: the IV, the data block and a block of padding.
    // Keeping the first 32 drops the real padding, so the data block's last byte, 0x40 or 64, is
    // read as the padding length, although just 16 plain bytes exist.
    Entropy fixed{[](uint8_t* p, size_t n) { std::fill_n(p, n, 0x11); }, [] { return int64_t(0); }};
    // IV plus one block whose last plain byte 0x40 claims 64 bytes of padding.
    const std::string bigPad =
        encrypt(key, std::string(15, 'a') + char(0x40), fixed).value().substr(0, 32);
    const struct {
        const char* name;
        std::string part;
        bool ok;
        std::string result;  // plain text, or error text
    } cases[] = {
        {"empty", "", true, ""},
        {"short", std::string(15, 'x'), true, ""},
        {"misaligned", std::string(33, 'x'), false,
         "decrypt(): the length of ciphertext is not a multiple of the block size"},
        {"IV only", std::string(16, 'x'), false, "decrypt(): no ciphertext after the IV"},
        {"pad too long", bigPad, false,
         "decrypt(): padding length 64 exceeds the plaintext length 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so the number of lines checked below belongs to this input
        // alone.
        LogCapture log;
        auto r = decrypt(c.part, key);
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
        EXPECT_EQ(c.ok ? *r : r.error().message(), c.result);
        // A part shorter than the 16-byte IV is not an error: it decrypts to an empty string and
        // leaves one log line. From 16 bytes on, problems are returned as errors and nothing is
        // logged.
        bool short_ = c.part.size() < 16;
        EXPECT_EQ(log.lines().size(), short_ ? 1u : 0u);
        if (short_) {
            EXPECT_EQ(log.lines()[0],
                      "decrypt(): the length of ciphertext is less than block size");
        }
    }
}

// ---------------------------------------------------------------- decode

TEST(Decode, ReadsWhatTheServiceSends) {
    basic::DownstreamPayload down;
    down.set_command("Basic.Register");
    down.set_errorcode(0);
    down.set_payloaddata(std::string(1000, 'p'));
    const struct {
        const char* name;
        int mode;
        std::string key;
    } cases[] = {{"mode 0, plain", 0, ""},
                 {"mode 1, security key", 1, kSecurityKeyBytes},
                 {"mode 2, session key", 2, kSessionKey}};
    for (const auto& c : cases)
        for (bool inPlace : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (inPlace ? ", in place" : ""));
            token t;
            prepare(t);
            auto r = decodeBy(inPlace, t, downstreamPacket(down, c.mode, c.key, 9, 321));
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(r->first, "Basic.Register");
            EXPECT_EQ(r->second, std::string(1000, 'p'));
            EXPECT_EQ(t.appID.load(), 321);
            EXPECT_EQ(t.headerSeqID.load(), 9);
        }
}

TEST(Decode, KeepsTheFirstAppIdAndEverySequenceId) {
    token t;
    prepare(t);
    basic::DownstreamPayload down;
    down.set_command("Basic.KeepAlive");
    // An app id of 0 does not count as the first one, so the field stays open until the packet
    // with 12; the later 13 is then ignored. The header's sequence id is overwritten each time,
    // even when it goes backwards as from 4 to 2.
    ASSERT_TRUE(t.decode(downstreamPacket(down, 2, kSessionKey, 3, 0)).ok());
    EXPECT_EQ(t.appID.load(), 0);
    ASSERT_TRUE(t.decode(downstreamPacket(down, 2, kSessionKey, 4, 12)).ok());
    ASSERT_TRUE(t.decode(downstreamPacket(down, 2, kSessionKey, 2, 13)).ok());
    EXPECT_EQ(t.appID.load(), 12);
    EXPECT_EQ(t.headerSeqID.load(), 2);
}

TEST(Decode, ToleratesForeignMagicAndTrailingBytes) {
    basic::DownstreamPayload down;
    down.set_command("Push.ZtLiveInteractive.Message");
    std::string pkt = downstreamPacket(down, 2, kSessionKey, 1);
    pkt[0] = 0x12;
    pkt[3] = 0x34;
    pkt += "xyz";
    for (bool inPlace : {false, true}) {
        token t;
        prepare(t);
        LogCapture log;
        auto r = decodeBy(inPlace, t, pkt);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->first, "Push.ZtLiveInteractive.Message");
        EXPECT_EQ(log.lines(), std::vector<std::string>{"decode(): reader has more 3 bytes"});
    }
}

TEST(Decode, RejectsBrokenPackets) {
    basic::DownstreamPayload down;
    down.set_command("Basic.KeepAlive");
    const std::string good = downstreamPacket(down, 2, kSessionKey, 1);
    const uint32_t H = be32(good, 4);

    auto withLengths = [&](uint32_t h, uint32_t p) {
        std::string s = good;
        s.replace(4, 4, be32s(h));
        s.replace(8, 4, be32s(p));
        return s;
    };
    auto withHeader = [&](const basic::PacketHeader& h, const std::string& part) {
        std::string head = h.SerializeAsString();
        return be32s(kPacketMagic) + be32s(uint32_t(head.size())) + be32s(uint32_t(part.size())) +
               head + part;
    };
    basic::PacketHeader lenWrong;
    lenWrong.set_encryptionmode(basic::PacketHeader::kEncryptionSessionKey);
    lenWrong.set_decodedpayloadlen(99);
    const std::string body = down.SerializeAsString();
    Entropy fixed{[](uint8_t* p, size_t n) { std::fill_n(p, n, 7); }, [] { return int64_t(0); }};
    const std::string enc = encrypt(kSessionKey, body, fixed).value();
    basic::PacketHeader shortPart;  // mode 2, declares 5 plain bytes, sends 10 bytes
    shortPart.set_encryptionmode(basic::PacketHeader::kEncryptionSessionKey);
    shortPart.set_decodedpayloadlen(5);
    basic::PacketHeader mode1;
    mode1.set_encryptionmode(basic::PacketHeader::kEncryptionServiceToken);

    const struct {
        const char* name;
        std::string packet;
        std::string error;
    } cases[] = {
        {"empty", "",
         "decode() error: decode(): the packet has 0 bytes, less than the 12-byte prefix"},
        {"prefix cut", good.substr(0, 11),
         "decode() error: decode(): the packet has 11 bytes, less than the 12-byte prefix"},
        {"payload cut", good.substr(0, good.size() - 1),
         "decode() error: decode(): the packet has " + std::to_string(good.size() - 1) +
             " bytes, less than the declared " + std::to_string(good.size())},
        {"huge lengths", withLengths(0xFFFFFFFF, 0xFFFFFFFF),
         "decode() error: decode(): the packet has " + std::to_string(good.size()) +
             " bytes, less than the declared 8589934602"},
        {"header garbage", withLengths(H, 0).substr(0, 12) + std::string(H, '\xff'),
         "decode() error: decode(): cannot parse the packet header"},
        {"misaligned", withHeader(lenWrong, std::string(20, 'c')),
         "decode() error: decrypt(): the length of ciphertext is not a multiple of the block size"},
        {"IV only", withHeader(lenWrong, std::string(16, 'c')),
         "decode() error: decrypt(): no ciphertext after the IV"},
        {"short part", withHeader(shortPart, std::string(10, 'c')),
         "decode() error: decode(): the length of body/payload is wrong: payload 0 header 5"},
        {"length mismatch", withHeader(lenWrong, enc),
         "decode() error: decode(): the length of body/payload is wrong: payload " +
             std::to_string(body.size()) + " header 99"},
        {"mode 1, bad security key", withHeader(mode1, enc),
         "decode() error: illegal base64 data at input byte 3"},
    };
    for (const auto& c : cases)
        for (bool inPlace : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (inPlace ? ", in place" : ""));
            token t;
            prepare(t);
            if (std::string_view(c.name).starts_with("mode 1")) t.SecurityKey = "abc!";
            LogCapture log;
            auto r = decodeBy(inPlace, t, c.packet);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), c.error);
        }
}

TEST(Decode, GarbagePayloadFailsToParse) {
    // Not a message at all, and a message whose proto3 string holds invalid UTF-8.
    for (std::string part : {std::string("\xff\xff\xff"), wire::Msg().s(1, "\xff\xfe").out}) {
        basic::PacketHeader h;
        h.set_decodedpayloadlen(uint32_t(part.size()));
        std::string head = h.SerializeAsString();
        std::string pkt = be32s(kPacketMagic) + be32s(uint32_t(head.size())) +
                          be32s(uint32_t(part.size())) + head + part;
        for (bool inPlace : {false, true}) {
            token t;
            auto r = decodeBy(inPlace, t, pkt);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(),
                      "decode() error: decode(): cannot parse DownstreamPayload");
        }
    }
}
