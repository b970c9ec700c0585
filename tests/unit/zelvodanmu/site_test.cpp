// Site API pieces that need no network: signature, natural order, forms, hosts,
// answer readers and body decoding.
#include <gtest/gtest.h>

#include <zlib.h>
#include "gzip_bytes.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "test_support.h"
#include "zelvodanmu/site_api.h"
#include "zelvodanmu/site_hosts.h"
#include "zelvodanmu/token.h"

using namespace zelvodanmu;

namespace {

// Serves the bytes round and round from a cursor kept inside the lambda, so each draw goes on
// where the last one stopped. The clock always gives ms. The vector must not be empty, because the
// index is taken modulo its size.
Entropy fixedEntropy(std::vector<uint8_t> bytes, int64_t ms) {
    return Entropy{[bytes, i = size_t(0)](uint8_t* p, size_t n) mutable {
                       for (size_t k = 0; k < n; ++k) p[k] = bytes[i++ % bytes.size()];
                   },
                   [ms] { return ms; }};
}

}  // namespace

// ---------------------------------------------------------------- signature

TEST(ClientSign, MatchesAnIndependentComputation) {
    // Expected value made with Debian's python3 (hmac, hashlib, base64): the texts
    // below sorted by a separate natural-order comparator, message
    //   "POST&/rest/zt/live/web/gift/list&a9=2&a10=1&did=web_9&kpf=PC_WEB&kpn=ZELVO_APP&"
    //   "liveId=item007x&subBiz=mainApp&userId=10&visitorId=10&x7y=0&x007y=1&"
    //   "zelvo.api.visitor_st=ab+c d&1311768464896054549"
    // nonce (0x12345678 << 32) | (1700000000123 // 1000 // 60), HMAC-SHA256 under
    // b64decode("c2VjcmV0LWtleS1ieXRlcw=="), then
    //   urlsafe_b64encode(pack('>Q', nonce) + mac).rstrip(b'=')
    token t;
    t.SecurityKey = "c2VjcmV0LWtleS1ieXRlcw==";
    t.entropy = fixedEntropy({0x12, 0x34, 0x56, 0x78}, 1700000000123);
    // The query is out of order and escaped on purpose: ab%2Bc+d has to become "ab+c d" before
    // signing, with %2B giving a plus and + giving a blank.
    const std::string url =
        "https://api.zelvo.example/rest/zt/live/web/gift/list?subBiz=mainApp&kpn=ZELVO_APP"
        "&kpf=PC_WEB&userId=10&did=web_9&zelvo.api.visitor_st=ab%2Bc+d";
    // Form and query pairs go into one sort, so userId from the URL lands just before visitorId
    // from the form. Byte order would put a10 before a9, and x007y before x7y.
    const Form form = {{"visitorId", "10"}, {"liveId", "item007x"}, {"a10", "1"},
                       {"a9", "2"},         {"x007y", "1"},         {"x7y", "0"}};
    auto sig = t.genClientSign(url, form);
    ASSERT_TRUE(sig.ok()) << sig.error().message();
    EXPECT_EQ(*sig, "EjRWeAGwVRVUEU9qEuHVh7HsNEywT5Li6Rg9TfcMyVqGHI5sNbcp1w");
    // 8 nonce bytes and a 32-byte MAC make 40 bytes, which base64 writes as 56 characters. Without
    // the two padding signs 54 are left.
    EXPECT_EQ(sig->size(), 54u);

    // The random part keeps only 31 bits: a high bit of 1 must not reach the nonce.
    t.entropy = fixedEntropy({0x92, 0x34, 0x56, 0x78}, 1700000000123);
    // 0x92345678 with its top bit cleared is 0x12345678, so with the same clock the signature must
    // be identical.
    EXPECT_EQ(t.genClientSign(url, form).value(), *sig);
}

