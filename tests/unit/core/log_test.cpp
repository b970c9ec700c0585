#include <gtest/gtest.h>

#include <regex>

#include "core/clock.h"
#include "core/log.h"

using namespace zl;

namespace {
const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
}

TEST(LogBuffer, DropsWholeBufferPastLimitAndKeepsTotal) {
    LogBuffer b;
    std::string big(1000001, 'x');
    b.append(big);
    ASSERT_EQ(b.snapshot().total, 1000001);
    b.append("line\n");
    auto s = b.snapshot();
    EXPECT_EQ(s.str, "line\n");
    EXPECT_EQ(s.total, 1000006);
    // exactly at the limit it is kept
    LogBuffer c;
    c.append(std::string(1000000, 'y'));
    c.append("z");
    EXPECT_EQ(c.snapshot().str.size(), 1000001u);
}

TEST(LogBuffer, SinceOffsetsFollowTheStream) {
    LogBuffer b;
    b.append("abc");
    b.append("def");
    EXPECT_EQ(b.since(3).str, "def");
    EXPECT_EQ(b.since(6).str, "");
    EXPECT_EQ(b.since(0).str, "abcdef");
    // an offset from before the last drop gives what is there
    b.append(std::string(1000000, 'q'));
    b.append("new");
    auto s = b.since(2);
    EXPECT_EQ(s.str, "new");
    EXPECT_EQ(s.total, 1000009);
}

TEST(Log, LinesCarryStampLevelAndText) {
    logBuffer().reset();
    lPrintWarnf("count %d", 5);
    lPrintln("a", "b", 3, true);
    lPrintErr("Recovering from panic in x(), the error is:", Error("boom"));
    auto s = logBuffer().snapshot().str;
    std::vector<std::string> lines;
    size_t p = 0;
    while (p < s.size()) {
        size_t e = s.find('\n', p);
        lines.push_back(s.substr(p, e - p));
        p = e + 1;
    }
    ASSERT_EQ(lines.size(), 3u);
    for (auto& l : lines) EXPECT_TRUE(std::regex_search(l, kStamp)) << l;
    EXPECT_EQ(lines[0].substr(20), "[WARN] count 5");
    EXPECT_EQ(lines[1].substr(20), "a b 3 true");
    EXPECT_EQ(lines[2].substr(20), "[ERROR] Recovering from panic in x(), the error is: boom");
    EXPECT_EQ(logBuffer().snapshot().total, int64_t(s.size()));
}

TEST(Log, OutsideTextCannotForgeALineOrSteerTheTerminal) {
    struct {
        std::string in, shown;
    } cases[] = {
        {"夜聊\n2024/05/01 20:00:00 成功将文件 a 移动到 b",
         "夜聊\\n2024/05/01 20:00:00 成功将文件 a 移动到 b"},
        {"a\r\tb", "a\\r\\tb"},
        {"\x1b[2J\x1b]0;x\x07", "\\x1b[2J\\x1b]0;x\\x07"},
        {"del\x7f nul" + std::string(1, '\0'), "del\\x7f nul\\x00"},
        {"c1\xc2\x85 sep\xe2\x80\xa8 par\xe2\x80\xa9", "c1\\u0085 sep\\u2028 par\\u2029"},
        // printable text, other marks and broken bytes stay as they are
        {"名（1）“引号”\xe2\x80\x94 \xff\xc2", "名（1）“引号”\xe2\x80\x94 \xff\xc2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeControls(c.in), c.shown);
        logBuffer().reset();
        lPrintln(c.in);
        std::string s = logBuffer().snapshot().str;
        EXPECT_EQ(s.find('\n'), s.size() - 1) << s;  // one line
        EXPECT_EQ(s.substr(20), c.shown + "\n");
    }
}

TEST(Clock, Formats) {
    setenv("TZ", "UTC", 1);
    tzset();
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1714595405));
    EXPECT_EQ(formatLogTime(t), "2024/05/01 20:30:05");
    EXPECT_EQ(formatFileTime(t), "2024-05-01 20-30-05");
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    EXPECT_EQ(formatFileTime(t), "2024-05-02 04-30-05");
}
