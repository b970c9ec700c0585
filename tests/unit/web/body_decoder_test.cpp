/*
 * Checks how BodyFields turns a JSON request body into typed variables. Form registers one field
 * of each kind, and decode either fills them and returns nothing or returns an error message. The
 * tests cover key matching, absent and null values, wrong types, and bodies that are oversized or
 * deeply nested.
 */
#include <gtest/gtest.h>

#include "web/body_decoder.h"

namespace zl::web {
namespace {

// The starting values -1 and "unset" differ from what the bodies supply, so a test can tell a
// field that was never written from one that was.
struct Form {
    int64_t uid = -1;
    bool danmu = false;
    std::string name = "unset";
    std::optional<int64_t> bitrate;
    std::optional<double> offset;
    std::vector<std::string> videos;

    std::optional<std::string> decode(std::string_view body, bool tooLarge = false) {
        return BodyFields()
            .integer("uid", uid)
            .boolean("danmu", danmu)
            .text("name", name)
            .optInteger("bitrate", bitrate)
            .optNumber("offset", offset)
            .textList("videos", videos)
            .decode(body, tooLarge);
    }
};

TEST(BodyDecoder, ReadsKnownKeysWithoutRegardToCase) {
    Form f;
    ASSERT_EQ(f.decode(R"({"UID": 7, "Danmu": true, "NAME": "甲<b>", "extra": [1, {"x": 2}],
                          "Bitrate": 300, "offset": -1.5, "VIDEOS": ["a.flv", null]})"),
              std::nullopt);
    EXPECT_EQ(f.uid, 7);
    EXPECT_TRUE(f.danmu);
    EXPECT_EQ(f.name, "甲<b>");
    EXPECT_EQ(f.bitrate, 300);
    EXPECT_EQ(f.offset, -1.5);
    // A null inside a text list becomes an empty string instead of an error.
    EXPECT_EQ(f.videos, (std::vector<std::string>{"a.flv", ""}));
}

TEST(BodyDecoder, ExactKeyWinsOverFoldedOnes) {
    // The exact key is tried both between and before its variants, so position can't be what
    // decides.
    for (const char* body : {R"({"UID": 1, "uid": 2, "Uid": 3})", R"({"uid": 2, "UID": 1})"}) {
        Form f;
        ASSERT_EQ(f.decode(body), std::nullopt);
        EXPECT_EQ(f.uid, 2) << body;
    }
}

TEST(BodyDecoder, MissingAndNullKeysKeepTheirValueAndTrailingDataIsIgnored) {
    Form f;
    ASSERT_EQ(f.decode(R"({"uid": null, "bitrate": null} trailing {garbage)"), std::nullopt);
    EXPECT_EQ(f.uid, -1);
    EXPECT_EQ(f.name, "unset");
    EXPECT_EQ(f.bitrate, std::nullopt);
    EXPECT_EQ(f.offset, std::nullopt);
    Form g;
    // A bare null body is accepted like an object without keys.
    EXPECT_EQ(g.decode("null"), std::nullopt);
    EXPECT_EQ(g.uid, -1);
    EXPECT_EQ(g.decode(" {}\n"), std::nullopt);
}

TEST(BodyDecoder, Failures) {
    // Only part of each message is compared, since the JSON library adds its own detail to parse
    // errors. 9223372036854775808 is one past the int64_t maximum but still parses as an unsigned
    // integer, so it is out of range. The longer number exceeds 64 bits and parses as floating
    // point, as 1e3 does, so both are reported as not being integers.
    struct Case {
        const char* body;
        const char* wantPart;
    } cases[] = {
        {"", "请求体为空"},
        {" \r\n\t", "请求体为空"},
        {"{", "parse error"},
        {R"({"uid": 1,})", "parse error"},
        {"[1]", "请求体应为 json 对象，实际是数组"},
        {"42", "请求体应为 json 对象，实际是整数"},
        {R"({"uid": "7"})", "字段 uid 应为整数，实际是文本"},
        {R"({"uid": 1.5})", "字段 uid 应为整数，实际是小数"},
        {R"({"uid": 1e3})", "字段 uid 应为整数"},
        {R"({"uid": 9223372036854775808})", "字段 uid 的数值超出范围"},
        {R"({"uid": 99999999999999999999})", "字段 uid 应为整数"},
        {R"({"danmu": 1})", "字段 danmu 应为布尔值，实际是整数"},
        {R"({"name": false})", "字段 name 应为文本，实际是布尔值"},
        {R"({"offset": "1"})", "字段 offset 应为数字"},
        {R"({"videos": "a.flv"})", "字段 videos 应为文本数组"},
        {R"({"videos": ["a", 1]})", "字段 videos 应为文本数组"},
        {"{\"name\": \"\xff\"}", "parse error"},
    };
    for (const auto& c : cases) {
        Form f;
        auto err = f.decode(c.body);
        ASSERT_TRUE(err.has_value()) << c.body;
        EXPECT_NE(err->find(c.wantPart), std::string::npos) << c.body << " -> " << *err;
    }
}

TEST(BodyDecoder, ErrorsDoNotEchoTheBody) {
    Form f;
    // The string is never closed, which forces a parse error right where the secret text was being
    // read.
    auto err = f.decode(R"({"token": "secret-value-x})");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->find("secret"), std::string::npos) << *err;
}

TEST(BodyDecoder, OversizedBodyFailsEvenWhenItsStartParses) {
    Form f;
    auto err = f.decode(R"({"uid": 5})", true);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "请求体超过 1 MiB 的上限");
    // The size check comes before any field is written, so uid keeps its starting value.
    EXPECT_EQ(f.uid, -1);

    Response r = badJSON(*err);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "请求不是合法的 json：请求体超过 1 MiB 的上限\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

TEST(BodyDecoder, DeepNestingIsAnOrdinaryValue) {
    // An unknown key holds 100,000 nested arrays. Decoding must get through them without failing
    // and still read uid.
    std::string deep =
        R"({"uid": 3, "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
    Form f;
    EXPECT_EQ(f.decode(deep), std::nullopt);
    EXPECT_EQ(f.uid, 3);
}

}  // namespace
}  // namespace zl::web