TEST(ClientSign, PathIsDecodedAsAPath) {
    // '+' in a path is a plus, not a blank as in a query; %XX is decoded in both.
    token t;
    t.SecurityKey = "c2VjcmV0LWtleS1ieXRlcw==";
    // The pattern is four bytes long, the size of one draw, so every signing in the loop below
    // gets the same random part.
    t.entropy = fixedEntropy({0x12, 0x34, 0x56, 0x78}, 1700000000123);
    // The low half is the time in whole minutes: 1700000000123 ms is 1700000000 s, which is minute
    // 28333333. The shift binds tighter than the |, so the random part fills the upper 32 bits.
    const uint64_t nonce = uint64_t(0x12345678) << 32 | (1700000000123 / 1000 / 60);
    const std::string key = "secret-key-bytes";
    struct Case {
        const char* url;
        const char* path;
    };
    // The last URL has no path at all and must be signed as "/".
    for (auto c : {Case{"https://h/a+b%2Fc?x=1", "/a+b/c"}, Case{"https://h/a%20b?x=1", "/a b"},
                   Case{"https://h?x=1", "/"}}) {
        // The form value holds a plus that must reach the signature unchanged: form values are
        // taken as they are, while URL parts are decoded first.
        auto sig = t.genClientSign(c.url, {{"f", "1+1"}});
        ASSERT_TRUE(sig.ok()) << c.url;
        // The expected value comes from the library's own signer, so this pins only how path and
        // pairs are extracted. The fixed string in the test above is what pins the signature
        // itself.
        EXPECT_EQ(*sig, signClientRequest(c.path, {"x=1", "f=1+1"}, nonce, key)) << c.url;
    }
}

TEST(ClientSign, BadSecurityKeyFails) {
    token t;
    t.SecurityKey = "%%%";
    // The key is decoded from base64 first, and a failure there comes back as an error with the
    // position of the bad byte instead of a signature made with a wrong key.
    auto sig = t.genClientSign("https://h/p", {});
    ASSERT_FALSE(sig.ok());
    EXPECT_EQ(sig.error().message(), "genClientSign() error: illegal base64 data at input byte 0");
}

