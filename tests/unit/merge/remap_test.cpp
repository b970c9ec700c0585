#include "merge/remap.h"

#include <gtest/gtest.h>

#include "core/gotext.h"
#include "core/log.h"
#include "danmu/jsonl.h"
#include "tmpdir.h"

using namespace zl;

namespace {

constexpr int64_t T = 1'700'000'000'000'000'000;
constexpr int64_t S = 1'000'000'000;

// Three segments launched at T, T+600 s and T+1300 s, 590, 680 and 500 s long; danmu zero T+5 s.
segmentTimeline threeSegments() {
    return segmentTimeline({T, T + 600 * S, T + 1300 * S}, {590, 680, 500}, T + 5 * S);
}

}  // namespace

TEST(Remap, CommentsLandOnTheJoinedTimeline) {
    struct Case {
        double t;
        remappedTime::Kind kind;
        double want;
    } cases[] = {
        {100, remappedTime::kept, 105},    // first segment, shifted by the 5 s head start
        {-5, remappedTime::kept, 0},       // the first segment's own start
        {592, remappedTime::moved, 590},   // in the gap before the second segment
        {595, remappedTime::kept, 590},    // the second segment's start
        {1400, remappedTime::kept, 1375},  // third segment
        {1794.9, remappedTime::kept, 1769.9},
        {1795, remappedTime::dropped, 0},  // the end of the last segment is outside it
        {1800, remappedTime::dropped, 0},
        {-5.1, remappedTime::dropped, 0},  // before anything was recorded
    };
    auto tl = threeSegments();
    for (const auto& c : cases) {
        auto m = tl.map(c.t);
        EXPECT_EQ(m.kind, c.kind) << c.t;
        if (c.kind != remappedTime::dropped) {
            EXPECT_NEAR(m.t, c.want, 1e-9) << c.t;
        }
    }
}

// A first segment 300 s late and a 120 s gap: only the last 10 s of the gap are carried over;
// nothing piles up at the first instant.
TEST(Remap, LateFirstSegmentAndLongGap) {
    segmentTimeline tl({T + 300 * S, T + 1020 * S}, {600, 100}, T);
    struct Case {
        double t;
        remappedTime::Kind kind;
        double want;
    } cases[] = {
        {0, remappedTime::dropped, 0},      {295, remappedTime::dropped, 0},
        {299.9, remappedTime::dropped, 0},  {300, remappedTime::kept, 0},
        {899, remappedTime::kept, 599},     {900, remappedTime::dropped, 0},
        {1009.9, remappedTime::dropped, 0}, {1010, remappedTime::moved, 600},
        {1019.9, remappedTime::moved, 600}, {1020, remappedTime::kept, 600},
    };
    for (const auto& c : cases) {
        auto m = tl.map(c.t);
        EXPECT_EQ(m.kind, c.kind) << c.t;
        if (c.kind != remappedTime::dropped) {
            EXPECT_NEAR(m.t, c.want, 1e-9) << c.t;
        }
    }

    // The file: 301 comments before the first segment, 120 in the gap (one a second).
    TmpDir d;
    std::string body = R"({"playResX":1,"playResY":1,"fontSize":1})"
                       "\n";
    for (int t = 0; t <= 300; ++t)
        body += goSprintf(R"({"t":%d,"content":"早"})"
                          "\n",
                          t == 300 ? 299 : t);
    for (int t = 900; t < 1020; ++t)
        body += goSprintf(R"({"t":%d,"content":"空"})"
                          "\n",
                          t);
    spit(d.str("a.jsonl"), body);
    logBuffer().reset();
    auto counts = remapJsonlTimes(d.str("a.jsonl"), d.str("b.jsonl"), {T + 300 * S, T + 1020 * S},
                                  {600, 100}, T);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->moved, 10);
    EXPECT_EQ(counts->dropped, 301 + 110);
    EXPECT_NE(logBuffer().snapshot().str.find(
                  "弹幕时间轴已对齐拼接后的视频：10 条落在断流空档里（挪到下一段开头），411 "
                  "条超出视频（丢弃）"),
              std::string::npos);
}

TEST(Remap, FileKeepsTheHeaderAndRewritesOnlyTimes) {
    TmpDir d;
    std::string src = d.str("a.jsonl"), dst = d.str("b.jsonl");
    std::string header = R"({"playResX":1280,"playResY":720,"fontSize":40,"startTime":5})";
    danmuRecord base{0, 7, "观众<", "http://a/x.jpg", "你好&", 3, 120};
    std::string body = header + "\n";
    for (double t : {100.0, 592.0, 1400.0, 1800.0}) {
        danmuRecord r = base;
        r.t = t;
        appendDanmuRecord(body, r);
        body += "\n";
    }
    body += "not json\n";
    body += R"({"t":3,"uid":1,"content":""})"
            "\n";  // empty comments are left out
    spit(src, body);
    logBuffer().reset();

    auto counts =
        remapJsonlTimes(src, dst, {T, T + 600 * S, T + 1300 * S}, {590, 680, 500}, T + 5 * S);
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_EQ(counts->moved, 1);
    EXPECT_EQ(counts->dropped, 1);

    std::string want = header + "\n";
    for (double t : {105.0, 590.0, 1375.0}) {
        danmuRecord r = base;
        r.t = t;
        appendDanmuRecord(want, r);
        want += "\n";
    }
    EXPECT_EQ(slurp(dst), want);
    EXPECT_NE(logBuffer().snapshot().str.find(
                  "弹幕时间轴已对齐拼接后的视频：1 条落在断流空档里（挪到下一段开头），1 "
                  "条超出视频（丢弃）"),
              std::string::npos);
}

TEST(Remap, NothingMovedLogsNothingAndErrorsAreReturned) {
    TmpDir d;
    spit(d.str("a.jsonl"), "{\"playResX\":1}\n{\"t\":1,\"content\":\"x\"}\n");
    logBuffer().reset();
    auto ok = remapJsonlTimes(d.str("a.jsonl"), d.str("b.jsonl"), {T}, {10}, T);
    ASSERT_TRUE(ok);
    EXPECT_EQ(logBuffer().snapshot().str.find("弹幕时间轴"), std::string::npos);

    EXPECT_FALSE(remapJsonlTimes(d.str("missing.jsonl"), d.str("c.jsonl"), {T}, {10}, T));
    EXPECT_FALSE(remapJsonlTimes(d.str("a.jsonl"), d.str("no/such/dir/c.jsonl"), {T}, {10}, T));
}
