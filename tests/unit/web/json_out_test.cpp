/*
 * Compares the JSON writer that appends straight to a string with known output: string escaping
 * against goJSON, and nesting, commas and value types against a fixed text.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "web/json_out.h"

namespace zl::web {
namespace {

// The direct writer must give the very bytes the tree writer gives.
TEST(JsonOut, StringsMatchTheTreeWriter) {
    // One literal is split before "end" because e is a hex digit and would be read as part of the
    // \xa9 escape. The last case passes its length, 12, so that the bytes after the NUL are kept.
    const std::string cases[] = {
        "",
        "plain ascii 123",
        "主播<名>&\"引号\"\\",
        "\b\f\n\r\t\x01\x1f\x7f",
        "line\xe2\x80\xa8sep\xe2\x80\xa9"
        "end",
        "\xe2\x80\xa7 \xe2\x80\xaa",  // neighbours of the two separators stay as they are
        "😀 and \xf4\x8f\xbf\xbf",
        "bad \xff byte",
        "cut \xe4\xb8",
        "overlong \xc0\xaf",
        "surrogate \xed\xa0\x80",
        "too big \xf4\x90\x80\x80",
        std::string("nul \0 inside", 12),
    };
    for (const std::string& s : cases) {
        std::string out;
        appendJSONString(out, s);
        EXPECT_EQ(out, goJSON(nlohmann::ordered_json(s))) << s;
    }
}

TEST(JsonOut, NestingAndValues) {
    std::string out;
    JsonOut j(out);
    j.beginObject()
        .key("a")
        .beginArray()
        .value(int64_t(-5))
        .value(true)
        .null()
        .beginObject()
        .endObject()
        .endArray()
        .key("b")
        .value(0.25)
        .key("c")
        .value("x<y")
        .key("d")
        .beginArray()
        .endArray()
        .endObject();
    // Commas must restart at each nesting level, and empty containers take none inside.
    EXPECT_EQ(out, R"({"a":[-5,true,null,{}],"b":0.25,"c":"x\u003cy","d":[]})");
}

}  // namespace
}  // namespace zl::web
