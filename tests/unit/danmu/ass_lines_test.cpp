/*
 * Pins down the small text functions for ASS subtitle lines: clocks, lanes, fields, override
 * blocks, widths, escaping and decimal numbers. Most tests are tables of input and expected
 * result, with malformed input next to valid input, because a parser has to answer with an empty
 * result or a default instead of a wrong value. Escaping is also checked together with its
 * inverse, and the substring search against std::string::find.
 */
#include "danmu/ass_lines.h"

#include <gtest/gtest.h>

#include <limits>

namespace zl {
namespace {

// Hours, minutes and seconds are all required, and one digit each is enough: 0:1:2.345 is 60 +
// 2.345 = 62.345 s. A dot or comma may start the fraction, which then needs one to three digits.
// Blanks around the clock are allowed, while a sign or an hour count too large for the integer
// gives an empty result.
TEST(ParseAssClock, Table) {
    struct Case {
        const char* text;
        std::optional<double> want;
    } cases[] = {
        {"0:00:01.5", 1.5},
        {"0:00:01,05", 1.05},
        {"1:02:03", 3723},
        {"0:1:2.345", 62.345},
        {" 27:00:00.00 ", 97200},  // elapsed hours past a day
        {"00:00:01.1234", std::nullopt},
        {"1:02", std::nullopt},
        {"1:02:03.", std::nullopt},
        {"-1:00:00", std::nullopt},
        {"99999999999999999999:00:00", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parseAssClock(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.want);
        }
    }
}

TEST(AssLane, Table) {
    struct Case {
        const char* override;
        int64_t fontSize;
        bool nick;
        int64_t want;
    } cases[] = {
        {"\\move(2070,60,-150,60)", 60, false, 0},
        {"\\an7\\move(1978,60,-390,60)", 60, true, 1},
        {"\\an7\\move(1978, 90 ,-390,90)", 60, true, 2},
        {"\\move(2070,90,-150,90)", 60, false, 1},
        {"\\move(0,9000,0,9000)", 60, true, 99},
        {"\\move(0,-600,0,0)", 60, true, 0},
        {"\\move(0,1.2.3,0,0)", 60, true, 0},                // unreadable start y
        {"\\fs9\\move(a)\\move(0,120,1,120)", 60, true, 2},  // the first complete tag counts
        {"\\move(0,60,0,60)", 0, true, 0},
        {"\\pos(10,600)", 60, true, 0},
        {"", 60, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.override);
        EXPECT_EQ(assLane(c.override, c.fontSize, c.nick), c.want);
    }
}

TEST(AssFields, SplitsAfterKeyAndKeepsTextCommas) {
    // The limit of 10 stops splitting at the last field, so commas in the text survive. Just the
    // first colon ends the key; those inside the clocks stay.
    auto f = assFields("Dialogue: 0,0:00:01.00,0:00:11.00,Danmu,a b(1),20,20,2,,x,y,z", 10);
    ASSERT_EQ(f.size(), 10u);
    EXPECT_EQ(f[4], "a b(1)");
    EXPECT_EQ(f[9], "x,y,z");
    // A limit of 0 splits at each comma. Blanks are dropped after the key but kept in later
    // fields, so assFieldIndex has to ignore them, and letter case, to find " Fontsize".
    auto all = assFields("Format:\tName, Fontsize", 0);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], "Name");
    EXPECT_EQ(all[1], " Fontsize");
    EXPECT_EQ(assFields("no colon,here", 0).size(), 2u);
    EXPECT_EQ(assFieldIndex(all, "fontsize"), 1);
    EXPECT_EQ(assFieldIndex(all, "Text"), -1);
}

TEST(IsAssKey, Table) {
    EXPECT_TRUE(isAssKey(" dialogue : 0,1", "Dialogue"));
    EXPECT_FALSE(isAssKey("Dialogue 0,1", "Dialogue"));
    EXPECT_FALSE(isAssKey("Comment: 0,1", "Dialogue"));
}

