/*
 * Checks how recorded segments and their comment file are made ready for a merge, and how two
 * helpers read ffmpeg's text output. A fixture writes three small segments and a jsonl file to a
 * temporary folder, while fake tools supply the durations and streams and can be told to fail. The
 * tests spoil part of that setup, run the preparation, then look at the chosen files, the offset,
 * the log and what is left in the folder. The helpers are tested on plain strings alone.
 */
#include "merge/prepare.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/log.h"
#include "fake_tools.h"

using namespace zl;
namespace fs = std::filesystem;

namespace {

constexpr int64_t T = 1'700'000'000'000'000'000;
// Start times are in nanoseconds, so this is one second; durations and offsets are in seconds.
constexpr int64_t S = 1'000'000'000;

struct Fixture {
    TmpDir d;
    FakeTools fake;
    std::string jsonl = d.str("live.jsonl");
    std::vector<recordSegment> segs;

    Fixture() {
        // The header line has no t. The comments at 100 and 700 are chosen to fall in the first
        // and the second segment.
        spit(jsonl,
             "{\"playResX\":1}\n{\"t\":100,\"content\":\"x\"}\n{\"t\":700,\"content\":\"y\"}\n");
        for (int i = 0; i < 3; ++i) {
            std::string name = "seg" + std::to_string(i) + ".flv";
            spit(d.str(name), "video");
            // Starts are 600 s apart but each segment lasts 590 s, which leaves a 10 s gap after
            // each of the first two.
            segs.push_back({d.str(name), T + int64_t(i) * 600 * S});
            fake.durations[name] = 590;
        }
        logBuffer().reset();
    }
    // Answers with the path of a segment that exists and with an empty string for one that is
    // gone, which is how a segment comes to be skipped.
    static std::string moved(const std::string& p) { return fs::exists(p) ? p : ""; }
    Result<preparedMerge> run() {
        // Danmu time zero is 5 s after the first segment's start, the source of the offset of 5 in
        // the tests below.
        return prepareForMerge("ffmpeg", segs, jsonl, T + 5 * S, fake.tools(), moved);
    }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(d.path)) out.push_back(e.path().filename());
        // A directory iterator gives no fixed order, so the names are sorted before they are
        // compared with a list.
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
    // The offset is counted from the first segment that is found: danmu zero at T+5 s minus its
    // start at T+600 s gives -595.
    EXPECT_DOUBLE_EQ(p->offset, -595);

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
    // The remapped file already carries times on the joined timeline, so no offset is left to
    // apply.
    EXPECT_DOUBLE_EQ(p->offset, 0);
    // Three times 590 s. The gaps between the segments are not part of the joined video.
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
    p->cleanup();
    EXPECT_FALSE(fs::exists(p->video));
    EXPECT_FALSE(fs::exists(p->jsonl));
    // Cleaning up one merge must not touch the working files of another in the same folder.
    EXPECT_TRUE(fs::exists(q->video) && fs::exists(q->jsonl));
    q->cleanup();
    EXPECT_EQ(f.files(),
              (std::vector<std::string>{"live.jsonl", "seg0.flv", "seg1.flv", "seg2.flv"}));
}

TEST(PrepareForMerge, SegmentsInOtherContainersAreRemuxedFirst) {
    Fixture f;
    // Only the container and the time base are changed; the picture matches the warning text's
    // first segment below, so a remux is enough to make the join possible.
    f.fake.streams["seg1.flv"] = {"mov,mp4,m4a,3gp,3g2,mj2", "V:h264 320x240;", "15360;"};
    auto p = f.run();
    ASSERT_TRUE(p);
    EXPECT_TRUE(f.logged("本场的 3 个分段封装格式或时间基不同，先转封装成 mkv 再拼接"));
    // Every segment goes through one container, so their time bases agree.
    EXPECT_EQ(f.fake.remuxCalls,
              (std::vector<std::string>{f.segs[0].file, f.segs[1].file, f.segs[2].file}));
    EXPECT_TRUE(p->video.ends_with(".mkv")) << p->video;
    EXPECT_DOUBLE_EQ(p->inputDuration, 1770);
    EXPECT_EQ(p->used.size(), 3u);
    EXPECT_TRUE(p->left.empty());
    p->cleanup();
    // The source files stay, and the remuxed copies are gone along with the joined file.
    EXPECT_EQ(f.files(),
              (std::vector<std::string>{"live.jsonl", "seg0.flv", "seg1.flv", "seg2.flv"}));
}

