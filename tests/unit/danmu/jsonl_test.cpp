/*
 * Pins the JSON Lines form of danmu data at three levels: the exact text of one encoded line, the
 * decoding rules for hand-written lines, and whole files on disk. Encoding is compared with
 * literal text because key order and number form matter, while decoding is checked by a round trip
 * and by inputs that must be refused. The file tests write through writeJsonlFile or place raw
 * bytes in a temporary directory, then read back with scanJsonlSummary or readJsonlFile. A file
 * holds one metadata line first, then one record per line.
 */
#include "danmu/jsonl.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tmpdir.h"

namespace zl {
namespace {

TEST(JsonlEncode, KeyOrderEscapesAndNumbers) {
    EXPECT_EQ(encodeDanmuMeta({1920, 1080, 60, 1714564987000000000}),
              R"({"playResX":1920,"playResY":1080,"fontSize":60,"startTime":1714564987000000000})");
    // Times switch to exponent form at the extremes: 0.000001 stays plain, 0.0000001 becomes 1e-7.
    // U+2028 is escaped and the invalid byte 0xff turns into U+FFFD, while other non-ASCII text
    // passes through.
    struct Case {
        double t;
        std::string content;
        std::string want;
    } cases[] = {
        {3, "hello", R"("t":3,)"},
        {3.25, "hello", R"("t":3.25,)"},
        {0.0000001, "x", R"("t":1e-7,)"},
        {0.000001, "x", R"("t":0.000001,)"},
        {1e21, "x", R"("t":1e+21,)"},
        {1, "<a>&\"\\\n\t\x01", R"("content":"\u003ca\u003e\u0026\"\\\n\t\u0001")"},
        {1, "\xe2\x80\xa8|\xff|弹", R"("content":"\u2028|\ufffd|弹")"},
    };
    for (const auto& c : cases) {
        danmuRecord r{c.t, 42, "Ann", "", c.content, 0, 390};
        std::string line;
        ASSERT_TRUE(appendDanmuRecord(line, r));
        EXPECT_NE(line.find(c.want), std::string::npos) << line;
    }
    danmuRecord r{3, 42, "Ann", "", "hello", 0, 390};
    std::string line;
    ASSERT_TRUE(appendDanmuRecord(line, r));
    EXPECT_EQ(
        line,
        R"({"t":3,"uid":42,"name":"Ann","avatar":"","content":"hello","lane":0,"width":390})");
    line = "keep";
    // JSON has no NaN, so the record is refused and the buffer must keep exactly what it held
    // before the call.
    EXPECT_FALSE(appendDanmuRecord(line, danmuRecord{NAN, 1, "", "", "x", 0, 0}));
    EXPECT_EQ(line, "keep");
}

TEST(JsonlDecode, RoundTripAndTypeRules) {
    // The newline in the content has to travel as an escape, or one record would span two lines.
    danmuRecord r{12.5, 7, "a,b", "http://x/a.png", "多行\n<内容>", 3, 120};
    std::string line;
    ASSERT_TRUE(appendDanmuRecord(line, r));
    auto back = decodeDanmuRecord(line);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, r);

    // Keys ignore case, unknown keys and nulls are fine, ints read as times.
    auto m = decodeDanmuMeta(R"({"PLAYRESX":10,"playResY":null,"extra":[1],"fontsize":5})");
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (danmuMeta{10, 0, 5, 0}));
    auto t = decodeDanmuRecord(R"({"t":4,"content":"x"})");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->t, 4);

    for (const char* bad : {R"({"playResX":1920.0})", R"({"playResX":"1920"})", "[1,2]", "{",
                            R"({"playResX":1} x)", R"({"playResX":18446744073709551615})", ""}) {
        EXPECT_FALSE(decodeDanmuMeta(bad)) << bad;
    }
    EXPECT_FALSE(decodeDanmuRecord(R"({"content":5})"));
}

