/*
 * Checks how the segments of a recording become one video, one comment file and a time offset for
 * merging. The Fixture writes small placeholder files, and FakeTools supplies the durations,
 * stream strings and join results, so no real video is processed. A test changes segs, the fake or
 * the files, and run() then passes that state to prepareForMerge. The cases cover a single
 * segment, a join with remapped comment times, and the return to the first segment with the
 * original comments when a step fails.
 */
#include "merge/prepare.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/log.h"
#include "fake_tools.h"

using namespace zl;
namespace fs = std::filesystem;

namespace {

// Times are in nanoseconds: T is the start of segment 0 and S is one second.
constexpr int64_t T = 1'700'000'000'000'000'000;
constexpr int64_t S = 1'000'000'000;

struct Fixture {
    TmpDir d;
    FakeTools fake;
    std::string jsonl = d.str("live.jsonl");
    std::vector<recordSegment> segs;

    Fixture() {
        spit(jsonl,
             "{\"playResX\":1}\n{\"t\":100,\"content\":\"x\"}\n{\"t\":700,\"content\":\"y\"}\n");
        for (int i = 0; i < 3; ++i) {
            std::string name = "seg" + std::to_string(i) + ".flv";
            spit(d.str(name), "video");
            // Starts are 600 s apart while a segment lasts 590 s, which leaves a gap of 10 s
            // before the next one.
            segs.push_back({d.str(name), T + int64_t(i) * 600 * S});
            fake.durations[name] = 590;
        }
        logBuffer().reset();
    }
    // Stands in for the lookup of a recording's current path. An empty result marks the file as
    // missing.
    static std::string moved(const std::string& p) { return fs::exists(p) ? p : ""; }
    Result<preparedMerge> run() {
        // Comment time zero is 5 s after segment 0 starts, which is where the offset of 5 in the
        // tests comes from.
        return prepareForMerge("ffmpeg", segs, jsonl, T + 5 * S, fake.tools(), moved);
    }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(d.path)) out.push_back(e.path().filename());
        // Directory iteration has no set order, so the names are sorted before they are compared.
        std::sort(out.begin(), out.end());
        return out;
    }
    bool logged(const std::string& s) const {
        return logBuffer().snapshot().str.find(s) != std::string::npos;
    }
};

}  // namespace

TEST(PrepareForMerge, OneSegmentIsUsedAsItIsWithItsOffset) {
    Fixture f;
    f.segs.resize(1);
    auto p = f.run();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->video, f.segs[0].file);
    EXPECT_EQ(p->jsonl, f.jsonl);
    EXPECT_DOUBLE_EQ(p->offset, 5);  // a comment at t=0 shows 5 s into the video
    EXPECT_TRUE(f.fake.concatCalls.empty());
}

TEST(PrepareForMerge, MissingSegmentsAreSkippedAndNoneIsAnError) {
    Fixture f;
    f.segs[0].file = f.d.str("gone.flv");
    f.segs.resize(2);
    auto p = f.run();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->video, f.segs[1].file);
    // Segment 1 starts at T + 600 s and comment zero is at T + 5 s, so the offset is 5 - 600 =
    // -595.
    EXPECT_DOUBLE_EQ(p->offset, -595);

    // Leaves only the entry whose file does not exist.
    f.segs.resize(1);
    auto none = f.run();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "找不到录播视频文件");
}

TEST(PrepareForMerge, SeveralSegmentsAreJoinedAndCleanedUp) {
    Fixture f;
    auto p = f.run();
    ASSERT_TRUE(p);
    EXPECT_TRUE(f.logged("本场录播中途中断过，共 3 个分段，先拼接成完整视频再合并"));
    // The shift is already written into the remapped comment times. A non-zero offset here would
    // apply it twice.
    EXPECT_DOUBLE_EQ(p->offset, 0);
    // The sum of the three durations, 3 × 590, without the gaps between them.
    EXPECT_DOUBLE_EQ(p->inputDuration, 1770);
    std::string joined = fs::path(p->video).filename(), remapped = fs::path(p->jsonl).filename();
    EXPECT_TRUE(joined.starts_with("zelvolive_chunk_joined") && joined.ends_with(".flv")) << joined;
    EXPECT_TRUE(remapped.starts_with("zelvolive_chunk_remapped") && remapped.ends_with(".jsonl"));
    EXPECT_EQ(fs::path(p->video).parent_path(), f.d.path);
    // 100 is in the first segment (105), 700 in the second (700 - 595 + 590).
    std::string text = slurp(p->jsonl);
    EXPECT_NE(text.find("\"t\":105"), std::string::npos) << text;
    EXPECT_NE(text.find("\"t\":695"), std::string::npos) << text;

    // A second merge in the same folder works on files of its own.
    auto q = f.run();
    ASSERT_TRUE(q);
    EXPECT_NE(q->video, p->video);
    EXPECT_NE(q->jsonl, p->jsonl);
    // Removes only p's working files, so a merge still running in the same folder keeps its own.
    p->cleanup();
    EXPECT_FALSE(fs::exists(p->video));
    EXPECT_FALSE(fs::exists(p->jsonl));
    EXPECT_TRUE(fs::exists(q->video) && fs::exists(q->jsonl));
    q->cleanup();
    // Cleanup takes away the joined and remapped files but leaves the source segments and the
    // original comments.
    EXPECT_EQ(f.files(),
              (std::vector<std::string>{"live.jsonl", "seg0.flv", "seg1.flv", "seg2.flv"}));
}