TEST(PrepareForMerge, FallsBackToTheFirstSegment) {
    const zl::mediaStreams bigger{"flv", "V:h264 1280x720;", "1k;"};
    struct Case {
        const char* name;
        std::function<void(Fixture&)> spoil;
        std::string warning;
    } cases[] = {
        {"unreadable duration", [](Fixture& f) { f.fake.durations.erase("seg1.flv"); },
         "无法获取分段 seg1.flv 的时长，本场只合并第一个分段（后半场没有弹幕）"},
        {"join fails", [](Fixture& f) { f.fake.concatFails = true; },
         "拼接录播分段失败，本场只合并第一个分段（后半场没有弹幕）：exit status 1"},
        {"join cut short", [](Fixture& f) { f.fake.joinedDuration = 1000; },
         "拼接录播分段失败，本场只合并第一个分段（后半场没有弹幕）：拼接结果的时长（1000.0 "
         "秒）和分段合计（1770.0 秒）对不上"},
        {"picture size changed", [&](Fixture& f) { f.fake.streams["seg2.flv"] = bigger; },
         "拼接录播分段失败，本场只合并第一个分段（后半场没有弹幕）：分段 seg2.flv "
         "的音视频参数和第一个分段不同（V:h264 1280x720; / V:h264 320x240;）"},
        {"streams unreadable", [](Fixture& f) { f.fake.streams["seg0.flv"] = {}; },
         "拼接录播分段失败，本场只合并第一个分段（后半场没有弹幕）：分段 seg1.flv"},
        {"remux fails",
         [](Fixture& f) {
             // The picture is the same but the container differs, which leads to the remux;
             // without this line remuxFails would have nothing to act on.
             f.fake.streams["seg1.flv"] = {"mpegts", "V:h264 320x240;", "90k;"};
             f.fake.remuxFails = true;
         },
         "拼接录播分段失败，本场只合并第一个分段（后半场没有弹幕）：分段 seg0.flv 转封装失败：exit "
         "status 1"},
        {"still different after the remux",
         [](Fixture& f) {
             f.fake.streams["seg1.flv"] = {"mpegts", "V:h264 320x240;", "90k;"};
             // Sets what the remuxed copy reports. Its time base still differs, so the streams
             // have to be compared again after the remux, not just before it.
             f.fake.remuxed["seg1.flv"] = {"matroska,webm", "V:h264 320x240;", "90k;"};
         },
         "拼接录播分段失败，本场只合并第一个分段（后半场没有弹幕）：分段 seg1.flv "
         "转封装后和第一个分段仍不同"},
        {"remap fails", [](Fixture& f) { fs::remove(f.jsonl); },
         "重映射弹幕时间失败，本场只合并第一个分段（后半场没有弹幕）：open "},
    };
    for (auto& c : cases) {
        Fixture f;
        // Spoiling comes after the fixture has filled in its defaults and before the run. A
        // fixture for each case keeps one fault from reaching the next.
        c.spoil(f);
        auto p = f.run();
        ASSERT_TRUE(p) << c.name;
        EXPECT_EQ(p->video, f.segs[0].file) << c.name;
        EXPECT_EQ(p->jsonl, f.jsonl) << c.name;
        // The fallback uses the original jsonl, whose times are not remapped, so it needs the 5 s
        // offset again, unlike a successful join with 0.
        EXPECT_DOUBLE_EQ(p->offset, 5) << c.name;
        // Only the first segment is in the output; the caller must keep the others.
        EXPECT_EQ(p->used, std::vector<std::string>{f.segs[0].file}) << c.name;
        EXPECT_EQ(p->left, (std::vector<std::string>{f.segs[1].file, f.segs[2].file})) << c.name;
        EXPECT_TRUE(f.logged(c.warning)) << c.name << "\n" << logBuffer().snapshot().str;
        // No working file is left behind.
        for (const auto& n : f.files())
            EXPECT_FALSE(n.starts_with("zelvolive_chunk")) << c.name << " " << n;
    }
}

TEST(PrepareForMerge, CancelledJoinDoesNotFallBack) {
    Fixture f;
    Context ctx;
    // A failed join alone falls back, as the table above shows, so the cancelled context is what
    // turns it into an error here.
    f.fake.concatFails = true;
    ctx.cancel();
    auto p =
        prepareForMerge("ffmpeg", f.segs, f.jsonl, T + 5 * S, f.fake.tools(), Fixture::moved, ctx);
    ASSERT_FALSE(p);
    EXPECT_FALSE(f.logged("本场只合并第一个分段"));
}

