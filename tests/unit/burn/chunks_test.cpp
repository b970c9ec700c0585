/*
 * Checks the steps that cut a long comment track into pieces and put the pieces together again.
 * splitDanmuChunks divides the records by time, alignChunks moves the cuts onto video frames,
 * writeChunkAss writes one chunk's subtitles and concatChunks joins the rendered parts.
 * formatSeconds and chunkAssTime turn times into text for ffmpeg and for the subtitle file.
 * Expected values are written out in full, so a changed rule shows up as a changed number. No real
 * ffmpeg is started: the join gets a lambda that records its arguments.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "burn/chunks.h"
#include "tmpdir.h"

namespace zl {
namespace {

danmuRecord rec(double t, int64_t uid = 1) {
    danmuRecord r;
    r.t = t;
    r.uid = uid;
    r.name = "u";
    r.content = "c";
    return r;
}

// times({{80, 0}, {1, 100}}, 1) gives comments at 0 to 79 s and one at 100 s. A step of 0 puts a
// whole group at one instant.
std::vector<danmuRecord> times(std::initializer_list<std::pair<int, double>> runs, double step) {
    // runs: (count, first time); each run spaced by step
    std::vector<danmuRecord> out;
    for (auto [n, t0] : runs)
        for (int i = 0; i < n; ++i) out.push_back(rec(t0 + i * step));
    return out;
}

struct span {
    double start, end;
    size_t count;        // the chunk's own records
    size_t carried = 0;  // earlier ones still on screen at its start
};

// A chunk takes 80 records and then runs on for 10 s after the last of them, taking in what falls
// inside. With one comment a second the 80th is at 79, so the chunk ends at 89; an offset of -5
// makes that 84. If no record is left after that end, the chunk stays open.
TEST(SplitDanmuChunks, Cases) {
    struct tc {
        const char* name;
        std::vector<danmuRecord> records;
        double offset, maxEnd;
        std::vector<span> want;
    };
    // In the row at 30 a second the cut falls at record 240, so at 240 / 30 = 8 s. All 240 are
    // less than 10 s old by then and are carried into the next chunk. In the maxEnd row the second
    // chunk is capped at 12 although its comments start at 20, so those 80 count as carried in the
    // third. A comment from 0.79 is gone exactly at 10.79 and is not carried.
    std::vector<tc> cases = {
        {"none", {}, 0, 0, {}},
        {"80 give one open chunk", times({{80, 0}}, 1), 0, 0, {{0, kOpenEnd, 80}}},
        {"81 spread give two",
         times({{80, 0}, {1, 100}}, 1),
         0,
         0,
         {{0, 89, 80}, {89, kOpenEnd, 1}}},
        {"200 within 5 s: the extension swallows the rest",
         times({{200, 0}}, 0.025),
         0,
         0,
         {{0, kOpenEnd, 200}}},
        // 30 a second: 80 reach to 12.63, 380 would join; the chunk is cut after 240.
        {"a chunk's own comments are bounded by count",
         times({{400, 0}}, 1.0 / 30),
         0,
         0,
         {{0, 8, 240}, {8, kOpenEnd, 160, 240}}},
        // ... but not below a second: a burst at one instant stays together.
        {"a burst at one instant is not cut",
         times({{300, 0}, {80, 30}}, 0),
         0,
         0,
         {{0, 10, 300}, {10, kOpenEnd, 80}}},
        {"maxEnd caps a chunk's end",
         times({{80, 0}, {81, 20}}, 0.01),
         0,
         12,
         {{0, 10.79, 80}, {10.79, 12, 80}, {12, kOpenEnd, 1, 80}}},
        {"the extension swallowing the rest still ends open",
         times({{80, 0}, {100, 20}}, 0.01),
         0,
         60,
         {{0, 10.79, 80}, {10.79, kOpenEnd, 100}}},
        {"offset moves the times",
         times({{80, 0}, {10, 100}}, 1),
         -5,
         0,
         {{0, 84, 80}, {84, kOpenEnd, 10}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = splitDanmuChunks(c.records, c.offset, c.maxEnd);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].start, c.want[i].start, 1e-9) << i;
            // Open ends are compared on their own, because the difference of two infinities is not
            // a number and fits no tolerance.
            if (std::isinf(c.want[i].end)) {
                EXPECT_TRUE(std::isinf(got[i].end)) << i;
            } else {
                EXPECT_NEAR(got[i].end, c.want[i].end, 1e-9) << i;
            }
            EXPECT_EQ(got[i].ownRecords(), c.want[i].count) << i;
            EXPECT_EQ(got[i].carried, c.want[i].carried) << i;
        }
    }
}

TEST(SplitDanmuChunks, StartNotBeforeEndGivesTenSeconds) {
    // The first end 10.79 is capped to 5; the second chunk's own end is capped to 5 again,
    // which is not after its start.
    auto records = times({{80, 0}, {81, 20}}, 0.01);
    auto got = splitDanmuChunks(records, 0, 5);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].end, 5);
    EXPECT_EQ(got[0].records.size(), 80u);
    EXPECT_EQ(got[1].start, 5);
    EXPECT_EQ(got[1].end, 15);
    // Chunks tile the time line and keep every record once, in order.
    size_t total = 0;
    // Adds up ownRecords and not records.size(), since a carried record sits in more than one
    // chunk and would be counted again.
    for (size_t i = 0; i < got.size(); ++i) {
        total += got[i].ownRecords();
        if (i > 0) {
            EXPECT_EQ(got[i].start, got[i - 1].end);
        }
    }
    EXPECT_EQ(total, records.size());
}

TEST(AlignChunks, EdgesOnFramesEveryChunkAFrameAtLeast) {
    // n edges make n - 1 chunks, each starting where the one before it ends.
    auto chunks = [](std::vector<double> edges) {
        std::vector<danmuChunk> out;
        for (size_t i = 0; i + 1 < edges.size(); ++i) out.push_back({edges[i], edges[i + 1], {}});
        return out;
    };
    struct tc {
        const char* name;
        frameGrid grid;
        std::vector<double> edges, want;
    } cases[] = {
        {"25 fps", {25, 0}, {0, 10.79, 21.01, kOpenEnd}, {0, 10.8, 21.0, kOpenEnd}},
        {"first frame late", {10, 0.35}, {0, 10.79, kOpenEnd}, {0.35, 10.75, kOpenEnd}},
        // Edges closer than a frame: each chunk still gets one.
        {"tiny chunks", {10, 0}, {0, 0.01, 0.02, 0.03, kOpenEnd}, {0, 0.1, 0.2, 0.3, kOpenEnd}},
        {"unknown grid", {0, 0}, {0, 10.79, kOpenEnd}, {0, 10.79, kOpenEnd}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = chunks(c.edges);
        alignChunks(got, c.grid);
        ASSERT_EQ(got.size() + 1, c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].start, c.want[i], 1e-9) << i;
            if (std::isinf(c.want[i + 1]))
                EXPECT_TRUE(std::isinf(got[i].end));
            else
                EXPECT_NEAR(got[i].end, c.want[i + 1], 1e-9) << i;
        }
    }
    // A single run is not cut: nothing moves.
    std::vector<danmuChunk> one{{0, kOpenEnd, {}}};
    alignChunks(one, {10, 0.35});
    EXPECT_EQ(one[0].start, 0);
}

// Three decimals, rounded: 3723.4567 becomes 3723.457.
TEST(FormatSeconds, Cases) {
    struct tc {
        double in;
        const char* want;
    } cases[] = {{12.5, "12.500"},        {0, "0.000"},       {-1.25, "-1.250"},
                 {3723.4567, "3723.457"}, {kOpenEnd, "+Inf"}, {100, "100.000"}};
    for (auto& c : cases) EXPECT_EQ(formatSeconds(c.in), c.want) << c.in;
}

// Hundredths are cut off, not rounded: 3723.456 gives .45. Yet 2.3 must give .30, although the
// double nearest to 2.3 lies slightly below it and plain truncation of 2.3 * 100 would give 229.
// Negative times become zero.
TEST(ChunkAssTime, Cases) {
    struct tc {
        double in;
        const char* want;
    } cases[] = {{0, "0:00:00.00"},
                 {-3, "0:00:00.00"},
                 {3723.456, "1:02:03.45"},
                 {2.3, "0:00:02.30"},
                 {10, "0:00:10.00"}};
    for (auto& c : cases) EXPECT_EQ(chunkAssTime(c.in), c.want) << c.in;
}

TEST(WriteChunkAss, ByteExact) {
    TmpDir dir;
    danmuMeta meta{1920, 1080, 60, 0};
    // Times in the file count from the chunk's start, so the comment at 103 s is written as
    // 0:00:03.00, and ends are capped at 10 s, the chunk's length.
    danmuChunk chunk{100, 110, {}};
    auto a = rec(103, 42);
    // Commas separate the fields of a Dialogue line, so the name field gets "A b". The text is the
    // last field and keeps its comma. In the content, braces are escaped, the backslash gets a
    // word joiner after it so that \b1 is not read as a tag, and the line break becomes a space.
    a.name = "A,b";
    a.content = "hi{\\b1}\nthere";
    a.lane = 1;
    a.width = 390;
    auto early = rec(85, 7);  // left the screen at 95, before the chunk: not written
    auto cut = rec(105, 8);   // shown 5 s of its 10 inside the chunk
    cut.name = "C";
    cut.width = 100;
    chunk.records = {early, a, cut};
    std::string path = dir.str("zelvolive_chunk_chunk_0003.ass");
    // A full run goes from x = 1978 to minus the comment's width. For width 390 that is 2368
    // pixels in 10 s; after 7 s it has moved 1657.6 and stands at 320. For width 100 it is half of
    // 2078, which ends at 939. Lane 1 at font size 60 gives y = 60.
    ASSERT_FALSE(writeChunkAss(path, meta, chunk, 0, 48, 10));
    EXPECT_EQ(slurp(path),
              "[Script Info]\n"
              "; LiveID: \n"
              "; StreamName: \n"
              "Title: zelvolive_chunk_chunk_0003.ass\n"
              "ScriptType: v4.00+\n"
              "Collisions: Normal\n"
              "PlayResX: 1920\n"
              "PlayResY: 1080\n"
              "WrapStyle: 2\n"
              "\n"
              "[V4+ Styles]\n"
              "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
              "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
              "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
              "Style: Danmu,Microsoft "
              "YaHei,60,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,"
              "20,20,2,0\n"
              "\n"
              "[Events]\n"
              "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
              "Dialogue: 0,0:00:03.00,0:00:10.00,Danmu,A b(42),20,20,2,,"
              // cut at 110 after 7 of its 10 s: it stops where the full run is then
              "{\\an7\\move(1978,60,320,60)}A,b(42):hi\\{\\\u2060b1\\} there\n"
              "Dialogue: 0,0:00:05.00,0:00:10.00,Danmu,C(8),20,20,2,,"
              "{\\an7\\move(1978,0,939,0)}C(8):c\n");
}

TEST(WriteChunkAss, UnwritableFolderFails) {
    EXPECT_TRUE(
        writeChunkAss("/nonexistent-dir/x.ass", danmuMeta{10, 10, 10, 0}, danmuChunk{}, 0, 8, 1));
}

// A quote inside a name is written as '\'': close the quoted part, add an escaped quote, open it
// again.
TEST(ConcatChunks, ListQuotingAndCleanup) {
    EXPECT_EQ(concatListText({"/r/a.mp4", "/r/it's.mp4"}),
              "file '/r/a.mp4'\nfile '/r/it'\\''s.mp4'\n");

    TmpDir dir;
    std::vector<std::string> seen;
    std::string listSeen;
    auto run = [&](const std::string& ff, const std::vector<std::string>& args,
                   const std::string& d, const ffmpegRunCtl&) -> Status {
        seen = args;
        seen.insert(seen.begin(), ff);
        EXPECT_EQ(d, dir.str());
        // Argument 6 is the list's name, right after "-i". The text has to be read during the run,
        // because the list is deleted afterwards, also when the run fails as it does here.
        listSeen = slurp(dir.str(args.at(6)));
        return Error("exit status 1");
    };
    auto err = concatChunks("/bin/ffmpeg", {"p0.mp4"}, "/r/out.mp4", dir.str(), "L.txt", run);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "拼接各分块失败：exit status 1");
    EXPECT_EQ(seen, (std::vector<std::string>{"/bin/ffmpeg", "-y", "-f", "concat", "-safe", "0",
                                              "-i", "L.txt", "-c", "copy", "/r/out.mp4"}));
    EXPECT_EQ(listSeen, "file 'p0.mp4'\n");
    EXPECT_FALSE(std::filesystem::exists(dir.str("L.txt")));

    // Picture-only parts: the sound once from the video, the picture where it starts there.
    std::vector<std::string> args;
    auto ok = [&](const std::string&, const std::vector<std::string>& a, const std::string&,
                  const ffmpegRunCtl&) -> Status {
        args = a;
        return std::nullopt;
    };
    // -itsoffset applies to the input that follows it, the list of parts, so the picture is moved
    // by 0.3 s and the sound stays put. The question mark in "1:a?" lets a video without sound
    // pass.
    ASSERT_FALSE(concatChunks("/bin/ffmpeg", {"p0.mp4"}, "/r/out.mp4", dir.str(), "L.txt", ok, {},
                              "/r/v.mkv", 0.3));
    EXPECT_EQ(args,
              (std::vector<std::string>{
                  "-y",   "-itsoffset", "0.300000",   "-f",       "concat", "-safe",     "0",
                  "-i",   "L.txt",      "-i",         "/r/v.mkv", "-map",   "0:v",       "-map",
                  "1:a?", "-movflags",  "+faststart", "-c",       "copy",   "/r/out.mp4"}));
}

}  // namespace
}  // namespace zl
