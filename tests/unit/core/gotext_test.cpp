/*
 * Pins down text helpers that follow Go's formatting and quoting rules, along with white space
 * trimming and lower-casing. The tests are tables of input and exact expected bytes.
 */
#include <gtest/gtest.h>

#include "core/gotext.h"
#include "core/streamer.h"

using namespace zl;

// Wrong arguments show up in the text instead of throwing: a missing one, a wrong type and an
// extra one each have their own marker. Rounding takes ties to even, so 2.5 gives "2". Width
// counts characters, not bytes, so "%-3s" adds two spaces after "中".
TEST(GoSprintf, Verbs) {
    struct Case {
        std::string got, want;
    } cases[] = {
        {goSprintf("%d|%5d|%-4d|%02d", 42, 7, 3, 5), "42|    7|3   |05"},
        {goSprintf("%s和%v", "甲", std::string("乙")), "甲和乙"},
        {goSprintf("%v %v %v", 1.5, 3.0, 1e21), "1.5 3 1e+21"},
        {goSprintf("%.0f秒", 9.6), "10秒"},
        {goSprintf("%.0f", 2.5), "2"},
        {goSprintf("%x %X %t", 255, 255u, false), "ff FF false"},
        {goSprintf("100%%"), "100%"},
        {goSprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
        {goSprintf("%d"), "%!d(MISSING)"},
        {goSprintf("%d", "x"), "%!d(string=x)"},
        {goSprintf("a", 1), "a%!(EXTRA int=1)"},
        {goSprintf("%v", Error("坏了")), "坏了"},
        {goSprintf("%d", int64_t(-9223372036854775807LL - 1)), "-9223372036854775808"},
        {goSprintf("%5s|%-3s|", "ab", "中"), "   ab|中  |"},
    };
    for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(GoQuote, EscapesLikeGo) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"avi", "\"avi\""},
        {"中文", "\"中文\""},
        {"tab\there", "\"tab\\there\""},
        {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
        {"\xff", "\"\\xff\""},
        {"\xe4\xb8", "\"\\xe4\\xb8\""},  // cut multi-byte sequence
        {"\xe2\x80\xa8", "\"\\u2028\""},
        {"back\\slash", "\"back\\\\slash\""},
    };
    for (auto& c : cases) EXPECT_EQ(goQuote(c.in), c.want) << c.in;
}

TEST(Streamer, LongIDUsesFullWidthParentheses) {
    streamer s{.UID = 123, .Name = "主播"};
    EXPECT_EQ(s.longID(), "主播（123）");
}

// Trimming works on whole characters: e3 80 is an incomplete U+3000 and must stay.
TEST(Text, Trim) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {" \t FLV \n", "FLV"},
        {"   ", ""},
        {"\u3000", ""},
        {"\u3000录像\u3000", "录像"},
        {"\u00a0a b\u2009\u0085", "a b"},
        {"\u200b", "\u200b"},      // zero width space is not white space
        {"\xe3\x80", "\xe3\x80"},  // a cut sequence is kept
        {"中", "中"},
    };
    for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
    EXPECT_EQ(toLower("FlV"), "flv");
}
