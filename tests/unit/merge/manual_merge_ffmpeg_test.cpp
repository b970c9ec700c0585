// The manual merge with the real ffmpeg: two segments given out of order are joined in
// recording order and the danmu is burned once into the join.
#include <gtest/gtest.h>

#include <filesystem>

#include "burn/burn.h"
#include "burn/ffmpeg_run.h"
#include "config/ffmpeg_locate.h"
#include "core/child_process.h"
#include "core/log.h"
#include "danmu/jsonl.h"
#include "ffmpeg_media.h"
#include "merge/manual_merge.h"
#include "tmpdir.h"

using namespace zl;
namespace fs = std::filesystem;

TEST(ManualMergeFFmpeg, TwoSegmentsGivenOutOfOrder) {
    std::string ffmpeg = getFFmpeg("", "");
    if (ffmpeg.empty()) GTEST_SKIP() << "no ffmpeg";
    TmpDir d;
    std::string rec = d.str("rec"), merged = d.str("merged");
    fs::create_directories(rec);
    // The later clip is made first and also named first in the request, so neither creation order
    // nor the given order can produce the expected result. The colours tell the segments apart in
    // the output: red starts at 20:00:00, blue at 20:00:10.
    makeClip(ffmpeg, rec + "/2024-05-01 20-00-10 夜.mp4", clipSpec().in("blue"));
    makeClip(ffmpeg, rec + "/2024-05-01 20-00-00 夜.mp4", clipSpec().in("red"));
    // Zero at 20:00:00; the comment at 10.5 s is half a second into the second segment.
    writeJsonlFile(rec + "/2024-05-01 20-00-00 夜.jsonl", {160, 90, 16, 0},
                   {{10.5, 0, "观众", "", "到", 0, 40}});
    logBuffer().reset();

    manualMergeEnv env;
    // These callbacks hold references to the locals above, which must outlive every use of env.
    env.recordSaveDir = [&] { return rec; };
    env.mergeSaveDir = [&] { return merged; };
    env.ffmpeg = [&] { return ffmpeg; };
    env.tools = defaultMergeTools();
    // Wraps the real burn so that it runs the ffmpeg found above and passes on the merge's context
    // and progress callback.
    env.tools.burn = [&](const std::string& j, const std::string& v, const std::string& o,
                         double off, const Context& ctx, const std::function<void(double)>& p) {
        burnEnv be;
        be.ffmpeg = [&] { return ffmpeg; };
        be.ctx = ctx;
        be.progress = p;
        return burnDanmu(j, v, o, off, be);
    };
    env = withDefaults(env);
    auto plan = buildMergePlan(env, {{"2024-05-01 20-00-10 夜.mp4", "2024-05-01 20-00-00 夜.mp4"},
                                     "2024-05-01 20-00-00 夜.jsonl",
                                     {},
                                     ""});
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->info.videos[0].name, "2024-05-01 20-00-00 夜.mp4");
    EXPECT_NEAR(plan->info.duration, 4, 0.3);
    // Starting below zero lets a first report of 0 pass; after that a report may repeat but not
    // fall.
    double last = -1;
    auto err = runManualMerge(env, *plan, [&](double f) {
        EXPECT_GE(f, last);
        last = f;
    });
    ASSERT_FALSE(err) << err->message() << "\n" << logBuffer().snapshot().str;

    std::string out = merged + "/2024-05-01 20-00-00 夜_弹幕合并.mp4";
    EXPECT_NEAR(probeDuration(ffmpeg, out), 4, 0.3);
    // Both clips have the same length in a join of about 4 s, so these samples lie well away from
    // the seam near 2 s. Index 0 is the red channel, index 2 the blue.
    auto first = colourAt(ffmpeg, out, 0.5), second = colourAt(ffmpeg, out, 3.5);
    EXPECT_GT(first[0], 150) << "red first";
    EXPECT_LT(first[2], 100);
    EXPECT_GT(second[2], 150) << "then blue";
    EXPECT_LT(second[0], 100);
    EXPECT_GE(last, 0.9);
    std::string log = logBuffer().snapshot().str;
    EXPECT_NE(log.find("手动合并：2 个分段按录制时间顺序拼成一个视频后再合成"), std::string::npos);
    EXPECT_NE(log.find("手动合并完成：" + out), std::string::npos);
    // Intermediate files are recognised by this prefix; a finished merge must leave none beside
    // the recordings.
    for (auto& e : fs::directory_iterator(rec))
        EXPECT_FALSE(e.path().filename().string().starts_with("zelvolive_chunk")) << e.path();
    // The single entry is the finished video. The test never creates this folder itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(merged), fs::directory_iterator()), 1);
}
