#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "web/page.h"
#include "web/page_handler.h"

namespace zl::web {
namespace {

// The embedded text must be the file's bytes exactly, with no terminator or padding.
TEST(Page, ServedByteForByteFromTheSourceFile) {
    const char* data = std::getenv("ZELVO_TEST_DATA");
    ASSERT_NE(data, nullptr);
    std::ifstream in(std::string(data) + "/../src/web/page.html", std::ios::binary);
    ASSERT_TRUE(in);
    std::stringstream ss;
    ss << in.rdbuf();
    ASSERT_FALSE(ss.str().empty());
    EXPECT_EQ(pageHTML(), ss.str());

    Response r = webuiHandler(Request{});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, ss.str());
}

}  // namespace
}  // namespace zl::web