TEST(JsonlDecode, LoneSurrogatesReadAsReplacementAndNulsStay) {
    struct tc {
        const char* line;
        std::string content;
    } cases[] = {
        {R"({"content":"a\ud800b"})", "a\ufffdb"},
        {R"({"content":"a\udc00"})", "a\ufffd"},
        {R"({"content":"\ud800\ud800\udc00"})", "\ufffd\U00010000"},
        {R"({"content":"\ud83d\ude00 ok"})", "\U0001F600 ok"},
        {R"({"content":"\\ud800"})", "\\ud800"},  // an escaped backslash, then text
        {R"({"content":"a\u0000b"})", std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        auto r = decodeDanmuRecord(c.line);
        ASSERT_TRUE(r) << c.line << ": " << r.error().message();
        EXPECT_EQ(r->content, c.content) << c.line;
    }
    EXPECT_FALSE(decodeDanmuRecord(R"({"content":"\ud800)"));  // still broken JSON
}

TEST(JsonlFiles, WriteThenSummaryAndRead) {
    TmpDir dir;
    std::string p = dir.str("a.jsonl");
    danmuMeta meta{1280, 720, 40, 5};
    // Times run 5, 2, NaN, 9, so file order and numeric order differ. The NaN record cannot be
    // encoded and is left out without failing the write.
    std::vector<danmuRecord> recs = {
        {5, 1, "a", "", "one", 0, 10},
        {2, 2, "b", "http://x/b.png", "two", 1, 10},
        {NAN, 3, "c", "", "skipped when written", 0, 0},
        {9, 3, "c", "", "three", 2, 10},
    };
    ASSERT_FALSE(writeJsonlFile(p, meta, recs));
    std::string text = slurp(p);
    // One metadata line and three records: the skipped one leaves no blank line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);

    auto sum = scanJsonlSummary(p);
    ASSERT_TRUE(sum) << sum.error().message();
    EXPECT_EQ(sum->meta, meta);
    EXPECT_EQ(sum->count, 3);
    EXPECT_EQ(sum->first, 5);  // file order, not the minimum
    EXPECT_EQ(sum->last, 9);
    EXPECT_TRUE(sum->hasAvatar);

    auto all = readJsonlFile(p);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->records.size(), 3u);
    EXPECT_EQ(all->records[1], recs[1]);

    EXPECT_TRUE(writeJsonlFile(dir.str("missing/x.jsonl"), meta, recs));
}

TEST(JsonlFiles, SummaryCountsOnlyUsableLines) {
    TmpDir dir;
    std::string p = dir.str("a.jsonl");
    // Only the records at 2 and 3 count. Empty content, broken JSON, a wrongly typed time and
    // blank lines are passed over, even ahead of the metadata.
    spit(p,
         "\n{\"playResX\":1,\"playResY\":2,\"fontSize\":3,\"startTime\":0}\n"
         "{\"t\":1,\"content\":\"\"}\n"
         "not json\n"
         "{\"t\":\"late\",\"content\":\"bad type\"}\n"
         "\n"
         "{\"t\":2,\"content\":\"ok\"}\r\n"
         "{\"t\":3,\"content\":\"last, no line end\"}");
    auto sum = scanJsonlSummary(p);
    ASSERT_TRUE(sum) << sum.error().message();
    EXPECT_EQ(sum->count, 2);
    EXPECT_EQ(sum->first, 2);
    EXPECT_EQ(sum->last, 3);
    EXPECT_FALSE(sum->hasAvatar);
}

TEST(JsonlFiles, SummaryErrors) {
    TmpDir dir;
    struct Case {
        const char* name;
        std::string text;
        std::string wantPrefix;
    } cases[] = {
        {"empty", "", "jsonl 文件格式不对，首行必须包含 playResX、playResY、fontSize"},
        {"zeroY",
         "{\"playResX\":1920,\"playResY\":0,\"fontSize\":60}\n{\"t\":1,\"content\":\"x\"}\n",
         "jsonl 文件格式不对，首行必须包含 playResX、playResY、fontSize"},
        {"notMeta", "{\"t\":1,\"content\":\"x\"\n", "jsonl 的首行不是元数据，文件可能已损坏："},
        {"longLine", std::string(2 << 20, 'x'), "文件里有一行超过 1 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = dir.str(c.name);
        spit(p, c.text);
        auto sum = scanJsonlSummary(p);
        ASSERT_FALSE(sum);
        // rfind from position 0 can match only at the start, making this a prefix check that
        // leaves any detail after it free.
        EXPECT_EQ(sum.error().message().rfind(c.wantPrefix, 0), 0u) << sum.error().message();
    }
    auto missing = scanJsonlSummary(dir.str("nope.jsonl"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message().rfind("open ", 0), 0u);
}

TEST(JsonlFiles, HeaderWithoutCommentsIsNoError) {
    TmpDir dir;
    std::string p = dir.str("a.jsonl");
    ASSERT_FALSE(writeJsonlFile(p, {1920, 1080, 60, 0}, {}));
    auto sum = scanJsonlSummary(p);
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->count, 0);
}

}  // namespace
}  // namespace zl
