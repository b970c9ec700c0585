// Wire schemas: hand-made wire bytes (field numbers and types as the service
// sends them) must land in the named fields, and zero values stay off the wire.
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "test_support.h"
#include "zelvodanmu/proto/basic.pb.h"
#include "zelvodanmu/proto/live_command.pb.h"
#include "zelvodanmu/proto/live_signal.pb.h"

namespace basic = ZelvoDanmu::Im::Basic;
namespace zd = ZelvoDanmu;
using wire::Msg;

namespace {

// Writes the bytes of a user record by hand, so the test doesn't depend on the generated
// serializer. v takes a varint; s takes a string or a nested Msg, which becomes a length-delimited
// field. kUserText is the text this record must parse to, so a change to a field here needs the
// same change there.
std::string user(uint64_t id, std::string_view nick) {
    return Msg()
        .v(1, id)
        .s(2, nick)
        .s(3, Msg().s(1, "cdn").s(2, "https://a/1.png").s(3, "pat"))
        .s(4, R"({"medalInfo":{}})")
        .s(5, Msg().v(1, 1))
        .v(6, 1)
        .s(7, "g");
}

// Expected text for user(7, "nick"), with the id and name written in. It follows the one-line text
// format: fields run in number order, quotes inside the badge are escaped, varint 1 prints as true
// for f and as NORMAL for managerType. There is no space at the end; the row that embeds it adds
// its own " }".
const std::string kUserText =
    R"(userId: 7 nickname: "nick" avatar { cdn: "cdn" url: "https://a/1.png" urlPattern: "pat" } )"
    R"(badge: "{\"medalInfo\":{}}" userIdentity { managerType: NORMAL } f: true g: "g")";

// One row of the read table: bytes are parsed into a fresh message from make, and its printed form
// must equal text.
struct ReadCase {
    const char* name;
    // Returns the base class so that a single loop can parse and print every message type in the
    // table.
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    std::string bytes;
    std::string text;  // ShortDebugString of the parsed message
};

// Each instance make<T> is a plain function that fits ReadCase::make. The message is later deleted
// through the base pointer, which the virtual destructor of Message allows.
template <class T>
std::unique_ptr<google::protobuf::Message> make() {
    return std::make_unique<T>();
}

}  // namespace