// Texts are split into digit and non-digit runs and compared run by run. For a9 and a10 the "a"
// runs tie and 9 < 10 decides, where plain bytes would put '1' before '9'. Several pairs appear in
// both directions because a sort needs a strict order: two equal texts must give false both ways.
TEST(NaturalOrder, DigitRunsCompareByValue) {
    const struct {
        const char* a;
        const char* b;
        bool less;  // a sorts before b
    } cases[] = {
        {"a9", "a10", true},
        {"a10", "a9", false},
        {"x007y=1", "x7y=0", false},  // 007 equals 7; the last runs decide
        {"x7y=0", "x007y=1", true},
        {"a007", "a7", false},
        {"a7", "a007", false},  // equal in every run: neither first
        {"abc", "abd", true},
        {"a", "a1", true},  // fewer runs first
        {"1", "a", true},
        {"b", "1", false},  // digit and letter runs: bytes
        {"v=99999999999999999999", "v=100000000000000000000", true},  // beyond 64 bits
        {"", "a", true},
        {"", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(naturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

// ---------------------------------------------------------------- forms, query, hosts

TEST(Forms, EncodeKeepsOrderAndEscapes) {
    // Form is an ordered list of pairs, and the order shows in the encoded text. The é is two
    // UTF-8 bytes, so it becomes two escapes, while ~, - and _ stay as they are.
    Form f = {{"sid", "zelvo.api.visitor"}, {"b", "a b&c=d/é~"}};
    // An existing key gets its new value in place, so sid stays first; the absent key on the next
    // line is appended at the end.
    formSet(f, "sid", "x");
    formSet(f, "__clientSign", "sig-_");
    EXPECT_EQ(encodeForm(f), "sid=x&b=a+b%26c%3Dd%2F%C3%A9~&__clientSign=sig-_");
    // Hex digits may be lower case. Malformed escapes such as %zz, or a %4 cut off by the end of
    // the text, are kept literally instead of failing.
    EXPECT_EQ(decodeQueryComponent("a+b%26c%3d%zz%4"), "a b&c=%zz%4");
    EXPECT_EQ(decodePath("/a+b%26c%3d%zz%4"), "/a+b&c=%zz%4");
    // The values go in exactly as given, without percent-encoding: the plus, the slash and the
    // equals signs all come out unchanged.
    EXPECT_EQ(liveAPIQuery(5, "web_1+2", "zelvo.api.visitor_st", "ST/=="),
              "subBiz=mainApp&kpn=ZELVO_APP&kpf=PC_WEB&userId=5&did=web_1+2&"
              "zelvo.api.visitor_st=ST/==");
}

TEST(SiteHosts, Validation) {
    struct Case {
        const char* host;
        bool ok;
    };
    // A host is put straight into a URL, so a scheme, slash, @, ? or blank could change which part
    // names the server, and a line break could end a header early. A port, when there is one, must
    // lie in 1 to 65535; an IPv6 address needs both brackets.
    const Case cases[] = {
        {"live.zelvo.example", true},
        {"127.0.0.1:8443", true},
        {"[::1]:443", true},
        {"[::1]", true},
        {"localhost", true},
        {"", false},
        {"a.example:0", false},
        {"a.example:65536", false},
        {"a.example:", false},
        {"a/b", false},
        {"user@host", false},
        {"a b", false},
        {"host?x=1", false},
        {"https://x", false},
        {"[::1", false},
        {"-bad", false},
        {"x\r\nInjected: 1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(validHostPort(c.host), c.ok) << c.host;
}

TEST(SiteHosts, EnvironmentOrDefault) {
    // An unset, an empty and an invalid value all lead to the default. A bad setting is not
    // reported and is never used in part: evil.example/path does not become evil.example.
    const struct {
        const char* value;
        const char* want;
    } cases[] = {
        {nullptr, "live.zelvo.example"},
        {"", "live.zelvo.example"},
        {"127.0.0.1:8443", "127.0.0.1:8443"},
        {"localhost", "localhost"},
        {"[::1]:9000", "[::1]:9000"},
        {"evil.example/path", "live.zelvo.example"},
        {"user@evil.example", "live.zelvo.example"},
        {"host:0", "live.zelvo.example"},
        {"host:99999", "live.zelvo.example"},
        {"a%20b", "live.zelvo.example"},
    };
    for (const auto& c : cases) {
        // A null value stands for an unset variable, since setenv needs a real string.
        if (c.value)
            setenv("ZELVO_LIVE_HOST", c.value, 1);
        else
            unsetenv("ZELVO_LIVE_HOST");
        // The variable changes on every pass and the answer must follow it, so siteHost cannot
        // keep the value of its first call. The conditional keeps a null pointer out of the
        // failure message.
        EXPECT_EQ(siteHost(SiteHost::live), c.want) << (c.value ? c.value : "(unset)");
    }
    // Clears the last bad value, so that this check and later tests in the process start from the
    // default.
    unsetenv("ZELVO_LIVE_HOST");
    EXPECT_EQ(liveRootURL(), "https://live.zelvo.example/");
    unsetenv("ZELVO_DANMAKU_HOST");
    EXPECT_EQ(siteHost(SiteHost::danmaku), "danmaku.zelvo.example");
}

TEST(RandomNum, NumberThenSevenHexDigits) {
    // Draws are 4 bytes big-endian: the number draw reads 0x00003039 (12345), then
    // the hex draws alternate 0x0000000A ('A') and 0x00003039 (12345 % 16 = 9).
    auto e = fixedEntropy({0x00, 0x00, 0x30, 0x39, 0, 0, 0, 0x0A}, 0);
    // The byte pattern is eight long and each draw takes four, so the draws swap between its two
    // halves: the first gives 12345, then the seven digits run A, 9, A, 9, A, 9, A.
    EXPECT_EQ(genRandomNum(e), "12345A9A9A9A");
    // Without an argument the source is not fixed, so only the shape can be checked: one to nine
    // decimal digits, then seven upper-case hex digits.
    std::string r = genRandomNum();
    // This must stop the test before the split below: with fewer than seven characters, size() - 7
    // would wrap around to a huge number.
    ASSERT_GE(r.size(), 8u);
    ASSERT_LE(r.size(), 16u);
    std::string num = r.substr(0, r.size() - 7), hex = r.substr(r.size() - 7);
    EXPECT_TRUE(std::all_of(num.begin(), num.end(), ::isdigit)) << r;
    EXPECT_TRUE(num == "0" || num[0] != '0') << r;
    EXPECT_TRUE(hex.find_first_not_of("0123456789ABCDEF") == std::string::npos) << r;
}

// ---------------------------------------------------------------- answers

TEST(TokenAnswer, VisitorAndLoginKeys) {
    // One answer carries both pairs of keys, so a reader that picks the wrong pair for its flag is
    // caught.
    const std::string visitor =
        R"({"result":0,"userId":1001,"zelvoSecurity":"c2Vj","zelvo.api.visitor_st":"st-v",)"
        R"("ssecurity":"x","zelvo.midground.api_st":"y"})";
    auto v = readZelvoToken(visitor, false);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->userID, 1001);
    EXPECT_EQ(v->securityKey, "c2Vj");
    EXPECT_EQ(v->serviceToken, "st-v");
    auto l = readZelvoToken(visitor, true);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l->securityKey, "x");
    EXPECT_EQ(l->serviceToken, "y");
    // Only result is required. Missing fields read as 0 or empty text, so a caller cannot take an
    // ok answer as proof that a token is present.
    auto empty = readZelvoToken(R"({"result":0})", false);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->userID, 0);
    EXPECT_EQ(empty->serviceToken, "");

    // Success needs the integer 0 in an object: a missing result, another number, the text "0",
    // the fraction 0.0 and a top-level array are all refused, with the body quoted in the error.
    for (std::string bad : {R"({"userId":1})", R"({"result":1})", R"({"result":"0"})",
                            R"({"result":0.0})", R"([0])"}) {
        auto r = readZelvoToken(bad, false);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message(), "获取Zelvo token失败，响应为 " + bad);
    }
    EXPECT_FALSE(readZelvoToken("<html>", false).ok());
}

TEST(StartPlayAnswer, ReadsLiveTicketsAndStreams) {
    // Here result 1 means success, unlike the token answer, where it is 0. videoPlayRes is JSON
    // held as text inside the JSON, so it takes a second parse.
    const std::string body = R"({"result":1,"data":{"liveId":"L-1","enterRoomAttach":"att",)"
                             R"("availableTickets":["t1","t2"],"caption":"晚间直播",)"
                             R"("liveStartTime":1700000000000,"panoramic":true,)"
                             R"("videoPlayRes":"{\"streamName\":\"sn\",\"liveAdaptiveManifest\":)"
                             R"([{\"adaptationSet\":{\"representation\":[)"
                             R"({\"url\":\"https://cdn/low.flv\",\"bitrate\":800,)"
                             R"(\"qualityType\":\"STANDARD\",\"name\":\"标清\"},)"
                             R"({\"url\":\"https://cdn/high.flv\",\"bitrate\":4000,)"
                             R"(\"qualityType\":\"HIGH\",\"name\":\"超清\"},7]}}]}"}})";
    auto a = readStartPlay(body);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->liveID, "L-1");
    EXPECT_EQ(a->enterRoomAttach, "att");
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces.
    EXPECT_EQ(a->tickets, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(a->info.LiveID, "L-1");
    EXPECT_EQ(a->info.Title, "晚间直播");
    EXPECT_EQ(a->info.LiveStartTime, 1700000000000);
    EXPECT_TRUE(a->info.Panoramic);
    // The two readers fill one StreamInfo in turn: the first sets ID, title, time and panoramic
    // flag, the second adds stream name and list. The second returns an optional error, so no
    // value means success.
    StreamInfo info = a->info;
    ASSERT_FALSE(readVideoPlayRes(a->videoPlayRes, info).has_value());
    EXPECT_EQ(info.StreamName, "sn");
    ASSERT_EQ(info.StreamList.size(), 3u);  // a non-object element gives an empty entry
    EXPECT_EQ(info.StreamList[0], (StreamURL{"https://cdn/low.flv", 800, "STANDARD", "标清"}));
    EXPECT_EQ(info.StreamList[1], (StreamURL{"https://cdn/high.flv", 4000, "HIGH", "超清"}));
    // The empty entry keeps its place at the end, which shows that the list follows the answer's
    // order and is not sorted by bitrate.
    EXPECT_EQ(info.StreamList[2], StreamURL{});
}

