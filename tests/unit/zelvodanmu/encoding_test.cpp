/*
 * Checks the base64 and MD5 helpers against literal results, so the expected values do not come
 * from the code under test. The exception is a round trip over all 256 byte values, which feeds
 * the encoder's output to the decoder.
 */
#include <gtest/gtest.h>

#include "zelvodanmu/encoding.h"

using namespace zelvodanmu;

TEST(Base64, DecodesStandardAndRejectsTheRest) {
    const struct {
        std::string in;
        bool ok;
        std::string out;
    } cases[] = {
        {"", true, ""},
        {"YQ==", true, "a"},
        {"YWI=", true, "ab"},
        {"YWJj", true, "abc"},
        {"YWJj\r\nZGVm", true, "abcdef"},  // line ends are skipped
        {"YQ", false, "illegal base64 data at input byte 2"},
        {"Y===", false, "illegal base64 data at input byte 1"},
        {"YWJj=", false, "illegal base64 data at input byte 4"},
        {"YQ==YQ==", false, "illegal base64 data at input byte 4"},
        {"YW-j", false, "illegal base64 data at input byte 2"},  // URL alphabet
        {"YW j", false, "illegal base64 data at input byte 2"},
    };
    for (const auto& c : cases) {
        auto r = decodeBase64Std(c.in);
        ASSERT_EQ(r.ok(), c.ok) << c.in;
        // The string column serves both outcomes: the decoded bytes on success, the exact error
        // text on failure.
        EXPECT_EQ(c.ok ? *r : r.error().message(), c.out) << c.in;
    }
}

TEST(Base64, EncodesBothAlphabets) {
    // The explicit length keeps the embedded zero byte, where a constructor given just the pointer
    // would stop after three bytes.
    const std::string bytes("\xfb\xff\xfe\x00\x01", 5);
    EXPECT_EQ(base64Std(bytes), "+//+AAE=");
    EXPECT_EQ(base64RawURL(bytes), "-__-AAE");
    std::string all;
    for (int i = 0; i < 256; ++i) all += char(i);
    EXPECT_EQ(decodeBase64Std(base64Std(all)).value(), all);
}

TEST(Md5, LowercaseHex) {
    // echo -n 'https://live.zelvo.example/' | md5sum
    EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Hex("https://live.zelvo.example/"), "113932306e17c9319c96fadcfc12f580");
}