// Comparing the whole printed text checks name, number and type together. With two numbers
// swapped, a value would print under the other name, so neighbouring fields carry different values
// where they can: in the gift row, fields 2 to 9 mostly hold their own number. Values are non-zero
// because a zero would not print.
TEST(WireSchemas, ReadMessagesUseTheirFieldNumbers) {
    // Must be called with the same id and name that are spelled out in kUserText.
    const std::string u = user(7, "nick");
    // Some expected texts need decoding. The ack payload holds field 1 = 2500: tag 0x08 is \010,
    // the low seven bits of 2500 are 68, which with the continuation bit give 0xC4 or \304, and
    // 2500 >> 7 = 19 is \023. The fixed64 0x3FF8000000000000 is the double 1.5. Chinese text
    // prints as octal UTF-8 bytes. Enum varints print as names, and a repeated field is made by
    // using the same number again.
    const ReadCase cases[] = {
        {"DownstreamPayload", make<basic::DownstreamPayload>,
         Msg()
             .s(1, "Basic.Register")
             .v(2, 5)
             .v(3, 10018)
             .s(4, "data")
             .s(5, "msg")
             .s(6, "edata")
             .s(7, "sub")
             .v(8, 99),
         R"(command: "Basic.Register" seqId: 5 errorCode: 10018 payloadData: "data" errorMsg: "msg" )"
         R"(errorData: "edata" subBiz: "sub" klinkPushId: 99)"},
        {"PacketHeader", make<basic::PacketHeader>,
         Msg()
             .v(1, 3)
             .v(2, 4)
             .v(3, 5)
             .v(5, 1)
             .v(6, 1)
             .v(7, 64)
             .v(8, 2)
             .s(9, Msg().v(1, 1).s(2, "tok"))
             .v(10, 11)
             .v(11, 1)
             .s(12, "kpn"),
         R"(appId: 3 uid: 4 instanceId: 5 flags: 1 encodingType: kEncodingLz4 decodedPayloadLen: 64 )"
         R"(encryptionMode: kEncryptionSessionKey tokenInfo { tokenType: kServiceToken token: "tok" } )"
         R"(seqId: 11 features: kCompressLz4 kpn: "kpn")"},
        {"RegisterResponse, unknown fields kept aside", make<basic::RegisterResponse>,
         Msg().s(1, Msg().s(1, "ap").v(2, 1)).s(2, "sess-key").v(3, 77).v(8, 1).v(200, 5),
         R"(accessPointsConfig { 1: "ap" 2: 1 } sessKey: "sess-key" instanceId: 77 )"
         R"(cleanAccessPoint: true 200: 5)"},
        {"HansshakeResponse", make<basic::HansshakeResponse>, Msg().f32(1, 10).f32(2, 20),
         "unknown1: 10 unknown2: 20"},
        {"ZtLiveCsCmdAck", make<zd::ZtLiveCsCmdAck>,
         Msg().s(1, "ZtLiveCsEnterRoomAck").v(2, 3).s(3, "m").s(4, Msg().v(1, 2500)),
         R"(cmdAckType: "ZtLiveCsEnterRoomAck" errorCode: 3 errorMsg: "m" payload: "\010\304\023")"},
        {"ZtLiveCsEnterRoomAck", make<zd::ZtLiveCsEnterRoomAck>, Msg().v(1, 2500),
         "heartbeatIntervalMs: 2500"},
        {"ZtLiveScMessage", make<zd::ZtLiveScMessage>,
         Msg().s(1, "ZtLiveScActionSignal").v(2, 2).s(3, "p").s(4, "l").s(5, "t").v(6, 123),
         R"(messageType: "ZtLiveScActionSignal" compressionType: GZIP payload: "p" liveId: "l" )"
         R"(ticket: "t" serverTimestampMs: 123)"},
        {"ZtLiveScStatusChanged", make<zd::ZtLiveScStatusChanged>,
         Msg().v(1, 4).v(2, 9).s(3, Msg().s(1, "why").s(2, "b")),
         R"(type: LIVE_BANNED maxRandomDelayMs: 9 bannedInfo { banReason: "why" b: "b" })"},
        {"ZtLiveScActionSignal with several payloads", make<zd::ZtLiveScActionSignal>,
         Msg().s(1, Msg().s(1, "CommonActionSignalLike").s(2, "one").s(2, "two")),
         R"(item { signalType: "CommonActionSignalLike" payload: "one" payload: "two" })"},
        {"ZtLiveScStateSignal", make<zd::ZtLiveScStateSignal>,
         Msg().s(1, Msg().s(1, "A").s(2, "x")).s(1, Msg().s(1, "B")),
         R"(item { signalType: "A" payload: "x" } item { signalType: "B" })"},
        {"ZtLiveScNotifySignal", make<zd::ZtLiveScNotifySignal>,
         Msg().s(1, Msg().s(1, "K").s(2, "y")), R"(item { signalType: "K" payload: "y" })"},
        {"CommonActionSignalComment", make<zd::CommonActionSignalComment>,
         Msg().s(1, "你好").v(2, 200).s(3, u),
         R"(content: "\344\275\240\345\245\275" sendTimeMs: 200 userInfo { )" + kUserText + " }"},
        {"CommonActionSignalLike", make<zd::CommonActionSignalLike>,
         Msg().s(1, Msg().v(1, 1)).v(2, 100), "userInfo { userId: 1 } sendTimeMs: 100"},
        {"CommonActionSignalUserShareLive", make<zd::CommonActionSignalUserShareLive>,
         Msg().s(1, Msg().v(1, 1)).v(2, 4).s(3, "icon").v(4, 5),
         R"(userInfo { userId: 1 } sharePlatformId: 4 sharePlatformIcon: "icon" sendTimeMs: 5)"},
        {"CommonActionSignalGift", make<zd::CommonActionSignalGift>,
         Msg()
             .s(1, Msg().v(1, 1))
             .v(2, 2)
             .v(3, 3)
             .v(4, 4)
             .v(5, 5)
             .v(6, 6)
             .s(7, "k")
             .v(8, 8)
             .v(9, 9)
             .s(10,
                Msg().v(1, 640).v(2, 360).s(
                    3, Msg().v(1, 1).v(2, 2).f64(3, 0x3FF8000000000000).v(4, 1).v(5, 5).v(6, 6))),
         R"(userInfo { userId: 1 } sendTimeMs: 2 giftId: 3 batchSize: 4 comboCount: 5 rank: 6 )"
         R"(comboKey: "k" slotDisplayDurationMs: 8 expireDurationMs: 9 drawGiftInfo { )"
         R"(screenWidth: 640 screenHeight: 360 drawPoint { marginLeft: 1 marginTop: 2 )"
         R"(scaleRatio: 1.5 handup: true pointWidth: 5 pointHeight: 6 } })"},
        {"CommonActionSignalRichText", make<zd::CommonActionSignalRichText>,
         Msg()
             .s(1, Msg().s(1, Msg().s(1, Msg().v(1, 1)).s(2, "#fff")))
             .s(1, Msg().s(2, Msg().s(1, "t").s(2, "c").s(3, "x")))
             .s(1, Msg().s(3, Msg().s(1, Msg().s(2, "u")).s(2, "alt").s(3, "ac").s(4, "d")))
             .s(1, "")
             .v(2, 42),
         R"(segments { userInfo { user { userId: 1 } color: "#fff" } } )"
         R"(segments { plain { text: "t" color: "c" c: "x" } } )"
         R"(segments { image { pictures { url: "u" } alternativeText: "alt" alternativeColor: "ac" d: "d" } } )"
         R"(segments { } sendTimeMs: 42)"},
        {"ZelvoActionSignalThrowBanana", make<zd::ZelvoActionSignalThrowBanana>,
         Msg().s(1, Msg().v(1, 3).s(2, "v")).v(2, 5).v(3, 6),
         R"(visitor { userId: 3 name: "v" } count: 5 sendTimeMs: 6)"},
        {"ZelvoActionSignalJoinClub", make<zd::ZelvoActionSignalJoinClub>,
         Msg().s(1, Msg().v(1, 1)).s(2, Msg().v(1, 2)).v(3, 3),
         "fansInfo { userId: 1 } uperInfo { userId: 2 } joinTimeMs: 3"},
        {"ZelvoStateSignalDisplayInfo", make<zd::ZelvoStateSignalDisplayInfo>, Msg().s(1, "12"),
         R"(bananaCount: "12")"},
        {"CommonStateSignalDisplayInfo", make<zd::CommonStateSignalDisplayInfo>,
         Msg().s(1, "1.2万").s(2, "30").v(3, 4),
         R"(watchingCount: "1.2\344\270\207" likeCount: "30" likeDelta: 4)"},
        {"CommonStateSignalTopUsers", make<zd::CommonStateSignalTopUsers>,
         Msg().s(1, Msg().s(1, Msg().v(1, 1)).s(3, "c").s(4, "d").v(5, 1)),
         R"(user { userInfo { userId: 1 } customWatchingListData: "c" displaySendAmount: "d" anonymousUser: true })"},
        {"CommonStateSignalRecentComment", make<zd::CommonStateSignalRecentComment>,
         Msg().s(1, Msg().s(1, "hi")), R"(comment { content: "hi" })"},
        {"CommonStateSignalCurrentRedpackList", make<zd::CommonStateSignalCurrentRedpackList>,
         Msg().s(1, Msg()
                        .s(1, Msg().v(1, 1))
                        .v(2, 2)
                        .v(3, 3)
                        .v(4, 4)
                        .s(5, "id")
                        .s(6, "biz")
                        .v(7, 7)
                        .v(8, 8)
                        .v(9, 9)),
         R"(redpacks { sender { userId: 1 } displayStatus: GRAB grabBeginTimeMs: 3 getTokenLatestTimeMs: 4 )"
         R"(redPackId: "id" redpackBizUnit: "biz" redpackAmount: 7 settleBeginTime: 8 i: 9 })"},
        {"CommonNotifySignalKickedOut", make<zd::CommonNotifySignalKickedOut>,
         Msg().s(1, "r").s(2, "b"), R"(reason: "r" b: "b")"},
        {"CommonNotifySignalViolationAlert", make<zd::CommonNotifySignalViolationAlert>,
         Msg().s(1, "v").s(2, "b"), R"(violationContent: "v" b: "b")"},
        {"CommonNotifySignalLiveManagerState", make<zd::CommonNotifySignalLiveManagerState>,
         Msg().v(1, 3), "state: IS_MANAGER"},
        {"CommonStateSignalChatEnd", make<zd::CommonStateSignalChatEnd>,
         Msg().s(1, "c").v(2, 8).s(3, Msg().s(1, "a").s(4, "d")),
         R"(chatId: "c" endType: PEER_LIVE_STOPPED c { a: "a" d: "d" })"},
        {"CommonStateSignalAuthorChatReady", make<zd::CommonStateSignalAuthorChatReady>,
         Msg().s(1, "id").s(2, Msg().s(1, Msg().v(1, 1)).s(2, "l").v(3, 1)).s(3, Msg().s(2, "m")),
         R"(authorChatId: "id" inviterUserInfo { player { userId: 1 } liveId: "l" enableJumpPeerLiveRoom: true } )"
         R"(inviteeUserInfo { liveId: "m" })"},
    };
    for (const auto& c : cases) {
        // All rows share the assertions below, so the row's name has to be added to a failure
        // message to tell them apart.
        SCOPED_TRACE(c.name);
        auto m = c.make();
        // Bytes that don't parse end the whole test here, since the text of a half-read message
        // would mean nothing. A wrong text below lets the remaining rows run.
        ASSERT_TRUE(m->ParseFromString(c.bytes));
        // Fields the schema doesn't know are printed by bare number, as 200: 5 in the
        // RegisterResponse row. A field missing from the schema therefore fails this comparison
        // too, instead of vanishing.
        EXPECT_EQ(m->ShortDebugString(), c.text);
    }
}

