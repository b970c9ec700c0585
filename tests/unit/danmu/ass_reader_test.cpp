/*
 * Feeds written ASS files to parseAssFile and checks the records, metadata, log lines and error
 * messages that come back. Reading takes the picture size from the script info, the font size from
 * the styles and one record from each usable Dialogue line; single bad lines are skipped and
 * counted, and an error is returned when nothing usable is left. The last test compares the
 * hand-written scanners for clock, speaker and lane with the regular-expression versions, because
 * the fast functions have to give the same answers whichever way they take.
 */
#include "danmu/ass_reader.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "danmu/ass_lines.h"
#include "danmu/danmu_source.h"
#include "tmpdir.h"

namespace zl {
namespace {

// A complete header with size 1920x1080, font size 60 and the ten-column event format, ending
// where the first Dialogue line goes. Used alone, it is a valid file without comments.
const char kHead[] =
    "[Script Info]\n; LiveID: L1\nTitle: t\nScriptType: v4.00+\nPlayResX: 1920\nPlayResY: 1080\n\n"
    "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, "
    "OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, "
    "Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
    "Style: Danmu,Microsoft YaHei,60,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,"
    "100,0,0,1,1,0,2,20,20,2,0\n\n"
    "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// gtest builds a new fixture for each test, so files of the same name in different tests do not
// meet.
struct AssFile : ::testing::Test {
    TmpDir dir;
    // Returns the full path because the parser also reads meaning from the file name, such as the
    // start time.
    std::string write(const std::string& name, const std::string& text) {
        std::string p = dir.str(name);
        spit(p, text);
        return p;
    }
};

// The file lists 5 s before 3 s, and the records must come back sorted by time, with the two at 5
// s still in file order. The semicolon line and the Comment line are passed over without being
// counted; the Dialogue line with an unreadable start is the one reported as skipped.
TEST_F(AssFile, NickLinesGiveNamesUidsLanesAndWidths) {
    std::string p =
        write("2024-05-01 20-03-07 Ann Night.nick.ass",
              std::string(kHead) +
                  "Dialogue: 0,0:00:05.00,0:00:15.00,Danmu,Bob(7),20,20,2,,"
                  "{\\an7\\move(1978,60,-300,60)}Bob(7):later\r\n"
                  "; a comment line\n"
                  "Comment: 0,0:00:01.00,0:00:11.00,Danmu,x(1),20,20,2,,{\\an7}x(1):no\n"
                  "Dialogue: 0,0:00:03.00,0:00:13.00,Danmu,Ann(42),20,20,2,,"
                  "{\\an7\\move(1978,0,-390,0)}Ann(42):hello, world\n"
                  "Dialogue: 0,0:00:05.00,0:00:15.00,Danmu,a b(9),20,20,2,,"
                  "{\\an7\\move(1978,120,-300,120)}a,b(9):same time \\{x\\}\n"
                  "Dialogue: 0,bad,0:00:15.00,Danmu,a(1),20,20,2,,{\\an7}a(1):x\n");
    logBuffer().reset();
    auto got = parseAssFile(p);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->meta.playResX, 1920);
    EXPECT_EQ(got->meta.playResY, 1080);
    EXPECT_EQ(got->meta.fontSize, 60);
    EXPECT_EQ(got->meta.startTime, nameStartNs(p));
    EXPECT_NE(got->meta.startTime, 0);
    // Speaker and content come from the text, not from the Name field: the third record is "a,b"
    // although its Name field says "a b". Nick lanes are y / 60, so 60, 0 and 120 give 1, 0 and 2.
    // Escaped braces come back bare, and the \r of the first line is gone.
    std::vector<danmuRecord> want = {
        {3, 42, "Ann", "", "hello, world", 0, textWidth("Ann(42):hello, world", 60)},
        {5, 7, "Bob", "", "later", 1, textWidth("Bob(7):later", 60)},
        {5, 9, "a,b", "", "same time {x}", 2, textWidth("a,b(9):same time {x}", 60)},
    };
    EXPECT_EQ(got->records, want);
    std::string log = logBuffer().snapshot().str;
    EXPECT_NE(
        log.find("[WARN] 2024-05-01 20-03-07 Ann Night.nick.ass 里有 1 行弹幕没能解析出来，已跳过"),
        std::string::npos);
    EXPECT_NE(
        log.find("已从 2024-05-01 20-03-07 Ann Night.nick.ass 还原出 3 条弹幕（1920x1080，字号 "
                 "60，弹幕到 5.000）"),
        std::string::npos)
        << log;
}

// The event Format line decides where the fields are, so Start, Name, Text must work as well as
// the usual ten columns. Blanks around the name are dropped, and the last pair of parentheses
// holds the uid, which leaves x(y) as a name.
TEST_F(AssFile, PlainLinesAndForeignFormats) {
    // Fields in another order, a speaker without uid, a speaker with parentheses in the name.
    std::string p = write("clip.ass",
                          "[Script Info]\nPlayResX: 640\nPlayResY: 360\n"
                          "[V4+ Styles]\nStyle: Default,Arial,40\n"
                          "[Events]\nFormat: Start, Name, Text\n"
                          "Dialogue: 0:00:01.50, Bob ,{\\move(640,90,0,90)}hi\n"
                          "Dialogue: 0:00:00.25,x(y)(7),plain text\n"
                          "Dialogue: 0:00:02.00,Z(1),{\\move(1,2,3,4)}\n");
    auto got = parseAssFile(p);
    ASSERT_TRUE(got) << got.error().message();
    // The name clip.ass holds no date, so there is no start time to give.
    EXPECT_EQ(got->meta.startTime, 0);
    EXPECT_EQ(got->meta.fontSize, 40);
    // Bob has no uid and gets 0, which still counts towards the width as "Bob(0):hi". His lane is
    // 90 / 40 - 1 = 1.25, rounded to 1. The third line has nothing after its override block and
    // yields no record.
    std::vector<danmuRecord> want = {
        {0.25, 7, "x(y)", "", "plain text", 0, textWidth("x(y)(7):plain text", 40)},
        {1.5, 0, "Bob", "", "hi", 1, textWidth("Bob(0):hi", 40)},
    };
    EXPECT_EQ(got->records, want);
}

// The Danmu style wins whether it comes before or after Default. In the last case neither the word
// nor the 0 is a usable size, so reading goes on to Default. These files have no Format lines and
// a lower-case section name, so the parser has to fall back on the standard column order and
// ignore case.
TEST_F(AssFile, StyleSizeDanmuWins) {
    std::string body = "Dialogue: 0,0:00:01.00,0:00:11.00,Danmu,a(1),20,20,2,,{\\move(1,2,3,4)}x\n";
    const char* styles[] = {
        "Style: Default,Arial,40\nStyle: Danmu,Arial,60\n",
        "Style: Danmu,Arial,60\nStyle: Default,Arial,40\n",
        "Style: Bad,Arial,zero\nStyle: Tiny,Arial,0\nStyle: Default,Arial,60\n",
    };
    for (const char* s : styles) {
        std::string p = write("s.ass", "[Script Info]\nPlayResX: 10\nPlayResY: 10\n[v4 styles]\n" +
                                           std::string(s) + "[Events]\n" + body);
        auto got = parseAssFile(p);
        ASSERT_TRUE(got) << s;
        EXPECT_EQ(got->meta.fontSize, 60) << s;
    }
}

// A negative size is treated like a missing one. In allBad, the unreadable clock and the empty
// text both count as failed lines, which makes 2. The long line holds 1,048,577 bytes, one more
// than the limit, and fails the whole file although a good line follows it.
TEST_F(AssFile, Errors) {
    std::string dialog = "Dialogue: 0,0:00:01.00,0:00:11.00,Danmu,a(1),20,20,2,,hi\n";
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"noRes", "[V4+ Styles]\nStyle: Danmu,A,60\n[Events]\n" + dialog,
         "ASS 文件里没有 PlayResX / PlayResY，可能不是弹幕文件"},
        {"negativeRes",
         "[Script Info]\nPlayResX: -1920\nPlayResY: 1080\n[V4+ Styles]\nStyle: Danmu,A,60\n",
         "ASS 文件里没有 PlayResX / PlayResY，可能不是弹幕文件"},
        {"noSize", "[Script Info]\nPlayResX: 1\nPlayResY: 1\n[Events]\n" + dialog,
         "ASS 文件里没找到字幕字号（Style: Danmu）"},
        {"empty", std::string(kHead), errNoDanmu.message()},
        {"allBad",
         std::string(kHead) + "Dialogue: 0,x,y,Danmu,a(1),20,20,2,,hi\n" +
             "Dialogue: 0,0:00:01.00,0:00:11.00,Danmu,a(1),20,20,2,,{\\move(1,2,3,4)}\n",
         "ASS 里的 2 行弹幕都没能解析出来"},
        {"longLine", std::string(kHead) + std::string((1 << 20) + 1, 'x') + "\n" + dialog,
         "文件里有一行超过 1 MiB，无法读取"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parseAssFile(write(std::string(c.name) + ".ass", c.text));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.want);
    }
    auto empty = parseAssFile(write("e.ass", kHead));
    ASSERT_FALSE(empty);
    // Compares the error value, not just its text, so callers can tell an empty file from a broken
    // one.
    EXPECT_EQ(empty.error(), errNoDanmu);
    EXPECT_FALSE(parseAssFile(dir.str("missing.ass")));
}