TEST(StartPlayAnswer, OddShapes) {
    // Values of the wrong type are not converted: text in place of a list, a boolean or a number
    // reads as empty, false or 0, and the answer as a whole still succeeds.
    auto a = readStartPlay(
        R"({"result":1,"data":{"availableTickets":"t1","panoramic":"true","liveStartTime":"5"}})");
    ASSERT_TRUE(a.ok());
    EXPECT_TRUE(a->tickets.empty());
    EXPECT_FALSE(a->info.Panoramic);
    EXPECT_EQ(a->info.LiveStartTime, 0);
    EXPECT_EQ(a->videoPlayRes, "");

    StreamInfo info;
    EXPECT_TRUE(readVideoPlayRes("", info).has_value());         // empty text fails
    EXPECT_TRUE(readVideoPlayRes("{broken", info).has_value());  // malformed fails
    ASSERT_FALSE(readVideoPlayRes(R"({"streamName":"x"})", info).has_value());
    EXPECT_TRUE(info.StreamList.empty());  // no representation array: empty list, no error
    // An object where the representation array belongs counts as no streams, just like a missing
    // manifest.
    ASSERT_FALSE(readVideoPlayRes(
                     R"({"liveAdaptiveManifest":[{"adaptationSet":{"representation":{}}}]})", info)
                     .has_value());
    EXPECT_TRUE(info.StreamList.empty());
    // The brackets balance, so only the depth is unusual. The reader must come back with an error
    // and not exhaust the stack by recursing once per level.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_TRUE(readVideoPlayRes(deep, info).has_value());

    for (std::string bad : {R"({"result":0,"data":{}})", R"({"data":{}})"}) {
        auto r = readStartPlay(bad);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "获取直播详细信息失败，响应为 " + bad);
    }
}

