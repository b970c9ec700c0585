// The in-place envelope readers accept exactly what the generated parser accepts and read
// the same fields, on hand-made hostile bytes and on many mutations of real messages.
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "wire_reference.h"

namespace {

namespace zw = zelvodanmu::detail::wire;

// The parser logs every bad UTF-8 string it meets; here that is the point.
const bool quiet = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
}();

std::string varint(uint64_t v) {
    std::string out;
    do {
        out += char((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
        v >>= 7;
    } while (v);
    return out;
}
std::string tag(uint64_t number, int type) {
    return varint(number << 3 | uint64_t(type));
}
std::string field(uint64_t number, std::string_view bytes) {
    return tag(number, 2) + varint(bytes.size()) + std::string(bytes);
}
std::string vfield(uint64_t number, uint64_t v) {
    return tag(number, 0) + varint(v);
}
std::string groups(int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
        open += tag(9, 3);
        close = tag(9, 4) + close;
    }
    return open + vfield(1, 5) + close;
}
std::string hex(std::string_view s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
    return out;
}

TEST(InPlaceReaders, AgreeWithTheParserOnHostileBytes) {
    const std::string good = field(1, "ZtLiveScActionSignal") + vfield(2, 1) + field(3, "载荷");
    struct Case {
        const char* name;
        std::string bytes;
        bool scMessageOk;
    };
    const std::vector<Case> cases = {
        {"a whole message", good, true},
        {"nothing", "", true},
        {"the last of a repeated scalar wins", good + field(1, "第二"), true},
        {"a known field of the wrong wire type is skipped", vfield(1, 7) + field(3, "p"), true},
        {"unknown fields of every wire type",
         good + vfield(20, 1) + tag(21, 1) + "12345678" + tag(22, 5) + "1234" + field(23, "x"),
         true},
        {"an unknown group, nested", good + groups(3), true},
        {"groups 100 deep", groups(100), true},
        {"groups 101 deep", groups(101), false},
        {"a group closed by another number", tag(9, 3) + tag(8, 4), false},
        {"a group never closed", tag(9, 3) + vfield(1, 1), false},
        {"field number zero in a group", tag(9, 3) + tag(0, 5) + "1234" + tag(9, 4), false},
        {"an end of group outside a group", good + tag(9, 4), false},
        {"a zero tag", good + std::string(1, '\0'), false},
        {"field number zero", tag(0, 2) + varint(1) + "x", false},
        {"wire type 6", tag(5, 6) + "x", false},
        {"wire type 7", tag(5, 7), false},
        {"a length past the end", tag(3, 2) + varint(10) + "short", false},
        {"a length of 2 GiB", tag(3, 2) + varint(uint64_t(1) << 31), false},
        {"a varint cut off", tag(2, 0) + "\x80\x80", false},
        {"a varint of 10 bytes", tag(2, 0) + std::string(9, '\xff') + "\x01", true},
        {"a varint of 11 bytes", tag(2, 0) + std::string(10, '\xff') + "\x01", false},
        {"a tag of 5 bytes", std::string("\x8a\x80\x80\x80\x01") + varint(1) + "x", true},
        {"a tag of 6 bytes", std::string("\x8a\x80\x80\x80\x80\x01") + varint(1) + "x", false},
        {"fixed64 cut off", tag(21, 1) + "1234", false},
        {"fixed32 cut off", tag(22, 5) + "12", false},
        {"bad UTF-8 in the message type", field(1, "\xc0\x80"), false},
        {"bad UTF-8 in a string field not read", good + field(4, "\xed\xa0\x80"), false},
        {"any bytes in the payload", field(3, "\xc0\x80\xff"), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wire_ref::mismatch(c.bytes), "") << c.name << ": " << hex(c.bytes);
        zw::ScMessage m;
        EXPECT_EQ(zw::readScMessage(c.bytes, m), c.scMessageOk) << c.name;
    }
    zw::ScMessage m;
    const std::string twice = good + field(1, "第二");
    ASSERT_TRUE(zw::readScMessage(twice, m));
    EXPECT_EQ(m.messageType, "第二");
    EXPECT_EQ(m.payload, "载荷");
    EXPECT_EQ(m.compressionType, 1);
}

TEST(InPlaceReaders, ActionPayloadsComeInOrderWithTheirItemsLastType) {
    auto item = [](std::vector<std::string> parts) {
        std::string out;
        for (auto& p : parts) out += p;
        return field(1, out);
    };
    // The type may come after the payloads, and a second type replaces the first.
    const std::string sig = item({field(2, "a"), field(1, "旧"), field(2, "b"), field(1, "T1")}) +
                            vfield(5, 3) + item({field(2, "c")}) + item({field(1, "T3")});
    std::vector<std::string> seen;
    ASSERT_TRUE(zw::forEachActionPayload(sig, [&](std::string_view t, std::string_view p) {
        seen.push_back(std::string(t) + ":" + std::string(p));
        return true;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"T1:a", "T1:b", ":c"}));
    EXPECT_EQ(wire_ref::mismatch(sig), "");

    // A reader that stops is not called again, and the message still counts as read.
    seen.clear();
    EXPECT_TRUE(zw::forEachActionPayload(sig, [&](std::string_view, std::string_view p) {
        seen.emplace_back(p);
        return false;
    }));
    EXPECT_EQ(seen, std::vector<std::string>{"a"});

    // A flaw anywhere, even after good items, yields no payload at all.
    for (const std::string& bad : {sig + item({field(1, "\xff")}), sig + item({tag(3, 4)}),
                                   sig + tag(1, 2) + varint(50) + "x"}) {
        int calls = 0;
        EXPECT_FALSE(zw::forEachActionPayload(bad, [&](std::string_view, std::string_view) {
            ++calls;
            return true;
        })) << hex(bad);
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(wire_ref::mismatch(bad), "") << hex(bad);
    }
}

TEST(InPlaceReaders, AgreeWithTheParserOnMutatedMessages) {
    ZelvoDanmu::Im::Basic::DownstreamPayload down;
    down.set_command("Push.ZtLiveInteractive.Message");
    down.set_seqid(77);
    down.set_errorcode(-3);
    down.set_payloaddata(std::string("\x00\x01载荷", 8));
    down.set_errormsg("错误");
    down.set_errordata("data");
    down.set_subbiz("mainApp");
    ZelvoDanmu::ZtLiveScMessage msg;
    msg.set_messagetype("ZtLiveScActionSignal");
    msg.set_compressiontype(ZelvoDanmu::ZtLiveScMessage::GZIP);
    msg.set_payload("payload");
    msg.set_liveid("live");
    msg.set_ticket("ticket");
    msg.set_servertimestampms(1700000000000);
    ZelvoDanmu::ZtLiveScActionSignal sig;
    for (const char* t : {"CommonActionSignalComment", "CommonActionSignalLike", "评论"}) {
        auto* it = sig.add_item();
        it->set_signaltype(t);
        it->add_payload("p1");
        it->add_payload(std::string("\x0a\x02hi", 4));
    }
    const std::vector<std::string> seeds = {down.SerializeAsString(), msg.SerializeAsString(),
                                            sig.SerializeAsString(),
                                            sig.SerializeAsString() + groups(2)};
    // Fragments that make the interesting shapes: long varints, groups, bad UTF-8.
    const std::vector<std::string> bits = {std::string(6, '\x80'),
                                           "\xff\xff\xff\xff\x0f",
                                           tag(9, 3),
                                           tag(9, 4),
                                           tag(1, 3),
                                           tag(1, 4),
                                           tag(0, 2),
                                           "\xc0\x80",
                                           "\xed\xa0\x80",
                                           "\xf4\x90\x80\x80",
                                           tag(2, 5),
                                           tag(2, 1),
                                           std::string(1, '\0'),
                                           field(1, "x"),
                                           vfield(2, 1 << 20)};
    std::mt19937 rng(20270102);
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    int accepted = 0, rejected = 0;
    for (int i = 0; i < 40000; ++i) {
        std::string b = seeds[pick(seeds.size())];
        for (int k = 0, edits = 1 + int(pick(3)); k < edits; ++k) {
            const size_t at = b.empty() ? 0 : pick(b.size() + 1);
            switch (pick(5)) {
                case 0:
                    if (!b.empty()) b[pick(b.size())] ^= char(1 << pick(8));
                    break;
                case 1:
                    if (!b.empty()) b[pick(b.size())] = char(rng());
                    break;
                case 2:
                    b.insert(at, bits[pick(bits.size())]);
                    break;
                case 3:
                    b.erase(at, pick(4) + 1);
                    break;
                default:
                    b.resize(at);
                    break;
            }
        }
        const std::string diff = wire_ref::mismatch(b);
        ASSERT_EQ(diff, "") << hex(b);
        ZelvoDanmu::Im::Basic::DownstreamPayload any;
        (any.ParseFromString(b) ? accepted : rejected)++;
    }
    // The mutations reach both sides of the parser.
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(rejected, 1000);
}

}  // namespace
