#include <gtest/gtest.h>

#include "web/json_out.h"

namespace zl::web {
namespace {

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
        .value("x<y\xff")
        .key("d")
        .beginArray()
        .endArray()
        .endObject();
    EXPECT_EQ(out, R"({"a":[-5,true,null,{}],"b":0.25,"c":"x\u003cy�","d":[]})");
}

}  // namespace
}  // namespace zl::web