TEST(RepairJSONStrings, Table) {
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        const char* what;
        std::string in;
        std::optional<std::string> out;  // empty: unchanged
    } cases[] = {
        {"valid text unchanged", R"({"a":"中\u4e2d\ud83d\ude00\n","b":[1,true]})", {}},
        {"invalid byte",
         "[\"a\xFF"
         "b\"]",
         "[\"a" + fffd + "b\"]"},
        {"stray continuations, one each", "[\"\x80\x80\"]", "[\"" + fffd + fffd + "\"]"},
        {"cut character is one U+FFFD", "[\"\xE4\xB8\"]", "[\"" + fffd + "\"]"},
        {"cut four-byte character", "[\"\xF0\x9F\x98x\"]", "[\"" + fffd + "x\"]"},
        {"overlong", "[\"\xC0\xAF\"]", "[\"" + fffd + fffd + "\"]"},
        {"encoded surrogate", "[\"\xED\xA0\x80\"]", "[\"" + fffd + fffd + fffd + "\"]"},
        {"above U+10FFFF", "[\"\xF4\x90\x80\x80\"]", "[\"" + fffd + fffd + fffd + fffd + "\"]"},
        {"invalid in a key", "{\"k\xFF\":1}", "{\"k" + fffd + "\":1}"},
        {"lone high surrogate", R"(["\ud800x"])", R"(["\uFFFDx"])"},
        {"high then a non-low escape", R"(["\ud800\u0041"])", R"(["\uFFFD\u0041"])"},
        {"two highs then a low", R"(["\ud800\ud800\udc00"])", R"(["\uFFFD\ud800\udc00"])"},
        {"lone low surrogate", R"(["\udc00"])", R"(["\uFFFD"])"},
        {"unknown escape", R"(["\x41"])", R"(["\uFFFDx41"])"},
        {"short \\u", R"(["\u12"])", R"(["\uFFFDu12"])"},
        {"escaped backslash is not an escape start", R"(["\\ud800"])", {}},
        {"raw control bytes", std::string("[\"a\tb\x01\0\"]", 9), R"(["a\u0009b\u0001\u0000"])"},
        {"outside strings left for the parser", "[1,\xFF,\t2]", {}},
        {"cut short after a backslash", "[\"a\\", {}},
    };
    // An empty optional says that the input stands as it is. That covers text outside strings and
    // an unfinished string too, so it does not promise that the JSON will parse.
    for (const auto& c : cases) EXPECT_EQ(repairJSONStrings(c.in), c.out) << c.what;
}

