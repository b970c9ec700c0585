/*
 * Checks how a chunk of danmu comments becomes an ffmpeg command, mostly by comparing text and not
 * by running anything. A burnContext holds the video, layout and avatars; from it and a
 * danmuChunk, filterGraph writes the drawing chain and chunkArgs the inputs and output options,
 * and renderChunk then tries encoders until one works. The tests fill these structs by hand and
 * pin exact strings, so a change of label, order or number format shows up here. Two tests run a
 * real ffmpeg and are skipped when /usr/bin/ffmpeg does not exist. The QSV probe and its cache
 * outlive a single test, so the test that replaces them puts them back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "burn/encoders.h"
#include "burn/ffmpeg_run.h"
#include "burn/picture.h"
#include "burn/render.h"
#include "core/gotext.h"
#include "danmu/ass_lines.h"
#include "tmpdir.h"

namespace zl {
namespace {

// The default width of 100 is behind the 158 in the expected graphs: 100 of text plus the 48
// avatar and the 10 gap. A width of 200 gives 258 in the same way.
danmuRecord rec(double t, int64_t uid, int64_t lane = 0, int64_t width = 100) {
    danmuRecord r;
    r.t = t;
    r.uid = uid;
    r.name = "u";
    r.content = "c";
    r.lane = lane;
    r.width = width;
    return r;
}

burnContext videoContext() {
    burnContext c;
    c.ffmpegFile = "/usr/bin/ffmpeg";
    c.videoFile = "/v/in.mp4";
    c.meta = danmuMeta{1920, 1080, 60, 0};  // avatar 48, gap 10
    c.dir = "/v";
    return c;
}

// The video keeps its size: the subtitles are drawn straight onto it.
const std::string kFit1080 = "[0:v]";

bool has(const std::vector<std::string>& args, const std::string& a) {
    return std::find(args.begin(), args.end(), a) != args.end();
}
std::string after(const std::vector<std::string>& args, const std::string& a) {
    auto it = std::find(args.begin(), args.end(), a);
    return it != args.end() && it + 1 != args.end() ? *(it + 1) : "<none>";
}
int inputs(const std::vector<std::string>& args) {
    return int(std::count(args.begin(), args.end(), "-i"));
}

// Neither uid has an entry in c.avatars, so no picture is added as an input and the chain goes
// from the subtitles straight to the pixel format.
TEST(FilterGraph, NoAvatarsOnlySubtitlesAndFormat) {
    auto c = videoContext();
    danmuChunk chunk{0, kOpenEnd, {rec(1, 5), rec(2, 6)}};
    EXPECT_EQ(c.filterGraph(chunk, "a.ass"),
              kFit1080 + "subtitles=filename='a.ass'[b0];\n[b0]format=yuv420p[v]");
    auto args = c.chunkArgs(chunk, "a.ass", false);
    EXPECT_EQ(inputs(args), 1);
}

// An ffmpeg filter label can be consumed once, so an avatar drawn three times needs split=3 to
// give each overlay its own copy. The y values are lane * 60 + 6, where 6 centres a 48 avatar in a
// row of 60: lanes 0, 1 and 2 give 6, 66 and 126. For the first comment x is 1920 at t=1 and 1920
// - 2078 = -158 at t=11, so it enters just past the right edge and is gone, text and all, ten
// seconds later.
TEST(FilterGraph, OneCommenterThreeCommentsSplitsOneInput) {
    auto c = videoContext();
    c.avatars = {{7, "/v/avatar_cache/7_x.png"}};
    danmuChunk chunk{0, kOpenEnd, {rec(1, 7, 0), rec(2, 7, 1, 200), rec(3, 7, 2)}};
    EXPECT_EQ(
        c.filterGraph(chunk, "a.ass"),
        kFit1080 +
            "subtitles=filename='a.ass'[b0];\n"
            "[1:v]scale=48:48,split=3[av1_0][av1_1][av1_2];\n"
            "[b0][av1_0]overlay=x='1920-(1920+158)*(t-1.000)/10':y=6:enable='between(t,1.000,"
            "11.000)'[s0];\n"
            "[s0][av1_1]overlay=x='1920-(1920+258)*(t-2.000)/10':y=66:enable='between(t,2.000,"
            "12.000)'[s1];\n"
            "[s1][av1_2]overlay=x='1920-(1920+158)*(t-3.000)/10':y=126:enable='between(t,3.000,"
            "13.000)'[s2];\n"
            "[s2]format=yuv420p[v]");
    auto args = c.chunkArgs(chunk, "a.ass", false);
    // The video and one picture, though the picture is drawn three times.
    EXPECT_EQ(inputs(args), 2);
    EXPECT_EQ(after(args, "-i"), "/v/in.mp4");
}

TEST(FilterGraph, NegativeOffsetDropsCommentsThatLeftBeforeTheChunk) {
    auto c = videoContext();
    // The offset is added to the record times: 5, 25 and 26 become -15, 5 and 6. With ten seconds
    // on screen, the first is over at -5.
    c.offset = -20;
    c.avatars = {{1, "/a/1.png"}, {2, "/a/2.png"}};
    // uid 1 at L = -15 left the screen at -5: no input, no copy, no overlay.
    danmuChunk chunk{0, kOpenEnd, {rec(5, 1), rec(25, 2), rec(26, 1, 1)}};
    // Avatar labels follow the input number, so av1 is uid 2's picture here. Overlay labels follow
    // the record's place in the chunk, so the dropped record 0 leaves a gap and the chain starts
    // at s1. A comment drawn once needs no split, and its label has no copy number.
    EXPECT_EQ(
        c.filterGraph(chunk, "a.ass"),
        kFit1080 +
            "subtitles=filename='a.ass'[b0];\n"
            "[1:v]scale=48:48[av1];\n"
            "[2:v]scale=48:48[av2];\n"
            "[b0][av1]overlay=x='1920-(1920+158)*(t-5.000)/10':y=6:enable='between(t,5.000,15."
            "000)'[s1];\n"
            "[s1][av2]overlay=x='1920-(1920+158)*(t-6.000)/10':y=66:enable='between(t,6.000,16."
            "000)'[s2];\n"
            "[s2]format=yuv420p[v]");
    auto args = c.chunkArgs(chunk, "a.ass", false);
    ASSERT_EQ(inputs(args), 3);
    EXPECT_TRUE(has(args, "/a/2.png"));
    EXPECT_TRUE(has(args, "/a/1.png"));
    // uid 2 comes first: its first drawn comment comes first.
    EXPECT_LT(std::find(args.begin(), args.end(), "/a/2.png"),
              std::find(args.begin(), args.end(), "/a/1.png"));
}

TEST(FilterGraph, EntryOffsetsSignedWithThreeDecimals) {
    auto c = videoContext();
    c.avatars = {{1, "/a/1.png"}, {2, "/a/2.png"}};
    // Times in the graph count from the chunk's start at 100. The comment at 112.5 enters at 12.5
    // and would leave at 22.5, but its window is cut at 20, the chunk's length. The one at exactly
    // 100 gives an offset of zero, printed with a plus sign.
    danmuChunk chunk{100, 120, {rec(112.5, 1), rec(100, 2)}};
    auto g = c.filterGraph(chunk, "a.ass");
    EXPECT_NE(g.find("*(t-12.500)/10':y=6:enable='between(t,12.500,20.000)'[s0]"),
              std::string::npos)
        << g;
    EXPECT_NE(g.find("*(t+0.000)/10':y=6:enable='between(t,0.000,10.000)'[s1]"), std::string::npos)
        << g;
    // A comment that entered before the chunk is shown from its start, offset positive.
    chunk.records = {rec(95, 1)};
    // It entered at 95, five seconds early: at t=0 it is already halfway across, and it leaves at
    // 5. The window starts at 0 while the position keeps the true entry time, so the movement
    // carries on smoothly from the chunk before.
    g = c.filterGraph(chunk, "a.ass");
    EXPECT_NE(g.find("*(t+5.000)/10':y=6:enable='between(t,0.000,5.000)'"), std::string::npos) << g;
}

// The last argument of chunkArgs tells whether the chunk is one of several. A whole video copies
// its sound and needs neither seek nor length; the question mark in 0:a? lets ffmpeg go on when
// the input has no sound.
TEST(ChunkArgs, AudioCutAndLength) {
    auto c = videoContext();
    danmuChunk single{0, kOpenEnd, {rec(1, 5)}};
    auto args = c.chunkArgs(single, "a.ass", false);
    EXPECT_EQ(after(args, "-c:a"), "copy");
    EXPECT_FALSE(has(args, "-t"));
    EXPECT_FALSE(has(args, "-ss"));
    EXPECT_EQ(after(args, "-movflags"), "+faststart");
    EXPECT_EQ(after(args, "-map"), "[v]");
    EXPECT_EQ(after(args, "-filter_complex_threads"), "1");
    EXPECT_TRUE(has(args, "0:a?"));

    // Cut chunks are picture only, every frame kept as it comes; the join adds the sound.
    danmuChunk middle{10.5, 30.25, {rec(12, 5)}};
    args = c.chunkArgs(middle, "a.ass", true);
    EXPECT_EQ(after(args, "-ss"), "10.500000");
    // Options before -i apply to the input: ffmpeg seeks there and the timestamps start again near
    // zero, which the graph's chunk-relative times depend on. After -i the same option would cut
    // the output instead, with t still counted from the video's start.
    EXPECT_LT(std::find(args.begin(), args.end(), "-ss"),
              std::find(args.begin(), args.end(), "-i"));
    EXPECT_TRUE(has(args, "-an"));
    EXPECT_FALSE(has(args, "0:a?"));
    EXPECT_FALSE(has(args, "-c:a"));
    EXPECT_EQ(after(args, "-vsync"), "passthrough");
    // 30.25 - 10.5, the length of the chunk and not its end time.
    EXPECT_EQ(after(args, "-t"), "19.750000");
    // With no frame grid set, the picture is not shifted and the graph opens directly with the
    // subtitles.
    EXPECT_TRUE(c.filterGraph(middle, "a.ass", nullptr, true).starts_with("[0:v]subtitles"));

    // An open end leaves out -t, so the last chunk runs to the end of the video. It is still a cut
    // chunk and carries no sound.
    danmuChunk last{30.25, kOpenEnd, {rec(31, 5)}};
    args = c.chunkArgs(last, "a.ass", true);
    EXPECT_FALSE(has(args, "-t"));
    EXPECT_TRUE(has(args, "-an"));
}

// At 25 frames a second a cut at 10.2 would fall right on a frame, and rounding could put that
// frame in both chunks or in neither. Cutting at 10.18, midway between the frames at 10.16 and
// 10.20, leaves no doubt. The frame at 10.20 then arrives at t=0.02, and setpts moves it back to 0
// so that the overlays' times still fit.
TEST(ChunkArgs, CutHalfAFrameBeforeTheFirstFrameOnTheChunkClock) {
    auto c = videoContext();
    c.grid = {25, 0};  // half a frame: 0.02 s
    struct tc {
        danmuChunk chunk;
        // The first chunk has no seek to move, so its length gives up the half frame: 10.2 - 0.02
        // = 10.18. In the second both ends move by the same amount, and the length stays 30.4 -
        // 10.2 = 20.2.
        std::string seek, length, graphStart;
    } cases[] = {
        {{0, 10.2, {rec(1, 5)}}, "<none>", "10.180000", "[0:v]subtitles"},
        {{10.2, 30.4, {rec(12, 5)}},
         "10.180000",
         "20.200000",
         "[0:v]setpts=PTS-0.020000/TB[in];\n[in]subtitles"},
        {{30.4, kOpenEnd, {rec(31, 5)}}, "30.380000", "<none>", "[0:v]setpts=PTS-0.020000/TB"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.chunk.start);
        auto args = c.chunkArgs(t.chunk, "a.ass", true);
        EXPECT_EQ(after(args, "-ss"), t.seek);
        EXPECT_EQ(after(args, "-t"), t.length);
        EXPECT_TRUE(c.filterGraph(t.chunk, "a.ass", nullptr, true).starts_with(t.graphStart))
            << c.filterGraph(t.chunk, "a.ass", nullptr, true);
    }
    // The first frame shows late: the first chunk is read from half a frame before it.
    c.grid = {25, 1.0};
    // 1.0 - 0.02 = 0.98. Unlike a chunk starting at 0, this one has room for the half frame before
    // it, so it gets both the seek and the setpts shift.
    danmuChunk first{1.0, 10.2, {rec(1, 5)}};
    EXPECT_EQ(after(c.chunkArgs(first, "a.ass", true), "-ss"), "0.980000");
    EXPECT_TRUE(
        c.filterGraph(first, "a.ass", nullptr, true).starts_with("[0:v]setpts=PTS-0.020000/TB"));
}

// With no video file, the input is a transparent canvas made by lavfi and the output is ProRes
// 4444, whose pixel format keeps the alpha channel.
TEST(ChunkArgs, OverlayModeCanvasAndProres) {
    burnContext c;
    c.meta = danmuMeta{1280, 720, 40, 0};
    c.avatars = {{3, "/a/3.png"}};
    danmuChunk chunk{0, kOpenEnd, {rec(2, 3), rec(4.25, 3)}};
    // An open chunk with no video to end it lasts until its last comment has left: 4.25 + 10. The
    // canvas below is made half a second longer, 14.75.
    EXPECT_DOUBLE_EQ(c.chunkDuration(chunk), 14.25);
    auto args = c.chunkArgs(chunk, "a.ass", false);
    EXPECT_EQ(after(args, "-f"), "lavfi");
    EXPECT_EQ(after(args, "-i"), "color=c=black@0:s=1280x720:d=14.75:r=30,format=rgba");
    EXPECT_EQ(after(args, "-c:v"), "prores_ks");
    EXPECT_EQ(after(args, "-profile:v"), "4444");
    EXPECT_EQ(after(args, "-pix_fmt"), "yuva444p10le");
    EXPECT_FALSE(has(args, "-c:a"));
    auto g = c.filterGraph(chunk, "a.ass");
    EXPECT_EQ(g.find("subtitles"), std::string::npos);
    // The avatar is 32 for a font size of 40, the same four fifths as 48 for 60.
    EXPECT_EQ(g.substr(0, 35), "[1:v]scale=32:32,split=2[av1_0][av1");
    EXPECT_TRUE(g.ends_with("[s1]format=yuva444p10le[v]")) << g;
    EXPECT_NE(g.find("[0:v][av1_0]overlay"), std::string::npos) << g;

    // A closed chunk takes its length from its own bounds, 15 - 5, even with no comments in it.
    danmuChunk finite{5, 15, {}};
    EXPECT_DOUBLE_EQ(c.chunkDuration(finite), 10);
}

// The table is in order of preference: QSV when it is there, then libx264 as the fallback. A
// positive bitrate replaces the quality option; zero and negative values both mean quality mode,
// as the -5 row shows.
TEST(EncoderTable, Rows) {
    struct tc {
        int64_t bitrate;
        bool qsv;
        std::vector<std::pair<std::string, std::vector<std::string>>> want;
    } cases[] = {
        {0, false, {{"libx264", {"-crf", "18", "-preset", "medium"}}}},
        {0,
         true,
         {{"h264_qsv", {"-global_quality", "22", "-preset", "medium"}},
          {"libx264", {"-crf", "18", "-preset", "medium"}}}},
        {3000,
         true,
         {{"h264_qsv", {"-b:v", "3000k"}}, {"libx264", {"-b:v", "3000k", "-preset", "medium"}}}},
        {-5, false, {{"libx264", {"-crf", "18", "-preset", "medium"}}}},
    };
    for (auto& c : cases) {
        auto got = encoderTable(c.bitrate, c.qsv);
        ASSERT_EQ(got.size(), c.want.size()) << c.bitrate;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.want[i].first);
            EXPECT_EQ(got[i].opts, c.want[i].second);
        }
    }
}

TEST(QsvAvailable, ProbesOncePerPath) {
    int probes = 0;
    setQsvProbe([&](const std::string& p) {
        ++probes;
        return p == "/good/ffmpeg";
    });
    // An answer left over from an earlier caller would hide the first probe and upset the counts
    // below.
    resetQsvCache();
    EXPECT_TRUE(qsvAvailable("/good/ffmpeg"));
    EXPECT_TRUE(qsvAvailable("/good/ffmpeg"));
    EXPECT_EQ(probes, 1);
    // buildEncoders asks through the same cache: the probe for the other path brings the count to
    // 2, so this call added none.
    EXPECT_EQ(buildEncoders(0, "/good/ffmpeg").front().name, "h264_qsv");
    EXPECT_FALSE(qsvAvailable("/other/ffmpeg"));
    EXPECT_EQ(probes, 2);
    EXPECT_EQ(buildEncoders(0, "/other/ffmpeg").size(), 1u);
    EXPECT_TRUE(qsvAvailable("/good/ffmpeg"));  // one path remembered: probed again
    EXPECT_EQ(probes, 3);
    // The probe holds a reference to the local counter, so it must be gone before this function
    // returns. The cache is emptied too, so that its made-up answer does not reach later callers.
    setQsvProbe(nullptr);
    resetQsvCache();
}

// A Status with no value means success, so EXPECT_FALSE on renderChunk checks that the chunk was
// rendered. The fake runner fails for QSV and succeeds for libx264; the name that worked is kept
// in c.encoder, and the next chunk goes straight to it.
TEST(RenderChunk, FallbackKeepsTheEncoderThatWorked) {
    TmpDir dir;
    auto c = videoContext();
    c.dir = dir.str();
    c.sprites = false;  // only the encoder runs here
    std::vector<std::string> tried;
    c.encoders = [](int64_t b, const std::string&) { return encoderTable(b, true); };
    c.run = [&](const std::string&, const std::vector<std::string>& args, const std::string& d,
                const ffmpegRunCtl&) -> Status {
        EXPECT_EQ(d, dir.str());
        std::string enc = after(args, "-c:v");
        tried.push_back(enc);
        // The output path is the last argument. The first two tries belong to p0, QSV and then its
        // fallback, and the third to p1. A renewed QSV try on the second chunk would fail here as
        // well as in the final list.
        EXPECT_EQ(args.back(), enc == "h264_qsv" || tried.size() <= 2 ? "/v/p0.mp4" : "/v/p1.mp4");
        return enc == "h264_qsv" ? Status(Error("exit status 1")) : std::nullopt;
    };
    danmuChunk chunk{0, 10, {rec(1, 5)}};
    EXPECT_FALSE(c.renderChunk(chunk, "a.ass", "/v/p0.mp4", true));
    EXPECT_EQ(c.encoder, "libx264");
    EXPECT_FALSE(c.renderChunk(chunk, "a.ass", "/v/p1.mp4", true));
    EXPECT_EQ(tried, (std::vector<std::string>{"h264_qsv", "libx264", "libx264"}));

    // When no encoder is left to try, the caller gets the runner's error behind a fixed prefix.
    c.run = [](const std::string&, const std::vector<std::string>&, const std::string&,
               const ffmpegRunCtl&) -> Status { return Error("exit status 8"); };
    auto err = c.renderChunk(chunk, "a.ass", "/v/p2.mp4", true);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "ffmpeg 运行失败：exit status 8");
}

}  // namespace
}  // namespace zl

namespace zl {
namespace {

// The banner sets traps for a loose pattern: an audio stream comes before the video, and
// 0x31637661 looks like a width and height. The duration is 2 * 60 + 0.03 seconds.
TEST(FFmpegOutput, BannerAndProgressReports) {
    auto p = probeFromBanner(
        "Input #0, mov,mp4\n  Duration: 00:02:00.03, start: 0.000000, bitrate: 5 kb/s\n"
        "  Stream #0:0[0x1](und): Audio: aac (LC), 44100 Hz, mono\n"
        "  Stream #0:1[0x2](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(tv, "
        "progressive), 1920x1080 [SAR 1:1 DAR 16:9], 30 fps\n");
    EXPECT_DOUBLE_EQ(p.duration, 120.03);
    EXPECT_EQ(p.width, 1920);
    EXPECT_EQ(p.height, 1080);
    EXPECT_EQ(p.fps, 30);
    EXPECT_EQ(p.firstFrame, 0);
    // Text that matches nothing leaves the fields at zero, which stands for unknown and is not
    // reported as an error.
    auto none = probeFromBanner("no such file");
    EXPECT_EQ(none.duration, 0);
    EXPECT_EQ(none.width, 0);
    EXPECT_EQ(none.fps, 0);

    // The frame grid: tbr over the average rate, NTSC rates exact, the first frame's time.
    struct grid {
        const char* rates;
        const char* shown;
        double fps, first;
    } grids[] = {
        {"29.98 fps, 30 tbr, 1k tbn", "n:   0 pts:    323 pts_time:0.323", 30, 0.323},
        {"29.97 fps, 29.97 tbr, 90k tbn", "", 30000.0 / 1001, 0},
        {"23.98 tbr", "n:   0 pts:      0 pts_time:0 ", 24000.0 / 1001, 0},
        {"25 fps, 1k tbn", "n:   0 pts: -40 pts_time:-0.04", 25, 0},
        {"90000 tbr", "n:   0 pts:  1 pts_time:99999", 0, 0},
    };
    // Each row is set into a video stream line followed by a showinfo line, which gives the first
    // frame's time. Without tbr the average fps is used. Rates and times out of range, such as
    // 90000 tbr or a first frame at 99999, fall back to 0, and so does a negative first time.
    for (const auto& g : grids) {
        auto q = probeFromBanner(
            std::string("  Stream #0:0: Video: h264, yuv420p, 640x360 [SAR 1:1 DAR 16:9], ") +
            g.rates + "\n[Parsed_showinfo_0 @ 0x1] " + g.shown + "\n");
        EXPECT_DOUBLE_EQ(q.fps, g.fps) << g.rates;
        EXPECT_DOUBLE_EQ(q.firstFrame, g.first) << g.shown;
    }

    struct tc {
        const char* report;
        double want;
    } cases[] = {
        {"frame=1\nout_time_us=1500000\nprogress=continue\n", 1.5},
        // Only a complete block counts: the last one may still be being written.
        {"out_time_us=1000000\nprogress=continue\nout_time_us=2000000\n", 1.0},
        {"out_time_us=N/A\nprogress=continue\n", -1},
        {"", -1},
    };
    // Times come in microseconds, so 1500000 reads as 1.5. The value -1 means that no time is
    // known yet, which keeps it apart from a real 0.
    for (const auto& c : cases) EXPECT_EQ(progressSeconds(c.report), c.want) << c.report;
}

}  // namespace
}  // namespace zl

namespace zl {
namespace {

TEST(FilterGraph, TextSpritesSlideWithTheirAvatarsAndOddRowsTakeARowMore) {
    auto c = videoContext();
    c.avatars = {{7, "/v/avatar_cache/7_x.png"}, {8, "/v/avatar_cache/8_x.png"}};
    danmuChunk chunk{0, kOpenEnd, {rec(1, 7, 1), rec(2, 8, 2), rec(3, 8, 3)}};
    spriteRun sp;
    // Members are indexes into chunk.records, in step with the sprites list: records 0 and 1 have
    // sprites, and record 2 stays in the subtitles.
    sp.plan.members = {0, 1};
    // Each sprite holds its box in the atlas, its offset from the text's anchor, and whether the
    // avatar is already painted in. The first one has it, so uid 7's picture is not needed as an
    // input.
    sp.sprites = {textSprite{{1, 1, 50, 20}, -10, 2, true},
                  textSprite{{53, 1, 40, 20}, 2, 3, false}};
    sp.atlasBase = "atlas.png";
    sp.restAssBase = "rest.ass";  // the third comment is no sprite
    auto args = c.chunkArgs(chunk, "a.ass", false, &sp);
    // The video, uid 8's avatar (its comments overlay it on their own), the atlas.
    EXPECT_EQ(inputs(args), 3);
    EXPECT_NE(std::find(args.begin(), args.end(), "atlas.png"), args.end());
    EXPECT_EQ(std::find(args.begin(), args.end(), "/v/avatar_cache/7_x.png"), args.end());
    // Both sprites share an anchor at 1979, so the offsets -10 and 2 give 1969 and 1981. They move
    // 2078 in ten seconds, the same 1920 + 158 as an avatar's overlay, so text and avatar stay
    // together. In yuv420p one chroma row covers two picture rows, so a sprite has to start on an
    // even one: row 120 + 3 = 123 becomes 122, and the crop takes one more row above, from 0 with
    // height 21, which leaves the text where it was.
    EXPECT_EQ(c.filterGraph(chunk, "a.ass", &sp),
              "[0:v]subtitles=filename='rest.ass'[b0];\n"
              "[2:v]split=2[tx0][tx1];\n"
              "[tx0]crop=50:20:1:1[tc0];\n"
              "[tx1]crop=40:21:53:0[tc1];\n"  // row 123 is odd: from one row higher, at 122
              "[1:v]scale=48:48,split=2[av1_0][av1_1];\n"
              "[b0][tc0]overlay=x='1969-2078*(t-1.000)/10':y=62:enable='between(t,1.000,11.000)'"
              "[x0];\n"
              "[x0][tc1]overlay=x='1981-2078*(t-2.000)/10':y=122:enable='between(t,2.000,12.000)'"
              "[x1];\n"
              "[x1][av1_0]overlay=x='1920-(1920+158)*(t-2.000)/10':y=126:enable='between(t,"
              "2.000,12.000)'[s1];\n"
              "[s1][av1_1]overlay=x='1920-(1920+158)*(t-3.000)/10':y=186:enable='between(t,"
              "3.000,13.000)'[s2];\n"
              "[s2]format=yuv420p[v]");
}

}  // namespace
}  // namespace zl

namespace zl {
namespace {

// Overlaying each sprite on a band of the frame must give the picture of the plain chain,
// pixel for pixel: real runs of both graphs over the same chunk, compared frame by frame.
TEST(FilterGraph, BandsDrawThePictureOfThePlainChain) {
    if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    TmpDir dir;
    // Runs inside the temporary directory, so the bare file names in the arguments resolve there.
    // As with the other Status values, an empty result means success.
    auto quiet = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-nostdin", "-loglevel", "error"});
        return runFFmpeg("/usr/bin/ffmpeg", args, dir.str(), ffmpegRunCtl{});
    };
    // Three seconds at ten frames a second make the 30 frames counted below. FFV1 is lossless, so
    // both graphs read the very same pixels.
    ASSERT_FALSE(quiet({"-f", "lavfi", "-i", "testsrc2=s=640x360:r=10:d=3,format=yuv420p", "-c:v",
                        "ffv1", "in.mkv"}));
    burnContext c;
    c.ffmpegFile = "/usr/bin/ffmpeg";
    c.videoFile = "in.mkv";
    c.dir = dir.str();
    c.meta = danmuMeta{640, 360, 20, 0};
    c.frameW = 640;
    c.frameH = 360;
    // Avatars of two colours, half of the commenters without one.
    for (int64_t uid : {1, 2}) {
        picture p{8, 8, std::vector<uint8_t>(8 * 8 * 4, 255)};
        // Lowers one byte of each white pixel: index 1 is green for uid 1, index 2 is blue for uid
        // 2. Two colours make a mix-up of avatars visible in the hashes.
        for (size_t i = 0; i < p.rgba.size(); i += 4) p.rgba[i + size_t(uid)] = 40;
        std::string path = dir.str(goSprintf("av%d.png", uid));
        std::ofstream(path, std::ios::binary) << *encodePng(circleAvatar(p, 64));
        c.avatars[uid] = path;
    }
    // Every lane, one comment after another, so that sprites lie across every band edge, right
    // above and below one, and overlapping in time with those of the lanes beside them.
    danmuChunk chunk{0, kOpenEnd, {}};
    // A font size of 20 in a height of 360 gives 18 lanes, so 54 comments fill each lane three
    // times. They enter from -8 to 2.6 and stay ten seconds, so each is on screen at some point of
    // the three-second clip, many from its first frame. The uids run from 1 to 4, and 3 and 4 have
    // no avatar.
    for (int i = 0; i < 54; ++i) {
        danmuRecord r;
        r.t = -8 + 0.2 * i;
        r.uid = 1 + i % 4;
        r.name = goSprintf("观众%d", r.uid);
        r.content = goSprintf("弹幕 gjpq %d", i);
        r.lane = i % 18;
        r.width = textWidth(speakerText(r.name, r.uid, r.content), c.meta.fontSize);
        chunk.records.push_back(r);
    }
    ASSERT_FALSE(writeChunkAss(dir.str("a.ass"), c.meta, chunk, 0, avatarSize(c.meta.fontSize),
                               avatarGap(c.meta.fontSize)));
    auto prep = c.prepareChunk(chunk, "a.ass");
    ASSERT_TRUE(prep.sp);
    // Renders the chunk with bands on or off and returns the graph with the frame hashes. The
    // graph is written to disk before the run, and its temporary stream closes at the end of the
    // statement, so ffmpeg finds a whole file. The framemd5 output has one line per frame, so
    // equal text means equal pictures.
    auto frames = [&](const spriteRun* sp, bool bands, const std::string& name) {
        c.bands = bands;
        std::string graph = c.filterGraph(chunk, "a.ass", sp);
        std::ofstream(dir.str("a_graph.txt")) << graph;
        auto args = c.chunkArgs(chunk, "a.ass", false, sp);
        args.insert(args.end(), {"-f", "framemd5", name});
        auto err = quiet(args);
        EXPECT_FALSE(err) << err->message() << "\n" << graph;
        std::ifstream in(dir.str(name));
        std::stringstream ss;
        ss << in.rdbuf();
        return std::make_pair(graph, ss.str());
    };
    // Once with text sprites and once with subtitles and avatars alone, since both kinds of
    // overlay can go on bands.
    for (const spriteRun* sp :
         {static_cast<const spriteRun*>(&*prep.sp), static_cast<const spriteRun*>(nullptr)}) {
        auto [plainGraph, plain] = frames(sp, false, "plain.md5");
        auto [bandGraph, banded] = frames(sp, true, "banded.md5");
        // On bands; text sprites, taller than a lane, are cut by band edges and go on two.
        EXPECT_EQ(plainGraph.find("vstack"), std::string::npos);
        EXPECT_NE(bandGraph.find("vstack=inputs="), std::string::npos) << bandGraph;
        if (sp) {
            EXPECT_NE(bandGraph.find("]split=2["), std::string::npos) << bandGraph;
        }
        // Takes away the header lines before the first frame's line, which begins with "0,".
        // Without this count, two runs that both produced no frames would pass as equal.
        EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n') -
                      std::count(plain.begin(), plain.begin() + plain.find("0,"), '\n'),
                  30);
        EXPECT_EQ(banded, plain);
    }
    // The sprites drew something: the source's own frames differ.
    ASSERT_FALSE(quiet({"-i", "in.mkv", "-f", "framemd5", "source.md5"}));
    std::ifstream in(dir.str("source.md5"));
    std::stringstream source;
    source << in.rdbuf();
    EXPECT_NE(source.str(), frames(&*prep.sp, true, "again.md5").second);
}

}  // namespace
}  // namespace zl

namespace zl {
namespace {

TEST(RunFFmpeg, ProgressOfARealRunAndCancelBeforeStart) {
    if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    TmpDir dir;
    std::vector<double> seen;
    ffmpegRunCtl ctl;
    ctl.progressFile = dir.str("p.txt");
    ctl.progress = [&](double s) { seen.push_back(s); };
    auto err = runFFmpeg("/usr/bin/ffmpeg",
                         {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                          "color=s=64x64:d=2:r=10", "-f", "null", "-"},
                         dir.str(), ctl);
    // The streamed message is evaluated only when the assertion fails, that is when err holds a
    // value, so the empty case is not dereferenced.
    ASSERT_FALSE(err) << err->message();
    // The report is read once more after the run: its last block is always seen.
    ASSERT_FALSE(seen.empty());
    // The tolerance covers a last report that is one frame short, 0.1 s at ten frames a second.
    EXPECT_NEAR(seen.back(), 2.0, 0.15);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // The progress file belongs to the run and is removed when it ends.
    EXPECT_FALSE(std::filesystem::exists(dir.str("p.txt")));

    // With the context already cancelled, even a command that would succeed gives the cancel
    // error.
    ctl.ctx.cancel();
    err = runFFmpeg("/usr/bin/ffmpeg", {"-version"}, dir.str(), ctl);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "已取消");
}

}  // namespace
}  // namespace zl

namespace zl {
namespace {

// The layout grows in one direction until it has the picture's shape. For 720x1280 the width stays
// 1920 and the height becomes 1280 * 1920 / 720 = 3413.3, rounded to 3413; for 1920x800 the height
// stays 1080 and the width becomes 1920 * 1080 / 800 = 2592. The font size does not change.
TEST(VideoCanvas, OneFactorFromTheLayoutToThePicture) {
    struct tc {
        int w, h;
        int64_t wantX, wantY;
    } cases[] = {
        {1920, 1080, 1920, 1080}, {1280, 720, 1920, 1080},  // the same shape: as it is
        {720, 1280, 1920, 3413},                            // upright: more room down
        {1920, 800, 2592, 1080},                            // wide: more room across
        {0, 0, 1920, 1080},                                 // size unknown
    };
    for (const auto& c : cases) {
        auto m = videoCanvas(danmuMeta{1920, 1080, 60, 7}, c.w, c.h);
        EXPECT_EQ(m.playResX, c.wantX) << c.w << "x" << c.h;
        EXPECT_EQ(m.playResY, c.wantY) << c.w << "x" << c.h;
        EXPECT_EQ(m.fontSize, 60);
        // The two scales differ slightly because the canvas is rounded to whole units, hence the
        // tolerance. An unknown size has no scale to compare.
        if (c.w > 0) {
            EXPECT_NEAR(double(c.w) / double(m.playResX), double(c.h) / double(m.playResY), 1e-3);
        }
    }
}

}  // namespace
}  // namespace zl

namespace zl {
namespace {

TEST(MemoryEstimate, EncoderByThreadsAndAPictureOrABandForEachCommentDrawn) {
    auto c = videoContext();
    c.frameW = 1920;
    c.frameH = 1080;
    const int64_t px = int64_t(1920) * 1080;
    // 12 bytes a pixel for each thread plus 224 fixed: at 15 threads that is 404 * 2073600, about
    // 838 million bytes.
    EXPECT_EQ(encoderMemory(1920, 1080, 15), px * (12 * 15 + 224));  // about the measured 828 MB
    EXPECT_EQ(encoderMemory(1920, 1080, 3), px * (12 * 3 + 224));    // and 535 MB
    EXPECT_EQ(encoderMemory(160, 90, 5), int64_t(256) << 20);        // small pictures: the floor
    EXPECT_EQ(plainEncodeMemory(1920, 1080, 15), px * (12 * 15 + 224 + 48));  // 927-956 MB
    danmuChunk none{0, 10, {}};
    EXPECT_EQ(c.memoryEstimate(none, 5), encoderMemory(1920, 1080, 5));
    // Two drawn; one left before the chunk began, so it costs nothing.
    danmuChunk some{20, 30, {rec(5, 1), rec(21, 2), rec(25, 3)}};
    // Each comment drawn costs 1.8 bytes per pixel of the frame, about 3.7 million here. The one
    // from 5 was gone at 15, before the chunk's start at 20.
    EXPECT_EQ(c.memoryEstimate(some, 5), encoderMemory(1920, 1080, 5) + 2 * px * 9 / 5);
    // Enough for bands: a fifth as much each, unless the frame cannot be banded.
    danmuChunk many{20, 30, {}};
    for (int i = 0; i < 20; ++i) many.records.push_back(rec(20 + 0.1 * i, i, i % 16));
    // On bands a comment costs 0.4 bytes per pixel instead of 1.8, 829440 against 3732480 for this
    // frame. The last row has a font size of 150, and 1080 / 150 makes 7 full lanes, one too few
    // for bands.
    struct tc {
        int w, h;
        int64_t fontSize;
        bool bands;
        int64_t each;
    } cases[] = {
        {1920, 1080, 60, true, px * 2 / 5},
        {1920, 1080, 60, false, px * 9 / 5},                   // bands off
        {1920, 1079, 60, true, int64_t(1920) * 1079 * 9 / 5},  // odd height
        {1920, 1080, 150, true, px * 9 / 5},                   // fewer than eight lanes high
    };
    for (const auto& t : cases) {
        c.frameW = t.w;
        c.frameH = t.h;
        c.meta.fontSize = t.fontSize;
        c.bands = t.bands;
        EXPECT_EQ(c.memoryEstimate(many, 5), encoderMemory(t.w, t.h, 5) + 20 * t.each)
            << t.h << " " << t.fontSize;
    }
}

}  // namespace
}  // namespace zl
