// The one-pass channel-list reader. Every table case is also run through the simdjson DOM
// reading, so an expectation that disagrees with the parser the reader replaces shows up too.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "dom_channel_list.h"
#include "site/channel_list.h"

namespace zl {
namespace {

using Rooms = std::map<int64_t, liveRoom>;
using O = ChannelListOutcome;

// The result and pcursor written here are good ones, so a case's verdict rests on what it splices
// in. extra lands between pcursor and liveList and must bring its own trailing comma: passing
// "liveList":5, yields two liveList keys with the number first.
std::string envelope(const std::string& lives, const std::string& extra = "") {
    return R"({"channelListData":{"result":0,"pcursor":"no_more",)" + extra + R"("liveList":[)" +
           lives + "]}}";
}
// One live carrying one more field; `value` is spliced in raw.
std::string withField(const std::string& key, const std::string& value) {
    // authorId 5 stands first, so a field that isn't kept must still give a room for uid 5 with
    // three empty texts. Passing authorId as the key would change nothing, because the first one
    // counts.
    return envelope(R"({"authorId":5,")" + key + R"(":)" + value + "}");
}
// nested(2) gives [[1]]. The depth doesn't include inner, so an inner of [] makes one level more
// than the number says.
std::string nested(size_t depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Adds the quotes and escapes nothing: s must already be written as the inside of a JSON string,
// so a line feed comes in as a backslash and an n.
std::string jsonString(const std::string& s) {
    std::string q = "\"";
    q += s;
    q += '"';
    return q;
}
// objects(2) gives {"a":{"a":1}}, which drives the depth limit through objects where nested does
// it through arrays.
std::string objects(size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += R"({"a":)";
    return s + "1" + std::string(depth, '}');
}

// Copies the table into an ordered map, so two tables compare by content whatever order forEach
// visits them in.
Rooms contents(const RoomTable& t) {
    Rooms m;
    t.forEach([&](int64_t uid, const liveRoom& r) { m[uid] = r; });
    return m;
}

// One body with the verdict expected from both readers. A body may hold raw NULs, and such cases
// give std::string the byte count, since a plain literal would end at the first NUL.
struct Case {
    const char* what;
    std::string body;
    O outcome;
    Rooms rooms;  // for complete
};

// Feeds one body to the reader under test and to the DOM reference, each with a fresh table, and
// holds both to the same handwritten expectation. When only the simdjson check fails, look at the
// expectation or the reference; when only the other fails, look at the reader.
void check(ChannelListReader& reader, const Case& c) {
    RoomTable got, ref;
    std::string why;
    O o = reader.read(c.body, got);
    O r = testing::readChannelListDom(c.body, ref, &why);
    EXPECT_EQ(int(o), int(c.outcome)) << c.what << ": " << reader.reason();
    EXPECT_EQ(int(r), int(c.outcome)) << c.what << " (simdjson: " << why << ")";
    // Only malformed owes a reason; for refused and incomplete none is asserted.
    if (o == O::malformed) {
        EXPECT_NE(reader.reason(), "") << c.what;
    }
    // Branches on what the reader returned, not on c.outcome, so even after a wrong verdict the
    // table is held to the rule that goes with that verdict.
    if (o == O::complete) {
        EXPECT_EQ(contents(got), c.rooms) << c.what;
        EXPECT_EQ(contents(ref), c.rooms) << c.what << " (simdjson)";
    } else {
        // Lives read before the verdict fell must not stay behind: the body with pcursor MTAw
        // lists uid 5, yet its table has to be empty.
        EXPECT_TRUE(got.empty()) << c.what;
    }
}

// Two lives written differently: the first compact, with nested arrays and fields that aren't
// kept, the second with spaces around its punctuation, another key order and a null title. The
// text ends on the root's closing brace; whitespace after it would give the truncation test a cut
// that is still a complete document.
const std::string kNormal = envelope(
    R"({"liveId":"aB3x","authorId":123,"title":"今晚一起聊天","coverUrl":"https://i/1.jpg",)"
    R"("watchingCount":12,"likeCount":"3","tags":[{"id":1},[]],"startTime":1717000000000,)"
    R"("user":{"id":"123","name":"小鱼","avatar":"https://a/1.jpg","verified":false}},)"
    R"( { "authorId" : 9 , "liveId" : "q" , "user" : { "name" : "a" } , "title" : null } )");

// The verdicts have an order. Broken grammar anywhere is malformed, even behind a result of 1.
// Next, refused applies unless the root is an object whose channelListData is an object with an
// integer result of zero; -0 passes, 0.0 and "0" don't. Then a pcursor that doesn't decode to
// no_more is incomplete. What remains is complete.
TEST(ChannelListReader, Envelope) {
    // A room's texts stand in the order name, title, live id. The null title of uid 9 reads as
    // empty.
    const Rooms normal = {{123, {"小鱼", "今晚一起聊天", "aB3x"}}, {9, {"a", "", "q"}}};
    // A liveList that is missing or not an array counts as an empty list, whereas a pcursor that
    // is missing or not text makes the answer incomplete. Where a key repeats, the first decides
    // even if the second would turn the verdict around.
    const Case cases[] = {
        {"normal answer", kNormal, O::complete, normal},
        {"whitespace around everything", " \r\n\t" + kNormal + "\n ", O::complete, normal},
        {"empty list", envelope(""), O::complete, {}},
        {"keys in any order",
         R"({"x":[1,{"channelListData":2}],"channelListData":{"liveList":[{"authorId":5}],)"
         R"("pcursor":"no_more","result":0}})",
         O::complete,
         {{5, {}}}},
        {"no liveList", R"({"channelListData":{"result":0,"pcursor":"no_more"}})", O::complete, {}},
        {"liveList not an array",
         R"({"channelListData":{"result":0,"pcursor":"no_more","liveList":{"authorId":5}}})",
         O::complete,
         {}},
        {"first liveList counts", envelope("", R"("liveList":5,)"), O::complete, {}},
        {"result 1",
         R"({"channelListData":{"result":1,"pcursor":"no_more","liveList":[{"authorId":5}]}})",
         O::refused,
         {}},
        {"result as text",
         R"({"channelListData":{"result":"0","pcursor":"no_more"}})",
         O::refused,
         {}},
        {"result 0.0", R"({"channelListData":{"result":0.0,"pcursor":"no_more"}})", O::refused, {}},
        {"result -0", R"({"channelListData":{"result":-0,"pcursor":"no_more"}})", O::complete, {}},
        {"no result", R"({"channelListData":{"pcursor":"no_more","liveList":[]}})", O::refused, {}},
        {"first result counts (1 then 0)",
         R"({"channelListData":{"result":1,"result":0,"pcursor":"no_more"}})",
         O::refused,
         {}},
        {"first result counts (0 then 1)",
         R"({"channelListData":{"result":0,"result":1,"pcursor":"no_more"}})",
         O::complete,
         {}},
        {"channelListData not an object", R"({"channelListData":[{"result":0}]})", O::refused, {}},
        {"first channelListData counts",
         R"({"channelListData":{"result":1},"channelListData":{"result":0,"pcursor":"no_more"}})",
         O::refused,
         {}},
        {"channelListData nested deeper",
         R"({"a":{"channelListData":{"result":0,"pcursor":"no_more"}}})",
         O::refused,
         {}},
        {"root is an array",
         R"([{"channelListData":{"result":0,"pcursor":"no_more"}}])",
         O::refused,
         {}},
        {"root is a number", "0", O::refused, {}},
        {"more lives than asked",
         R"({"channelListData":{"result":0,"pcursor":"MTAw","liveList":[{"authorId":5}]}})",
         O::incomplete,
         {}},
        {"no pcursor",
         R"({"channelListData":{"result":0,"liveList":[{"authorId":5}]}})",
         O::incomplete,
         {}},
        {"pcursor not text",
         R"({"channelListData":{"result":0,"pcursor":null}})",
         O::incomplete,
         {}},
        {"pcursor escaped",
         R"({"channelListData":{"result":0,"pcursor":"no\u005fmore"}})",
         O::complete,
         {}},
        {"first pcursor counts",
         R"({"channelListData":{"result":0,"pcursor":"x","pcursor":"no_more"}})",
         O::incomplete,
         {}},
        {"refused is decided after the whole text is checked",
         R"({"channelListData":{"result":1}, "x":[1,]})",
         O::malformed,
         {}},
    };
    // One reader serves the whole table. Refused and incomplete bodies come between complete ones,
    // so a result, cursor or live carried over from the body before would show up as a wrong case.
    ChannelListReader reader;
    for (const auto& c : cases) check(reader, c);
}

// A uid is usable only when written as an integer from 1 to 9223372036854775807. One more than
// that is skipped, and so is 5e0 although its value is 5. An unusable live costs only itself; the
// answer stays complete.
TEST(ChannelListReader, LiveFields) {
    // Duplicates follow two opposite rules. Inside one object the first key wins, and it is chosen
    // before its type is looked at, so "5" followed by 5 leaves no uid. Between lives with the
    // same uid the later one wins and replaces the whole room: title a with live id b, then title
    // c alone, ends with an empty live id.
    const Case cases[] = {
        {"missing strings are empty", envelope(R"({"authorId":5})"), O::complete, {{5, {}}}},
        {"wrong types are empty",
         envelope(R"({"authorId":5,"title":3,"liveId":null,"user":"x"})"),
         O::complete,
         {{5, {}}}},
        {"user.name not text",
         envelope(R"({"authorId":5,"user":{"name":["n"]}})"),
         O::complete,
         {{5, {}}}},
        {"unusable uids skipped",
         envelope(R"({"authorId":"5"},{"authorId":-1},{"authorId":0},{"authorId":-0},)"
                  R"({"authorId":1.5},{"authorId":5e0},{"authorId":9223372036854775808},)"
                  R"({"authorId":18446744073709551615},{"authorId":null},{"title":"t"})"),
         O::complete,
         {}},
        {"largest int64 uid",
         envelope(R"({"authorId":9223372036854775807})"),
         O::complete,
         {{INT64_MAX, {}}}},
        {"non-object elements skipped",
         envelope(R"(7,"s",[{"authorId":6}],null,{"authorId":5})"),
         O::complete,
         {{5, {}}}},
        {"later duplicate uid wins",
         envelope(R"({"authorId":5,"title":"a","liveId":"b"},{"authorId":5,"title":"c"})"),
         O::complete,
         {{5, {"", "c", ""}}}},
        {"first of each key counts",
         envelope(R"({"authorId":5,"authorId":6,"title":"x","title":"y","liveId":"i","liveId":"j",)"
                  R"("user":{"name":"n","name":"m"},"user":{"name":"o"}})"),
         O::complete,
         {{5, {"n", "x", "i"}}}},
        {"a first authorId of the wrong type hides a later good one",
         envelope(R"({"authorId":"5","authorId":5})"),
         O::complete,
         {}},
        {"a first user of the wrong type hides a later object",
         envelope(R"({"authorId":5,"user":[],"user":{"name":"n"}})"),
         O::complete,
         {{5, {}}}},
        {"name only directly under user",
         envelope(R"({"authorId":5,"name":"top","user":{"x":{"name":"deep"}}})"),
         O::complete,
         {{5, {}}}},
        {"nested lives are not lives",
         envelope(R"({"authorId":5,"more":{"authorId":6,"title":"t"}})"),
         O::complete,
         {{5, {}}}},
        {"fields do not leak into the next live",
         envelope(
             R"({"authorId":5,"title":"t\u0041","liveId":"i","user":{"name":"n\n"}},{"authorId":6})"),
         O::complete,
         {{5, {"n\n", "tA", "i"}}, {6, {}}}},
    };
    // Sharing the reader matters in the last case too: uid 6 brings no texts and must not inherit
    // the decoded title, live id or name of uid 5.
    ChannelListReader reader;
    for (const auto& c : cases) check(reader, c);
}

// Kept texts must decode to exact bytes wherever an escape falls. In the last case 62 letters put
// the escaped quote at offsets 62 and 63 of the string and the escaped backslash at 64 and 65, so
// the run of backslashes lies on both sides of 64.
TEST(ChannelListReader, Strings) {
    // raw carries its own quotes and JSON escapes, and titled takes the decoded bytes. The C++ raw
    // literals keep the backslashes for the reader to decode.
    auto title = [](const std::string& raw) { return withField("title", raw); };
    auto titled = [](const std::string& t) { return Rooms{{5, {"", t, ""}}}; };
    const Case cases[] = {
        {"simple escapes", title(R"("\"\\\/\b\f\n\r\t")"), O::complete, titled("\"\\/\b\f\n\r\t")},
        {"\\u escapes, any hex case", title(R"("\u4e2D\u00e9\u0041")"), O::complete,
         titled("中éA")},
        {"surrogate pair", title(R"("\ud83d\ude00\uDBFF\uDFFF")"), O::complete,
         titled("\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF")},
        {"escaped NUL", title(R"("a\u0000b")"), O::complete, titled(std::string("a\0b", 3))},
        {"raw UTF-8 kept", title("\"\xF0\x9F\x98\x80 \xE4\xB8\xAD\x7F\""), O::complete,
         titled("\xF0\x9F\x98\x80 \xE4\xB8\xAD\x7F")},
        {"escaped key matches", envelope(R"({"auth\u006frId":5,"t\u0069tle":"x"})"), O::complete,
         titled("x")},
        {"long string crossing scan blocks",
         title(jsonString(std::string(37, 'a').append("\\n").append(140, 'b'))), O::complete,
         titled(std::string(37, 'a') + "\n" + std::string(140, 'b'))},
        {"escaped quotes across a block edge",
         title(jsonString(std::string(62, 'a').append("\\\"\\\\").append(70, 'b'))), O::complete,
         titled(std::string(62, 'a') + "\"\\" + std::string(70, 'b'))},
    };
    ChannelListReader reader;
    for (const auto& c : cases) check(reader, c);
}

// One bad byte or escape in one live's title must not cost the whole list: kept texts are
// repaired (U+FFFD), and the insides of strings that are not kept are not examined.
TEST(ChannelListReader, BadTextIsRepairedOrIgnored) {
    // Expected texts count these marks, because how many stand in for a bad sequence is part of
    // what is checked.
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    auto title = [](const std::string& raw) { return withField("title", raw); };
    auto titled = [](const std::string& t) { return Rooms{{5, {"", t, ""}}}; };
    // What a bad string in a field that isn't kept, or a bad key, must leave behind: the live
    // itself, with no texts.
    const Rooms plain = {{5, {}}};
    const Case cases[] = {
        {"bad escape", title(R"("\x")"), O::complete, titled(r + "x")},
        {"upper-case \\U", title(R"("\U0041")"), O::complete, titled(r + "U0041")},
        {"short \\u", title(R"("\u12")"), O::complete, titled(r + "u12")},
        {"non-hex \\u", title(R"("\u00zz")"), O::complete, titled(r + "u00zz")},
        {"lone high surrogate", title(R"("\ud800")"), O::complete, titled(r)},
        {"high surrogate then a letter", title(R"("\ud800x")"), O::complete, titled(r + "x")},
        {"high surrogate then a non-low escape", title(R"("\ud800\u0041")"), O::complete,
         titled(r + "A")},
        {"two high surrogates", title(R"("\ud800\ud800")"), O::complete, titled(r + r)},
        {"lone low surrogate", title(R"("\udc00")"), O::complete, titled(r)},
        {"raw control bytes stay", title(std::string("\"a\x01\tb\0\"", 7)), O::complete,
         titled(std::string("a\x01\tb\0", 5))},
        {"invalid byte", title("\"a\xFF\""), O::complete, titled("a" + r)},
        {"stray continuations", title("\"\x80\x80\""), O::complete, titled(r + r)},
        {"overlong NUL", title("\"\xC0\x80\""), O::complete, titled(r + r)},
        {"encoded surrogate", title("\"\xED\xA0\x80\""), O::complete, titled(r + r + r)},
        {"above U+10FFFF", title("\"\xF4\x90\x80\x80\""), O::complete, titled(r + r + r + r)},
        {"character cut by the quote", title("\"\xE4\xB8\""), O::complete, titled(r)},
        {"character cut by an escape", title("\"\xE4\xB8\\u4e2d\""), O::complete, titled(r + "中")},
        {"name and live id repaired",
         envelope("{\"authorId\":5,\"liveId\":\"L\xFE\",\"user\":{\"name\":\"\xE5\xB0\"}}"),
         O::complete,
         {{5, {r, "", "L" + r}}}},
        {"only the bad live's text changes",
         envelope("{\"authorId\":1,\"title\":\"夜谈\",\"user\":{\"name\":\"小鱼\"}},"
                  "{\"authorId\":2,\"title\":\"\xFF好\"}"),
         O::complete,
         {{1, {"小鱼", "夜谈", ""}}, {2, {"", r + "好", ""}}}},
        // Not kept: nothing inside is looked at.
        {"bad escape in a skipped field", withField("coverUrl", R"("\q\u12\ud800")"), O::complete,
         plain},
        {"raw control bytes in a skipped field",
         withField("coverUrl", std::string("\"a\x01\t\0\"", 6)), O::complete, plain},
        {"invalid UTF-8 in a skipped field", withField("coverUrl", "\"\xFF\xC0\x80\xED\xA0\x80\""),
         O::complete, plain},
        {"invalid UTF-8 in a key", envelope("{\"\xC3\x28\":1,\"authorId\":5}"), O::complete, plain},
        {"a bad key is not a kept key", envelope("{\"authorId\":5,\"titl\\e\":\"x\"}"), O::complete,
         plain},
        {"non-ASCII outside strings", withField("n", "\xE4\xB8\xAD"), O::malformed, {}},
        {"unterminated string",
         R"({"channelListData":{"result":0,"pcursor":"no_more)",
         O::malformed,
         {}},
        {"unterminated after a backslash", R"({"a":"\)", O::malformed, {}},
        {"escaped closing quote leaves it open", R"({"a":"\"})", O::malformed, {}},
    };
    ChannelListReader reader;
    for (const auto& c : cases) check(reader, c);
}

// Two separate checks: the number grammar holds for every value in the text, but range matters
// only for authorId and result. A number too large in any other field must not cost the list.
TEST(ChannelListReader, Numbers) {
    // The key n isn't kept, so these values are only scanned, and uid 5 must come through
    // untouched.
    auto n = [](const std::string& raw) { return withField("n", raw); };
    const Rooms ok = {{5, {}}};
    // Digits and exponent have to be weighed together to know a size: 400 zeros after the point, a
    // 1 and e300 make 1e-101, an ordinary double, while 40 zeros, a 1 and e400 make 1e359, beyond
    // any double. Both are complete here because n is skipped. As a uid, 1e400 only drops its live
    // and uid 7 after it is kept; as a result it means refused.
    const Case cases[] = {
        {"plain forms", n("[0,-0,12,-12,1.5,-0.25,1e5,1E+5,2e-5,1e05,-0.0e-0]"), O::complete, ok},
        {"uint64 range", n("[9223372036854775808,18446744073709551615,-9223372036854775808]"),
         O::complete, ok},
        {"largest doubles", n("[1e308,1.7976931348623157e308,0.1e309,100000000000000000000e288]"),
         O::complete, ok},
        {"underflow is zero", n("[1e-400,4.9e-324,1e-99999999999999999999]"), O::complete, ok},
        {"zero with any exponent", n("[0e400,0.0e99999999999999999999,0.00e309]"), O::complete, ok},
        {"many digits", n("0." + std::string(400, '0') + "1e300"), O::complete, ok},
        // The size of a number not kept is not judged.
        {"above uint64", n("18446744073709551616"), O::complete, ok},
        {"below int64", n("-9223372036854775809"), O::complete, ok},
        {"thirty digits", n("123456789012345678901234567890"), O::complete, ok},
        {"double overflow", n("[1e309,-1e309,1.7976931348623159e308,10e308]"), O::complete, ok},
        {"huge exponent", n("1e99999999999999999999"), O::complete, ok},
        {"many digits overflow", n("0." + std::string(40, '0') + "1e400"), O::complete, ok},
        // A kept number out of range is unusable: no uid, no result 0.
        {"uids out of range",
         envelope(R"({"authorId":18446744073709551616},{"authorId":1e400},{"authorId":7})"),
         O::complete,
         {{7, {}}}},
        {"result out of range",
         R"({"channelListData":{"result":1e400,"pcursor":"no_more","liveList":[]}})",
         O::refused,
         {}},
        {"result above uint64",
         R"({"channelListData":{"result":18446744073709551616,"pcursor":"no_more"}})",
         O::refused,
         {}},
        // The grammar is judged everywhere.
        {"leading zero", n("01"), O::malformed, {}},
        {"negative leading zero", n("-01"), O::malformed, {}},
        {"lone minus", n("-"), O::malformed, {}},
        {"dot without digits", n("1."), O::malformed, {}},
        {"leading dot", n(".5"), O::malformed, {}},
        {"plus sign", n("+1"), O::malformed, {}},
        {"exponent without digits", n("1e"), O::malformed, {}},
        {"exponent sign without digits", n("1e+"), O::malformed, {}},
        {"dot before exponent", n("1.e5"), O::malformed, {}},
        {"hex", n("0x1"), O::malformed, {}},
        {"letters after digits", n("1true"), O::malformed, {}},
        {"two signs", n("--1"), O::malformed, {}},
        {"sign inside", n("1-2"), O::malformed, {}},
    };
    ChannelListReader reader;
    for (const auto& c : cases) check(reader, c);
}

TEST(ChannelListReader, Structure) {
    // The channelListData in front is good and has no liveList, so the verdict depends only on the
    // value under x: complete with no rooms if its grammar holds, otherwise malformed.
    const std::string top = R"({"channelListData":{"result":0,"pcursor":"no_more"},"x":)";
    // The root object is itself one level, so deep(nested(1022)) opens 1023 containers.
    auto deep = [&](const std::string& v) { return top + v + "}"; };
    // Depth is limited at 1024 levels, with an exception for an empty innermost container: 1 +
    // 1022 + the empty [] makes 1024 and passes, while 1 + 1023 around a number is also 1024 and
    // fails. Arrays and objects share the limit. The million-deep bodies must come back as
    // malformed and not use up the call stack.
    const Case cases[] = {
        {"literals", deep("[true,false,null]"), O::complete, {}},
        {"empty answer", "", O::malformed, {}},
        {"only whitespace", " \n\t\r", O::malformed, {}},
        {"form feed is not whitespace", kNormal + "\f", O::malformed, {}},
        {"trailing NUL", kNormal + std::string(1, '\0'), O::malformed, {}},
        {"trailing garbage", kNormal + "}", O::malformed, {}},
        {"two documents", kNormal + kNormal, O::malformed, {}},
        {"trailing comma in an array", deep("[1,]"), O::malformed, {}},
        {"trailing comma in an object", deep(R"({"a":1,})"), O::malformed, {}},
        {"missing comma", deep("[1 2]"), O::malformed, {}},
        {"missing colon", deep(R"({"a" 1})"), O::malformed, {}},
        {"number as key", deep("{1:1}"), O::malformed, {}},
        {"mismatched brackets", deep("[{]}"), O::malformed, {}},
        {"bad literals", deep("[tru]"), O::malformed, {}},
        {"glued literals", deep("[truefalse]"), O::malformed, {}},
        {"literal cut short", R"({"a":nul)", O::malformed, {}},
        {"1023 nested arrays", deep(nested(1022)), O::complete, {}},
        {"1024 nested with the innermost empty", deep(nested(1022, "[]")), O::complete, {}},
        {"1024 nested", deep(nested(1023)), O::malformed, {}},
        {"a million nested", deep(nested(1000000)), O::malformed, {}},
        {"a million unclosed", std::string(1000000, '['), O::malformed, {}},
        {"2000 nested objects", deep(objects(2000)), O::malformed, {}},
        {"1023 nested objects", deep(objects(1022)), O::complete, {}},
    };
    // Among the cases are bodies with stray bytes after a good document: a form feed, a NUL, a
    // brace, a second document. The reader must go on to the end of the text before it answers
    // complete.
    ChannelListReader reader;
    for (const auto& c : cases) check(reader, c);
}

// Runs only the reader, without the DOM reference, over each proper prefix of the sample, from the
// empty text up to the one that lacks just the last brace.
TEST(ChannelListReader, EveryTruncationIsMalformed) {
    ChannelListReader reader;
    RoomTable t;
    // The cut goes by bytes, so some prefixes end inside a multi-byte character, a number, a key
    // or the word null.
    for (size_t n = 0; n < kNormal.size(); ++n) {
        // A cut that leaves a complete document plus nothing is impossible for an object.
        std::string cut = kNormal.substr(0, n);
        // A prefix may already show a result of 0 and no pcursor, or a cursor and half a list;
        // neither may pass for incomplete or complete, as broken grammar comes first.
        EXPECT_EQ(int(reader.read(cut, t)), int(O::malformed)) << n;
        // Longer prefixes hold the whole first live, so uid 123 has been seen by the time the text
        // breaks off; it must not remain in the table.
        EXPECT_TRUE(t.empty()) << n;
    }
    // The same reader and table, after all those failed reads, must still take the full text and
    // end with both lives.
    EXPECT_EQ(int(reader.read(kNormal, t)), int(O::complete));
    EXPECT_EQ(t.size(), 2u);
}

}  // namespace
}  // namespace zl