TEST(Answers, BadTextIsRepairedNotRefused) {
    // One bad byte or escape in a kept text reads as U+FFFD; elsewhere it costs nothing.
    const std::string fffd = "\xEF\xBF\xBD";
    // The caption ends in a three-byte character that lacks its last byte, and the cover has both
    // a bad byte and an unknown escape. The lone surrogate has a single backslash in the JSON, so
    // it is repaired while the outer text is read, before the inner text is parsed.
    auto a = readStartPlay(
        "{\"result\":1,\"data\":{\"liveId\":\"L\",\"caption\":\"晚\xE9\x97\","
        "\"cover\":\"\xFF\\q\",\"videoPlayRes\":\"{\\\"streamName\\\":"
        "\\\"s\\ud800\\\"}\"}}");
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->info.Title, "晚" + fffd);
    StreamInfo info;
    ASSERT_FALSE(readVideoPlayRes(a->videoPlayRes, info).has_value());
    EXPECT_EQ(info.StreamName, "s" + fffd);
    auto t =
        readZelvoToken("{\"result\":0,\"userId\":5,\"zelvo.api.visitor_st\":\"st\x80\"}", false);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->serviceToken, "st" + fffd);
    // A lead byte directly before the closing quote must not swallow the quote, or the rest of the
    // answer would be misread.
    auto g = readGiftList(
        "{\"result\":1,\"data\":{\"giftList\":[{\"giftId\":1,"
        "\"giftName\":\"\xC3\"}]}}");
    ASSERT_TRUE(g.ok()) << g.error().message();
    EXPECT_EQ(g->at(1).GiftName, fffd);
}

TEST(Answers, QuotedAnswersAreCut) {
    // result 1 makes the token reader refuse the answer, and only a refused answer is quoted. The
    // padding character takes three bytes, so a cut at a fixed byte count can fall inside it.
    std::string body = R"({"result":1,"pad":")";
    while (body.size() < kMaxQuotedBody + 100) body += "直";
    body += "\"}";
    auto r = readZelvoToken(body, false);
    ASSERT_FALSE(r.ok());
    const std::string prefix = "获取Zelvo token失败，响应为 ";
    const std::string& msg = r.error().message();
    ASSERT_EQ(msg.rfind(prefix, 0), 0u);
    EXPECT_EQ(msg.substr(prefix.size()), quoteBody(body));
    // The 3 is for the dots, which are added on top of the limit and not counted within it.
    EXPECT_LE(msg.size(), prefix.size() + kMaxQuotedBody + 3);
    EXPECT_EQ(msg.substr(msg.size() - 3), "...");
    EXPECT_EQ(quoteBody("short"), "short");
    // Take away the dots and the ASCII start, and a multiple of three bytes must remain. A
    // remainder of 1 or 2 would mean a split character.
    EXPECT_EQ((quoteBody(body).size() - 3 - std::string(R"({"result":1,"pad":")").size()) % 3,
              0u);  // whole characters only
}

TEST(GiftList, ReadsEveryKnownKeyAndLogsTheRest) {
    const std::string body =
        R"({"result":1,"data":{"giftList":[)"
        R"({"giftId":7,"giftName":"香蕉","arLiveName":"ar","payWalletType":2,"giftPrice":10,)"
        R"("webpPicList":[{"url":"w0"},{"url":"w1"}],"pngPicList":[{"url":"p0"}],)"
        R"("smallPngPicList":[{"url":"s0"}],"allowBatchSendSizeList":[1,10,"x"],)"
        R"("canCombo":true,"canDraw":"true","magicFaceId":3,"vupArId":4,"description":"d",)"
        R"("redpackPrice":5,"cornerMarkerText":"c","newKey":{"a":[1,"é"]}},)"
        R"({"giftId":8,"giftName":"old"},{"giftId":8,"giftName":"new"},"stray"]}})";
    // The capture must be in place before the call, since it sees only lines logged while it is
    // alive. Its destructor puts the former sink back.
    LogCapture log;
    auto gifts = readGiftList(body);
    ASSERT_TRUE(gifts.ok()) << gifts.error().message();
    // Four elements give three entries: the two with ID 8 share one key, and the stray text is
    // filed under ID 0.
    ASSERT_EQ(gifts->size(), 3u);
    GiftDetail want;
    want.GiftID = 7;
    want.GiftName = "香蕉";
    want.ARLiveName = "ar";
    want.PayWalletType = 2;
    want.Price = 10;
    // Each picture list is reduced to the url of its first element, so w1 is dropped.
    want.WebpPic = "w0";
    want.PngPic = "p0";
    want.SmallPngPic = "s0";
    // The text "x" in the list becomes 0 and is not skipped, so the positions of the others hold.
    want.AllowBatchSendSizeList = {1, 10, 0};
    want.CanCombo = true;
    want.CanDraw = false;
    want.MagicFaceID = 3;
    want.VupArID = 4;
    want.Description = "d";
    want.RedpackPrice = 5;
    want.CornerMarkerText = "c";
    EXPECT_EQ(gifts->at(7), want);
    EXPECT_EQ(gifts->at(8).GiftName, "new");  // the later element wins
    EXPECT_EQ(gifts->at(0), GiftDetail{});    // the non-object element
    // Comparing the whole list also proves that no known key is logged. The unknown value is
    // written as compact JSON with its é unescaped.
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "礼物列表里出现未处理的key和value：newKey {\"a\":[1,\"é\"]}"});

    // A giftList of the wrong type gives an empty map without an error; only a bad result is
    // refused.
    auto none = readGiftList(R"({"result":1,"data":{"giftList":{}}})");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    auto refused = readGiftList(R"({"result":0})");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), R"(获取直播间的礼物列表失败，响应为 {"result":0})");
}