// In proto3 a plain scalar equal to its default is not serialized, so setting it leaves no trace
// in the bytes.
TEST(WireSchemas, ZeroValuesStayOffTheWire) {
    basic::PacketHeader h;
    h.set_encryptionmode(basic::PacketHeader::kEncryptionNone);
    h.set_seqid(1);
    // Both fields were set, yet just number 10, seqId, is written: kEncryptionNone is the enum's
    // zero value.
    EXPECT_EQ(wire::numbers(h.SerializeAsString()), std::vector<uint32_t>{10});
    basic::PacketHeader back;
    ASSERT_TRUE(back.ParseFromString(h.SerializeAsString()));
    // The absent field reads back as the zero value, so leaving it out loses nothing.
    EXPECT_EQ(back.encryptionmode(), basic::PacketHeader::kEncryptionNone);

    basic::UpstreamPayload up;
    up.set_command("Basic.Unregister");
    // An empty string is a default as well, so the bytes hold the command (1) and no payload
    // field.
    up.set_payloaddata("");
    EXPECT_EQ(wire::numbers(up.SerializeAsString()), std::vector<uint32_t>{1});

    zd::CommonActionSignalRichText rt;
    // Messages differ from scalars: an empty length-delimited value for a repeated message field
    // still adds an element. The bytes 0a 00 give one segment in which no member of the oneof is
    // set.
    ASSERT_TRUE(rt.ParseFromString(Msg().s(1, "")));
    // Has to hold before segments(0) is read below.
    ASSERT_EQ(rt.segments_size(), 1);
    EXPECT_EQ(rt.segments(0).segment_case(),
              zd::CommonActionSignalRichText::RichTextSegment::SEGMENT_NOT_SET);
}

TEST(WireSchemas, MalformedBytesFailToParse) {
    // Each literal is split or written so that its bytes come out as meant: "\x05ab" in one piece
    // would be read as a single hex escape. The strings are built from C literals, so a \x00 byte
    // would cut a row short. Tag 0x0a announces five bytes where two follow, and a 64-bit varint
    // may take ten bytes at most, so the eleven-byte one is refused.
    const std::string cases[] = {
        "\x0a\x05"
        "ab",    // length runs past the end
        "\x08",  // varint missing
        "\x0b",  // group start, not in proto3 messages here
        "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01",  // 11-byte varint
    };
    for (const auto& bytes : cases) {
        basic::DownstreamPayload d;
        // The streamed count is worked out just when the check fails, as a hint to which row it
        // was.
        EXPECT_FALSE(d.ParseFromString(bytes)) << wire::numbers(bytes).size();
    }
}