TEST(PrepareForMerge, FallsBackToTheFirstSegment) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> spoil;
        // Searched for as a substring of the log, so a text ending in a colon or in "open " leaves
        // the rest of the error message free.
        std::string warning;
    } cases[] = {
        {"unreadable duration", [](Fixture& f) { f.fake.durations.erase("seg1.flv"); },
         "无法获取分段 seg1.flv 的时长，本场只合并第一个分段（后半场没有弹幕）"},
        {"join fails", [](Fixture& f) { f.fake.concatFails = true; },
         "拼接录播分段失败，本场只合并第一个分段（后半场没有弹幕）：exit status 1"},
        {"picture size changed",
         [](Fixture& f) { f.fake.streams["seg2.flv"] = "V:h264 1280x720;"; },
         "拼接录播分段失败，本场只合并第一个分段（后半场没有弹幕）：分段 seg2.flv"},
        {"streams unreadable", [](Fixture& f) { f.fake.streams["seg0.flv"] = ""; },
         "拼接录播分段失败，本场只合并第一个分段（后半场没有弹幕）："},
        {"remap fails", [](Fixture& f) { fs::remove(f.jsonl); },
         "重映射弹幕时间失败，本场只合并第一个分段（后半场没有弹幕）：open "},
    };
    for (auto& c : cases) {
        Fixture f;
        c.spoil(f);
        auto p = f.run();
        ASSERT_TRUE(p) << c.name;
        // Same result as for a recording with one segment: its own file, the untouched comment
        // file and the offset of 5.
        EXPECT_EQ(p->video, f.segs[0].file) << c.name;
        EXPECT_EQ(p->jsonl, f.jsonl) << c.name;
        EXPECT_DOUBLE_EQ(p->offset, 5) << c.name;
        EXPECT_TRUE(f.logged(c.warning)) << c.name << "\n" << logBuffer().snapshot().str;
        // No working file is left behind.
        for (const auto& n : f.files())
            EXPECT_FALSE(n.starts_with("zelvolive_chunk")) << c.name << " " << n;
    }
}

TEST(StreamsFromBanner, KeepsWhatAStreamCopyJoinMustAgreeOn) {
    const std::string mp4 =
        "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'a.mp4':\n"
        "  Duration: 00:00:01.00, start: 0.000000, bitrate: 130 kb/s\n"
        "  Stream #0:0[0x1](und): Video: h264 (High 4:4:4 Predictive) (avc1 / 0x31637661), "
        "yuv444p(progressive), 320x180 [SAR 1:1 DAR 16:9], 47 kb/s, 25 fps, 25 tbr, 12800 tbn "
        "(default)\n"
        "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, mono, fltp, 70 "
        "kb/s (default)\n"
        "At least one output file must be specified\n";
    // The codec tag 0x31637661 also has the shape of digits, x, digits, and must not be taken for
    // the picture size.
    EXPECT_EQ(streamsFromBanner(mp4), "V:h264 320x180;A:aac;");
    // Another bitrate or frame rate still joins; another size or codec does not.
    std::string other = mp4;
    // 15 is the length of the text being replaced, so the rest of the banner stays as it was.
    other.replace(other.find("47 kb/s, 25 fps"), 15, "99 kb/s, 30 fps");
    EXPECT_EQ(streamsFromBanner(other), streamsFromBanner(mp4));
    std::string bigger = mp4;
    bigger.replace(bigger.find("320x180"), 7, "1280x720");
    EXPECT_EQ(streamsFromBanner(bigger), "V:h264 1280x720;A:aac;");
    // This form has no profile in brackets and no aspect ratio after the size, and must parse all
    // the same.
    EXPECT_EQ(streamsFromBanner("  Stream #0:0: Video: hevc, yuv420p, 640x360, 25 fps\n"),
              "V:hevc 640x360;");
    // No stream lines give an empty string, the same value the fallback test uses for unreadable
    // streams.
    EXPECT_EQ(streamsFromBanner("a.flv: No such file or directory\n"), "");
}