TEST(StreamsFromBanner, KeepsWhatAStreamCopyJoinMustAgreeOn) {
    // One encode in four containers, as ffmpeg describes it.
    const std::string mp4 =
        "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'a.mp4':\n"
        "  Duration: 00:00:02.00, start: 0.000000, bitrate: 82 kb/s\n"
        "  Stream #0:0[0x1](und): Video: h264 (Constrained Baseline) (avc1 / 0x31637661), "
        "yuv420p(progressive), 160x90 [SAR 1:1 DAR 16:9], 3 kb/s, 10 fps, 10 tbr, 10240 tbn "
        "(default)\n"
        "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, mono, fltp, 69 "
        "kb/s (default)\n"
        "At least one output file must be specified\n";
    const std::string flv =
        "Input #0, flv, from 'a.flv':\n"
        "  Stream #0:0: Video: h264 (Constrained Baseline), yuv420p(progressive), 160x90 [SAR 1:1 "
        "DAR 16:9], 10 fps, 10 tbr, 1k tbn\n"
        "  Stream #0:1: Audio: aac (LC), 44100 Hz, mono, fltp, 69 kb/s\n";
    const std::string ts =
        "Input #0, mpegts, from 'a.ts':\n"
        "  Stream #0:0[0x100]: Video: h264 (Constrained Baseline) ([27][0][0][0] / 0x001B), "
        "yuv420p(progressive), 160x90 [SAR 1:1 DAR 16:9], 10 fps, 10 tbr, 90k tbn\n"
        "  Stream #0:1[0x101]: Audio: aac (LC) ([15][0][0][0] / 0x000F), 44100 Hz, mono, fltp, 71 "
        "kb/s\n";
    // Kept are codec and profile, pixel format, size and tbr, or sample rate, channels and sample
    // format. Codec tags, stream ids, aspect ratio, fps and bitrates are dropped, since they
    // differ between containers or need not agree.
    const std::string same =
        "V:h264 (Constrained Baseline) yuv420p 160x90 10 tbr;A:aac (LC) 44100 "
        "Hz mono fltp;";
    struct Case {
        std::string banner;
        // Holds the container, the stream parameters and the time bases apart, so a difference a
        // remux can cure is told from one it cannot. Only the video's tbn appears in the last. A
        // banner without an input gives an empty value.
        mediaStreams want;
    } cases[] = {
        {mp4, {"mov,mp4,m4a,3gp,3g2,mj2", same, "10240;"}},
        {flv, {"flv", same, "1k;"}},
        {ts, {"mpegts", same, "90k;"}},
        {"Input #0, matroska,webm, from 'b.mkv':\n"
         "  Stream #0:0: Video: hevc (Main), yuv420p(tv, bt709, progressive), 1920x1080, 25 fps, "
         "25 tbr, 1k tbn (default)\n"
         "  Stream #0:1: Audio: aac (LC), 48000 Hz, stereo, fltp (default)\n",
         {"matroska,webm",
          "V:hevc (Main) yuv420p 1920x1080 25 tbr;A:aac (LC) 48000 Hz stereo fltp;", "1k;"}},
        {"a.flv: No such file or directory\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(streamsFromBanner(c.banner), c.want) << c.banner;
    // A bitrate of its own still joins.
    std::string other = mp4;
    // The first match is the video stream's own bitrate, as the Duration line says 82 kb/s. Six is
    // the length of the replaced text.
    other.replace(other.find("3 kb/s"), 6, "99 kb/s");
    EXPECT_EQ(streamsFromBanner(other), streamsFromBanner(mp4));
}

TEST(LastProgressTime, TheLastLineCounts) {
    struct Case {
        std::string log;
        // Seconds: 01:02:03.50 is 3600 + 120 + 3.5 = 3723.5. A time of N/A, a negative one or none
        // at all gives 0. The first log parts its progress with a carriage return, and the later
        // 2.04 wins over 0.
        double want;
    } cases[] = {
        {"frame=    1 time=00:00:00.00 bitrate=N/A\rframe=   20 time=00:00:02.04 bitrate=N/A\n",
         2.04},
        {"size=N/A time=01:02:03.50 bitrate=N/A\n", 3723.5},
        {"frame=    3 size=N/A time=N/A bitrate=N/A\n", 0},
        {"a.flv: Invalid data found when processing input\n", 0},
        {"time=-00:00:01.00\n", 0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(lastProgressTime(c.log), c.want) << c.log;
}