// ---------------------------------------------------------------- bodies

TEST(Body, GzipOnlyWhenLabelledAndValid) {
    const std::string text = R"({"result":1})";
    // Unpacking needs the exact value "gzip", and joined members are unpacked one after another.
    // If it fails, the body is returned as received: the first ten bytes are just a gzip header,
    // with no complete data behind it.
    const struct {
        const char* name;
        std::string encoding;
        std::string body;
        std::string want;
    } cases[] = {
        {"gzip", "gzip", gzipBytes(text), text},
        {"two members", "gzip", gzipBytes("ab") + gzipBytes("cd"), "abcd"},
        {"not gzip", "gzip", text, text},
        {"truncated", "gzip", gzipBytes(text).substr(0, 10), gzipBytes(text).substr(0, 10)},
        {"unlabelled", "", gzipBytes(text), gzipBytes(text)},
        {"other label", "GZIP", gzipBytes(text), gzipBytes(text)},
    };
    for (const auto& c : cases) {
        httpc::Response r;
        if (!c.encoding.empty()) r.headers.emplace_back("Content-Encoding", c.encoding);
        r.body = c.body;
        auto body = getBody(r);
        ASSERT_TRUE(body.ok()) << c.name << ": " << body.error().message();
        EXPECT_EQ(*body, c.want) << c.name;
    }
}

TEST(Body, InflationIsBounded) {
    // 65 MiB of zeros shrink to about 64 KiB; past the bound the answer fails rather than
    // being read as its compressed bytes.
    const std::string bomb = gzipBytes(std::string(65u << 20, '\0'));
    // The packed size is far below the limit, so the failure can only come from counting the
    // unpacked bytes.
    ASSERT_LT(bomb.size(), 1u << 20);
    httpc::Response r;
    // The header name is in lower case here and still matches, unlike the value, whose case
    // counts.
    r.headers.emplace_back("content-encoding", "gzip");
    r.body = bomb;
    auto body = getBody(r);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().message(),
              httpc::bodyTooLarge(httpc::kDefaultMaxBody) + " after unpacking");

    // One figure for both counts: the raw body is held to the same limit.
    httpc::Response plain;
    // The limit is inclusive: 11 bytes pass with a limit of 11 and fail with 10. The message then
    // lacks "after unpacking", which tells the two counts apart.
    plain.body = std::string(11, 'x');
    EXPECT_EQ(getBody(plain, 11).value(), plain.body);
    EXPECT_EQ(getBody(plain, 10).error().message(), httpc::bodyTooLarge(10));
}

TEST(Request, EmptyURLIsRefusedBeforeAnyExchange) {
    httpClient hc;
    auto r = request(hc);
    ASSERT_FALSE(r.ok());
    // Each layer puts its own name in front, so the text shows the path of the error from
    // doRequest out through request.
    EXPECT_EQ(r.error().message(), "request() error: doRequest() error: 请求的 url 不能为空");
}

TEST(LiveToken, WithoutStreamerMakesNoRequest) {
    token t;
    setenv("ZELVO_API_HOST", "127.0.0.1:1", 1);  // any request would fail loudly
    auto info = t.getLiveToken();
    // Unset before the assertions, because a failed ASSERT leaves the test at once and would let
    // the variable leak into later tests.
    unsetenv("ZELVO_API_HOST");
    ASSERT_TRUE(info.ok()) << info.error().message();
    // With no streamer set, success with an all-default StreamInfo is the expected answer, so
    // callers cannot tell from ok() alone that a live was found.
    EXPECT_EQ(*info, StreamInfo{});
}
