/*
 * Tests the bitrate choice under a cap and the fetch loop around it. A scripted source replaces
 * the site and counts its calls, while the sleep function passed in counts pauses or does nothing,
 * so retries run without waiting. The counts show when getStreamURL tries again and when it gives
 * up.
 */
#include "record/stream_choice.h"

#include <gtest/gtest.h>

using namespace zl;
using zelvodanmu::StreamInfo;
using zelvodanmu::StreamURL;

namespace {

struct ScriptedSource : StreamSource {
    std::vector<Result<StreamInfo>> answers;
    int calls = 0;
    Result<StreamInfo> fetchStreamInfo(int64_t) override {
        // Past the end of the script the last answer repeats, so a single error fails each
        // attempt; answers must not be empty.
        Result<StreamInfo> r = answers[std::min<size_t>(calls, answers.size() - 1)];
        ++calls;
        return r;
    }
};

StreamInfo threeStreams() {
    StreamInfo info;
    info.StreamList = {{"u1000", 1000, "STANDARD", "标清"},
                       {"u2000", 2000, "HIGH", "高清"},
                       {"u4000", 4000, "SUPER", "超清"}};
    return info;
}

}  // namespace

TEST(ChooseStream, ByBitrateCap) {
    auto list = threeStreams().StreamList;
    struct {
        int64_t cap;
        int64_t chosen;
    } cases[] = {{0, 4000}, {-5, 4000}, {2500, 2000}, {2000, 2000}, {500, 1000}, {99999, 4000}};
    // A cap of zero or less means no limit; 500 is below the lowest bitrate and still yields that
    // stream.
    for (auto& c : cases) EXPECT_EQ(chooseStream(list, c.cap)->Bitrate, c.chosen) << c.cap;
    EXPECT_EQ(chooseStream({}, 0), nullptr);
}

TEST(GetStreamURL, ThreeAttemptsThenTheWrappedError) {
    ScriptedSource src;
    src.answers = {Error("a"), Error("b"), threeStreams()};
    int slept = 0;
    auto r = getStreamURL(src, 7, 2500, [&](std::chrono::milliseconds) { ++slept; });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->url, "u2000");
    EXPECT_EQ(r->quality, "高清");
    EXPECT_EQ(src.calls, 3);
    EXPECT_EQ(slept, 2);

    ScriptedSource failing;
    failing.answers = {Error("NewZelvoLive() error: 初始化失败：x")};
    auto e = getStreamURL(failing, 7, 0, [](std::chrono::milliseconds) {});
    ASSERT_FALSE(e);
    EXPECT_EQ(failing.calls, 3);
    EXPECT_EQ(e.error().message(), "运行三次都出现错误：NewZelvoLive() error: 初始化失败：x");
}

TEST(GetStreamURL, EmptyListIsAnError) {
    ScriptedSource src;
    src.answers = {StreamInfo{}};
    auto r = getStreamURL(src, 42, 0, [](std::chrono::milliseconds) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "uid 为42的主播没有可用的直播源");
    // No retry here, as the fetch itself succeeded.
    EXPECT_EQ(src.calls, 1);
}