// Names and contents here are cut off in the middle of a UTF-8 character or start with a stray
// byte. Bytes at the seam between name, uid and content could be read differently alone than
// joined, so the width has to equal that of the whole joined text.
TEST_F(AssFile, WidthIsThatOfTheWholeNickTextAlsoForBrokenUtf8) {
    std::string text = kHead;
    const char* names[] = {"观众", "bad\xe4\xbd", "\xbd\xbd", "x"};
    const char* contents[] = {"你好", "\xe4\xbd", "ok\xf0", "{\\}"};
    // i sets both the second and the uid, so the first line starts at 0:00:01.00 with uid 100 and
    // the last at 0:00:04.00 with uid 103.
    for (int i = 0; i < 4; ++i)
        text += std::string("Dialogue: 0,0:00:0") + char('1' + i) + ".00,0:00:10.00,Danmu," +
                names[i] + "(" + std::to_string(100 + i) + "),20,20,2,,{\\move(1,60,2,60)}" +
                contents[i] + "\n";
    auto got = parseAssFile(write("w.ass", text));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->records.size(), 4u);
    for (const auto& r : got->records)
        EXPECT_EQ(r.width, textWidth(speakerText(r.name, r.uid, r.content), 60)) << r.name;
}

// The texts go through all three parsers, whichever one they were written for. They cover valid
// forms, overflow, line breaks inside names, odd blanks and unfinished tags, the places where a
// hand-written scan and an expression could part ways.
TEST(AssFastForms, AgreeWithTheExpressions) {
    const char* texts[] = {
        "0:01:02.35",
        " 25:00:01,5 ",
        "1:2:3",
        "1:2:3.",
        "1:2:3.1234",
        "1:123:4",
        "12:34",
        "99999999999999999999:00:00",
        "-1:00:00",
        "1:00:00.5x",
        "",
        "观众(123)",
        "a(b)(12)",
        "(12)",
        "x()",
        "x(12",
        "名字\n(5)",
        "名字\r(5)",
        "a(1)(2)",
        "a (  3)",
        "\\move(1960,120,-390,120)",
        "\\an7\\move( 1 , -2.5 ,3,4 )",
        "\\move(1,2,3)\\move(4,5,6,7)",
        "\\move(-,2,3,4)",
        "\\move(1,2,3,4",
        "\\move(1,\v2,3,4)",
        "\\move(1,.5.,3,4)",
        "\\move(1,1e3,3,4)",
        "\\move(1,90,3,4)",
    };
    for (std::string_view t : texts) {
        SCOPED_TRACE(std::string(t));
        auto hand = handAssClock(t), re = parseAssClock(t);
        ASSERT_EQ(hand.has_value(), re.has_value());
        if (hand) {
            // Exact equality, not EXPECT_DOUBLE_EQ: both ways must arrive at the same double,
            // since which one answers must not show in the result.
            EXPECT_EQ(*hand, *re);
        }
        EXPECT_EQ(fastAssClock(t), re);

        std::string_view hn, hu, rn, ru;
        bool h = handAssSpeaker(t, hn, hu), r = regexAssSpeaker(t, rn, ru);
        ASSERT_EQ(h, r);
        if (h) {
            // Name and uid are views into the text, and they mean something only when the match
            // succeeded.
            EXPECT_EQ(std::make_pair(hn, hu), std::make_pair(rn, ru));
        }

        for (int64_t fs : {0, 1, 60})
            for (bool nick : {false, true}) {
                // An empty answer from the scan counts as lane 0, the value assLane gives when it
                // finds no usable tag.
                EXPECT_EQ(handAssLane(t, fs, nick).value_or(0), assLane(t, fs, nick));
                EXPECT_EQ(fastAssLane(t, fs, nick), assLane(t, fs, nick));
            }
    }
    // the forms the writer's lines take are answered by hand
    EXPECT_EQ(handAssClock("0:01:02.35"), 62.35);
    std::string_view n, u;
    ASSERT_TRUE(handAssSpeaker("观众 甲(1234567)", n, u));
    EXPECT_EQ(n, "观众 甲");
    EXPECT_EQ(u, "1234567");
    // 120 / 60 is 2 for a nick line, and one less for a plain line.
    EXPECT_EQ(handAssLane("\\an7\\move(1960,120,-390,120)", 60, true), 2);
    EXPECT_EQ(handAssLane("\\move(1960,120,-390,120)", 60, false), 1);
}

}  // namespace
}  // namespace zl
