/*
 * Checks the log buffer, the line format, the time formats and the disk space warnings. The buffer
 * is one process-wide stream that the print functions append to, so tests reset it before they
 * read it. Its total counts bytes ever appended since the reset, including those already dropped.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/clock.h"
#include "core/disk_space.h"
#include "core/log.h"

using namespace zl;

namespace {
// The stamp is 20 characters long with its trailing space, which is why the tests below cut lines
// with substr(20).
const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
}

// The size is checked before appending: 1000001 bytes are over the limit, so the next append
// discards them first. The total still grows to 1000001 + 5. At exactly 1000000 nothing is
// dropped, and the buffer may then exceed the limit.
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
    // The buffer holds 1000006 bytes here, so this append drops them all. What remains starts at
    // offset 1000006, and asking from offset 2 gives just "new".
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

// Control characters in outside text are written as visible escapes, so a title with a line end
// cannot start a second log line and an escape sequence does not reach the terminal.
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

// The same instant is shown in two zones: 20:30:05 in UTC is 04:30:05 the next day in Shanghai.
// tzset() makes the changed TZ take effect.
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

// The counts in the table are running totals, since the buffer is reset once before the steps. A
// warning is repeated only after the space has recovered: 1024 MiB warns, 900 MiB stays quiet, 3
// GiB reports the recovery, and the next 1024 MiB warns again.
TEST(DiskWatch, WarnsOncePerCrossingAndPerFileSystem) {
    DiskWatch w;
    std::map<uint64_t, int64_t> free{{1, int64_t(5) << 30}, {2, int64_t(5) << 30}};
    // Folders starting with "/a" share device 1 and others are on device 2. Reading `free` by
    // reference lets each step change the space.
    w.setProbe([&](const std::string& dir) {
        uint64_t dev = dir.starts_with("/a") ? 1 : 2;
        return DiskWatch::Space{dev, free[dev]};
    });
    auto lines = [](const std::string& t) {
        std::string s = logBuffer().snapshot().str;
        size_t n = 0;
        for (size_t p = s.find(t); p != std::string::npos; p = s.find(t, p + 1)) ++n;
        return n;
    };
    logBuffer().reset();
    const int64_t MiB = int64_t(1) << 20;
    struct Step {
        int64_t freeA;
        bool full;
        size_t low, back, fullWarn, spaceBack;
    } steps[] = {
        {int64_t(3) << 30, false, 0, 0, 0, 0},  // plenty
        {1024 * MiB, false, 1, 0, 0, 0},        // below 2 GiB: once
        {900 * MiB, false, 1, 0, 0, 0},         // still below: quiet
        {4 * MiB, true, 1, 0, 1, 0},            // full: once
        {2 * MiB, true, 1, 0, 1, 0},           {100 * MiB, false, 1, 0, 1, 1},  // space again
        {int64_t(3) << 30, false, 1, 1, 1, 1},                                  // back above
        {1024 * MiB, false, 2, 1, 1, 1},  // a second crossing warns again
    };
    for (const auto& st : steps) {
        free[1] = st.freeA;
        EXPECT_EQ(w.full("/a/rec"), st.full);
        w.full("/a/save");  // another folder on the same file system adds nothing
        EXPECT_EQ(lines("不到 2 GiB"), st.low) << st.freeA;
        EXPECT_EQ(lines("可用空间回到 2 GiB 以上"), st.back) << st.freeA;
        EXPECT_EQ(lines("所在的磁盘已满"), st.fullWarn) << st.freeA;
        EXPECT_EQ(lines("又有可用空间了"), st.spaceBack) << st.freeA;
    }
    EXPECT_FALSE(w.full("/b"));  // the other file system was never low
    // Device 2 stayed at 5 GiB, so the low space on device 1 must not have produced a line about
    // /b.
    EXPECT_EQ(lines("文件夹 /b"), 0u);
}