TEST(SplitAssOverride, Table) {
    EXPECT_EQ(splitAssOverride("{\\move(1,2,3,4)}hi{x}"),
              std::make_pair(std::string_view("\\move(1,2,3,4)"), std::string_view("hi{x}")));
    // A block without its closing brace, or one that does not open the line, is ordinary text.
    EXPECT_EQ(splitAssOverride("{open"),
              std::make_pair(std::string_view(), std::string_view("{open")));
    EXPECT_EQ(splitAssOverride("a{b}"),
              std::make_pair(std::string_view(), std::string_view("a{b}")));
}

TEST(SpeakerAndWidth, CountsCJKFull) {
    EXPECT_EQ(speakerText("Ann", 42, "hello"), "Ann(42):hello");
    // 13 half-width characters at 30 each make 390.
    EXPECT_EQ(textWidth("Ann(42):hello", 60), 390);
    // Two CJK characters at full size, "a" at half.
    EXPECT_EQ(textWidth("弹幕a", 60), 150);
    // U+2E80 is the first full-width character, U+2E7F the last half one.
    EXPECT_EQ(textWidth("\u2e80\u2e7f", 10), 15);
    // A bad byte reads as U+FFFD, which is full width.
    EXPECT_EQ(textWidth("\xff", 10), 10);
    // Sums stop at the largest integer instead of overflowing, which would be undefined for a
    // signed type.
    EXPECT_EQ(textWidth("\u5f39", std::numeric_limits<int64_t>::max()),
              std::numeric_limits<int64_t>::max());
    EXPECT_EQ(textWidth("\u5f39\u5f39", std::numeric_limits<int64_t>::max()),
              std::numeric_limits<int64_t>::max());
}

TEST(AssEscape, LineBreaksBracesAndBackslashes) {
    // \r\n counts as one break and gives one space.
    EXPECT_EQ(assEscapeText("a\r\nb\nc\rd"), "a b c d");
    // A joiner after each backslash: no \N, \n or \h of outside text is an escape any more.
    EXPECT_EQ(assEscapeText("{\\fs200}big}"), "\\{\\\u2060fs200\\}big\\}");
    EXPECT_EQ(assEscapeText("a\\Nb\\hc"), "a\\\u2060Nb\\\u2060hc");
    // The explicit length is needed: built from the bare literal, the string would end at the zero
    // byte.
    EXPECT_EQ(assEscapeText(std::string("a\0b", 3)), "a\ufffdb");
    for (const char* s :
         {"{\\fs200}big}", "\\{x", "plain", "\\", "}{", "a\\Nb\\Nc", "\\\u2060N", "\\\\N"})
        EXPECT_EQ(assUnescapeText(assEscapeText(s)), s) << s;
    EXPECT_EQ(assFieldText("a,b\nc"), "a b c");
}

// The repetitive texts force long partial matches. In 80 a's, each of the 40 possible starts
// matches 40 characters of the needle and then fails on b. An absent needle must give npos and an
// empty one position 0, as find does.
TEST(FindLinear, AgreesWithFind) {
    std::string longA(40, 'a');
    struct Case {
        std::string text, needle;
    } cases[] = {
        {"Ann(42):hello", "Ann(42):"},
        {longA + "b" + longA + "b", longA + "b"},
        {longA + longA, longA + "b"},
        {"abcabcabd" + longA + "abcabcabdabcabcabd" + longA, "abcabcabd" + longA},
        {"short", "longer than the text"},
        {"x", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(findLinear(c.text, c.needle), c.text.find(c.needle));
}

TEST(ParseDecimal, Table) {
    EXPECT_EQ(parseDecimal("+60"), 60);
    EXPECT_EQ(parseDecimal("-9223372036854775808"), std::numeric_limits<int64_t>::min());
    // One past the largest int64_t is refused, not clamped, while the smallest value above still
    // parses.
    EXPECT_EQ(parseDecimal("9223372036854775808"), std::nullopt);
    EXPECT_EQ(parseDecimal("6 0"), std::nullopt);
    EXPECT_EQ(parseDecimal(""), std::nullopt);
    EXPECT_EQ(parseDecimal("-"), std::nullopt);
}

}  // namespace
}  // namespace zl
