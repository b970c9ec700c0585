#include "core/json_text.h"

#include <gtest/gtest.h>

namespace zl {
namespace {

// One string writer for stored lines and replies: on UTF-8 it gives the tree writer's very
// bytes; bad bytes are \ufffd escapes in one mode and the tree writer's replacement in the other.
TEST(JsonText, StringWriterMatchesTheTreeWriter) {
    const std::string good[] = {
        "",
        "plain ascii 123",
        "主播<名>&\"引号\"\\",
        "\b\f\n\r\t\x01\x1f\x7f",
        "line\xe2\x80\xa8sep\xe2\x80\xa9"
        "end",
        "\xe2\x80\xa7 \xe2\x80\xaa",  // neighbours of the two separators stay as they are
        "😀 and \xf4\x8f\xbf\xbf",
        std::string("nul \0 inside", 12),
    };
    for (const std::string& s : good)
        for (BadUTF8 mode : {BadUTF8::escape, BadUTF8::replace}) {
            std::string out = "x";
            appendJSONString(out, s, mode);
            EXPECT_EQ(out, "x" + goJSON(nlohmann::ordered_json(s))) << s;
        }
    struct Bad {
        std::string in, escaped;
    } bad[] = {
        {"bad \xff byte", R"("bad \ufffd byte")"},
        {"cut \xe4\xb8", R"("cut \ufffd\ufffd")"},
        {"overlong \xc0\xaf <", R"("overlong \ufffd\ufffd \u003c")"},
        {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
        {"too big \xf4\x90\x80\x80", R"("too big \ufffd\ufffd\ufffd\ufffd")"},
    };
    for (const auto& c : bad) {
        std::string esc = "x", rep = "x";
        appendJSONString(esc, c.in, BadUTF8::escape);
        appendJSONString(rep, c.in, BadUTF8::replace);
        EXPECT_EQ(esc, "x" + c.escaped) << c.in;
        EXPECT_EQ(rep, "x" + goJSON(nlohmann::ordered_json(c.in))) << c.in;
    }
}

}  // namespace
}  // namespace zl
