/*
 * Runs burnDanmu from the jsonl file to the finished video, with fakeFFmpeg in place of the real
 * program. testEnv puts the fake's runner into a burnEnv; burnDanmu calls it for the sprite,
 * render and join runs, and the tests then read the recorded arguments, graphs and subtitles.
 * Tests about timing wrap that runner in a lambda of their own, which holds runs back on a
 * condition variable to show which ones overlap. The rest look at the folder afterwards: the
 * result under its final name, the temporary files gone. The fake must outlive the burnEnv, whose
 * runner points to it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "burn/burn.h"
#include "core/gotext.h"
#include "tmpdir.h"

namespace zl {
namespace {

namespace fs = std::filesystem;

// Builds a jsonl file: the header line, then one comment every `step` seconds from 0. jsonlText(3,
// 1) has comments at 0, 1 and 2 s; jsonlText(200, 0.5) ends at 99.5 s. With 0 comments only the 60
// bytes of the header are left.
std::string jsonlText(int comments, double step) {
    std::string s = "{\"playResX\":320,\"playResY\":180,\"fontSize\":30,\"startTime\":0}\n";
    for (int i = 0; i < comments; ++i)
        s += "{\"t\":" + std::to_string(i * step) +
             ",\"uid\":0,\"name\":\"n\",\"avatar\":\"\",\"content\":\"c\",\"lane\":0,\"width\":"
             "90}\n";
    return s;
}

// Lists leftovers of a burn by their two name prefixes. It looks at the folder itself and not into
// folders below it, so files in "merged" are not seen.
std::vector<std::string> tempFiles(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("zelvolive_chunk_") ||
            e.path().filename().string().starts_with(".zelvolive_burn_"))
            out.push_back(e.path().filename().string());
    return out;
}

// Records every ffmpeg run; writes the output file unless that run is to fail. Chunks may
// render at once, so it takes a lock.
struct fakeFFmpeg {
    // Guards the three lists below. The two fail settings are read without it, so set them before
    // the burn starts.
    std::mutex mu;
    std::vector<std::vector<std::string>> runs;
    std::vector<std::string> graphs;     // the filter scripts, as they were while ffmpeg ran
    std::vector<std::string> subtitles;  // the subtitle files they name
    std::string failOutput;              // output name (its end) whose run fails
    std::string failEncoder;             // encoder whose runs fail
    // The returned function keeps a pointer to this object. It first records the run, then reads
    // the files the run depends on, and last either fails or writes the output, so failed runs are
    // counted too.
    ffmpegRunner runner() {
        return [this](const std::string&, const std::vector<std::string>& args,
                      const std::string& dir, const ffmpegRunCtl&) -> Status {
            {
                std::lock_guard lk(mu);
                runs.push_back(args);
            }
            // The subtitle file the graph names is in place while ffmpeg runs.
            auto g = std::find(args.begin(), args.end(), "-filter_complex_script");
            // find gives the flag, and g[1] is the argument after it: the script's name, taken
            // relative to the run's folder. Runs without a filter script skip the whole block.
            if (g != args.end()) {
                std::string graph = slurp((fs::path(dir) / g[1]).string());
                {
                    // The script was read before the lock was taken, so parallel runs wait only
                    // for the append.
                    std::lock_guard lk(mu);
                    graphs.push_back(graph);
                }
                auto q = graph.find("filename='");
                if (q != std::string::npos) {
                    // 10 is the length of "filename='", so the name runs from there to the next
                    // quote: filename='x.ass' gives x.ass.
                    std::string ass = graph.substr(q + 10, graph.find('\'', q + 10) - q - 10);
                    EXPECT_TRUE(fs::exists(fs::path(dir) / ass)) << ass;
                    std::lock_guard lk(mu);
                    subtitles.push_back(slurp((fs::path(dir) / ass).string()));
                }
            }
            auto enc = std::find(args.begin(), args.end(), "-c:v");
            // The output is the last argument. An empty failOutput has to be ruled out first,
            // because ends_with is true for an empty string and would fail every run. Returning
            // here leaves no output file, like a run that broke off before writing.
            if ((!failOutput.empty() && args.back().ends_with(failOutput)) ||
                (enc != args.end() && enc[1] == failEncoder))
                return Error("exit status 1");
            std::ofstream(fs::path(dir) / args.back()) << "x";  // bare names are in dir
            return std::nullopt;
        };
    }
    // Counts the runs that have `arg` as a whole argument, not how often it occurs: a run naming
    // it twice counts once.
    size_t count(const std::string& arg) {
        std::lock_guard lk(mu);
        return std::count_if(runs.begin(), runs.end(), [&](const auto& a) {
            return std::find(a.begin(), a.end(), arg) != a.end();
        });
    }
};

// The runs go through env.run, so the path from env.ffmpeg matters to the probes alone. The sleep
// does nothing, which keeps waits out of the tests. Tests that need hardware encoders, parallel
// chunks or a memory limit change the returned value before the burn.
burnEnv testEnv(fakeFFmpeg& ff, const std::string& merged) {
    burnEnv env;
    env.ffmpeg = [] { return std::string("/bin/false"); };  // probes read no duration
    env.mergeSaveDir = merged;
    env.run = ff.runner();
    env.encoders = [](int64_t b, const std::string&) { return encoderTable(b, false); };
    env.sleep = [](std::chrono::milliseconds) {};
    return env;
}

TEST(BurnDanmu, DefaultOutputNamesOfBothModes) {
    TmpDir dir;
    spit(dir.str("a.jsonl"), jsonlText(3, 1));
    spit(dir.str("v.mp4"), "video");
    fakeFFmpeg ff;
    auto env = testEnv(ff, dir.str("merged"));
    // ffmpeg writes a hidden name beside the result, which is renamed onto it at the end.
    auto renderedInto = [&](const std::string& folder, const std::string& ext) {
        // The last argument of the last run is the output ffmpeg was given. It must lie in the
        // folder of the final file, so that the rename stays within one folder.
        fs::path p(ff.runs.back().back());
        EXPECT_TRUE(fs::equivalent(p.parent_path(), folder)) << p;
        EXPECT_TRUE(p.filename().string().starts_with(".zelvolive_burn_")) << p;
        EXPECT_EQ(p.extension().string(), ext);
        EXPECT_FALSE(fs::exists(p));
    };
    // burnDanmu returns a Status that is empty on success, so ASSERT_FALSE means the burn worked.
    // Without a video the result is a .mov beside the jsonl file; with one it goes to the merge
    // folder.
    ASSERT_FALSE(burnDanmu(dir.str("a.jsonl"), "", "", 0, env));
    renderedInto(dir.str(), ".mov");
    EXPECT_TRUE(fs::exists(dir.str("a_avatar.mov")));
    ASSERT_FALSE(burnDanmu(dir.str("a.jsonl"), dir.str("v.mp4"), "", 0, env));
    renderedInto(dir.str("merged"), ".mp4");
    EXPECT_TRUE(fs::exists(dir.str("merged/a_弹幕合并.mp4")));  // the folder was made for it
    EXPECT_TRUE(tempFiles(dir.str()).empty());
}

TEST(BurnDanmu, ChunkedRunJoinsAndCleansUp) {
    TmpDir dir;
    spit(dir.str("a.jsonl"), jsonlText(200, 0.5));  // 100 s of comments: several chunks
    spit(dir.str("v.mp4"), "video");
    fakeFFmpeg ff;
    auto env = testEnv(ff, dir.str("merged"));
    ASSERT_FALSE(burnDanmu(dir.str("a.jsonl"), dir.str("v.mp4"), dir.str("out.mp4"), 0, env));
    // At least two chunk runs and the join that follows them.
    ASSERT_GE(ff.runs.size(), 3u);
    const auto& join = ff.runs.back();
    EXPECT_TRUE(fs::path(join.back()).filename().string().starts_with(".zelvolive_burn_"));
    // "x" is what the fake wrote under the hidden name, so finding it here shows that the file was
    // moved into place.
    EXPECT_EQ(slurp(dir.str("out.mp4")), "x");
    EXPECT_NE(std::find(join.begin(), join.end(), "concat"), join.end());
    EXPECT_TRUE(tempFiles(dir.str()).empty());
}

TEST(BurnDanmu, FailedChunkStopsAndLeavesOnlyItsOwnPart) {
    TmpDir dir;
    spit(dir.str("a.jsonl"), jsonlText(200, 0.5));
    spit(dir.str("v.mp4"), "video");
    fakeFFmpeg ff;
    // Part names count from 0 and the message counts from 1, so part_0001 is reported as chunk 2.
    ff.failOutput = "part_0001.mp4";
    auto env = testEnv(ff, dir.str("merged"));
    auto err = burnDanmu(dir.str("a.jsonl"), dir.str("v.mp4"), dir.str("out.mp4"), 0, env);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->message().starts_with("渲染第 2/")) << err->message();
    EXPECT_NE(err->message().find("块失败：ffmpeg 运行失败：exit status 1"), std::string::npos);
    // One part is missing, so the join must not be tried.
    EXPECT_EQ(ff.count("concat"), 0u);
    EXPECT_TRUE(tempFiles(dir.str()).empty());  // the failed run wrote nothing here
    EXPECT_FALSE(fs::exists(dir.str("out.mp4")));
}

TEST(BurnDanmu, ChunksRenderSideBySide) {
    TmpDir dir;
    spit(dir.str("a.jsonl"), jsonlText(400, 0.5));
    spit(dir.str("v.mp4"), "video");
    fakeFFmpeg ff;
    auto env = testEnv(ff, dir.str("merged"));
    env.parallel = 2;
    // A budget of 1 TiB takes memory out of the decision, which leaves env.parallel as the limit.
    env.memoryBudget = int64_t(1) << 40;
    // Each render waits until another one is running too: only parallel renders get through.
    std::mutex mu;
    // The wait tests the highest count and not the present one. Once two renders have met, later
    // ones pass at once, even a last chunk that runs alone. If they never meet, the timeout lets
    // the burn end and the check on maxInside fails instead of the test hanging.
    std::condition_variable cv;
    int inside = 0, maxInside = 0;
    auto inner = ff.runner();
    env.run = [&](const std::string& f, const std::vector<std::string>& args, const std::string& d,
                  const ffmpegRunCtl& ctl) -> Status {
        if (std::find(args.begin(), args.end(), "-filter_complex_script") != args.end()) {
            std::unique_lock lk(mu);
            maxInside = std::max(maxInside, ++inside);
            cv.notify_all();
            cv.wait_for(lk, std::chrono::seconds(30), [&] { return maxInside >= 2; });
            --inside;
        }
        // The lock's block has ended here, so the fake's own work is not serialised by it.
        return inner(f, args, d, ctl);
    };
    ASSERT_FALSE(burnDanmu(dir.str("a.jsonl"), dir.str("v.mp4"), dir.str("out.mp4"), 0, env));
    EXPECT_EQ(maxInside, 2);
    EXPECT_GE(ff.runs.size(), 4u);
    EXPECT_TRUE(tempFiles(dir.str()).empty());
}

TEST(BurnDanmu, MemoryBoundsTheChunksRunningAtOnce) {
    TmpDir dir;
    spit(dir.str("a.jsonl"), jsonlText(400, 0.5));
    spit(dir.str("v.mp4"), "video");
    // A 320x180 chunk is estimated at the 256 MB floor: a budget for two, then for one.
    for (auto [budget, want] :
         {std::pair<int64_t, int>{int64_t(600) << 20, 2}, {int64_t(300) << 20, 1}}) {
        SCOPED_TRACE(budget);
        fakeFFmpeg ff;
        auto env = testEnv(ff, dir.str("merged"));
        // Four is more than either budget allows, so memory decides: 600 MB holds two chunks of
        // 256 MB, 300 MB holds one.
        env.parallel = 4;
        env.memoryBudget = budget;
        std::mutex mu;
        std::condition_variable cv;
        int inside = 0, maxInside = 0;
        auto inner = ff.runner();
        env.run = [&](const std::string& f, const std::vector<std::string>& args,
                      const std::string& d, const ffmpegRunCtl& ctl) -> Status {
            if (std::find(args.begin(), args.end(), "-filter_complex_script") != args.end()) {
                std::unique_lock lk(mu);
                // Where one chunk is expected, the highest count stays at 1 and each render waits
                // the full 200 ms. That gives a second render, if one were wrongly let in, time to
                // show up in maxInside.
                maxInside = std::max(maxInside, ++inside);
                cv.notify_all();
                // A second run, when the budget lets one start, comes while this one waits.
                cv.wait_for(lk, std::chrono::milliseconds(want > 1 ? 30000 : 200),
                            [&] { return maxInside >= 2; });
                --inside;
            }
            return inner(f, args, d, ctl);
        };
        ASSERT_FALSE(burnDanmu(dir.str("a.jsonl"), dir.str("v.mp4"), dir.str("out.mp4"), 0, env));
        EXPECT_EQ(maxInside, want);
    }
}

TEST(BurnDanmu, SpritesOfTheNextChunkAreMadeWhileOneEncodes) {
    TmpDir dir;
    spit(dir.str("a.jsonl"), jsonlText(400, 0.5));  // five chunks
    spit(dir.str("v.mp4"), "video");
    fakeFFmpeg ff;
    auto env = testEnv(ff, dir.str("merged"));
    env.parallel = 1;
    std::mutex mu;
    std::condition_variable cv;
    // A set, so that a chunk with several sheet runs is still counted once.
    std::set<int> sheets;  // chunks whose sheet run has started
    int waitedOut = 0;
    // Reads the digits after the last occurrence of `key`, or gives -1 if it is absent:
    // "part_0003.mp4" gives 3. The last occurrence matters because the prefix zelvolive_chunk_
    // contains "chunk_" as well.
    auto number = [](const std::string& s, const std::string& key) {
        auto p = s.rfind(key);
        return p == std::string::npos ? -1 : std::atoi(s.c_str() + p + key.size());
    };
    auto inner = ff.runner();
    env.run = [&](const std::string& f, const std::vector<std::string>& args, const std::string& d,
                  const ffmpegRunCtl& ctl) -> Status {
        // Taken for the whole decision, since sheet runs and encodes come from different threads.
        // wait_for releases it while waiting, which lets the sheet run of the next chunk get in
        // and notify.
        std::unique_lock lk(mu);
        if (args.back().ends_with("_sheet_%04d.png")) {
            sheets.insert(number(args.back(), "chunk_"));
            cv.notify_all();
        } else if (int k = number(args.back(), "part_"); k >= 0 && k + 1 < 5) {
            // Chunk k encodes only once the next one is being prepared: it never waits for it.
            if (!cv.wait_for(lk, std::chrono::seconds(30), [&] { return sheets.contains(k + 1); }))
                ++waitedOut;
        }
        // Released before the fake runs; otherwise a long run would block the very runs this test
        // waits for.
        lk.unlock();
        return inner(f, args, d, ctl);
    };
    ASSERT_FALSE(burnDanmu(dir.str("a.jsonl"), dir.str("v.mp4"), dir.str("out.mp4"), 0, env));
    // No encode had to give up its 30 s wait, so the sheets of chunk k + 1 were always started
    // before chunk k finished encoding.
    EXPECT_EQ(waitedOut, 0);
    EXPECT_EQ(sheets.size(), 5u);
    EXPECT_TRUE(tempFiles(dir.str()).empty());
}

TEST(BurnDanmu, EachWorkersFirstSpritesAtOnceAndTheLastChunkTakesTheCoresLeft) {
    TmpDir dir;
    spit(dir.str("a.jsonl"), jsonlText(400, 0.5));  // five chunks
    spit(dir.str("v.mp4"), "video");
    fakeFFmpeg ff;
    auto env = testEnv(ff, dir.str("merged"));
    env.parallel = 2;
    env.memoryBudget = int64_t(1) << 40;
    std::mutex mu;
    std::condition_variable cv;
    int sheetsInside = 0, maxSheets = 0;
    // Keyed by the number in the part's name. An empty string stands for a run without a thread
    // setting, which the comparisons below then report.
    std::map<int, std::string> threads;  // part -> its encoder threads
    auto inner = ff.runner();
    env.run = [&](const std::string& f, const std::vector<std::string>& args, const std::string& d,
                  const ffmpegRunCtl& ctl) -> Status {
        std::unique_lock lk(mu);
        if (args.back().ends_with("_sheet_%04d.png")) {
            // The first two chunks' sheets are made side by side: this one waits for the other.
            maxSheets = std::max(maxSheets, ++sheetsInside);
            cv.notify_all();
            if (args.back().find("chunk_0000") != std::string::npos ||
                args.back().find("chunk_0001") != std::string::npos)
                cv.wait_for(lk, std::chrono::seconds(30), [&] { return maxSheets >= 2; });
            --sheetsInside;
        } else if (auto p = args.back().rfind("part_"); p != std::string::npos) {
            auto t = std::find(args.begin(), args.end(), "-threads:v");
            // 5 is the length of "part_"; atoi stops at the dot of the extension.
            threads[std::atoi(args.back().c_str() + p + 5)] = t != args.end() ? t[1] : "";
        }
        lk.unlock();
        return inner(f, args, d, ctl);
    };
    ASSERT_FALSE(burnDanmu(dir.str("a.jsonl"), dir.str("v.mp4"), dir.str("out.mp4"), 0, env));
    EXPECT_EQ(maxSheets, 2);
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    // Two workers share the cores, rounded up and at least 2 each. With 8 cores that is 4 threads
    // per chunk and 8 for the last one; with 5 cores it is 3 and 5; with a single core both are 2.
    const int share = std::max(2, (cores + 1) / 2);
    ASSERT_EQ(threads.size(), 5u);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(threads[k], std::to_string(share)) << k;
    EXPECT_EQ(threads[4], std::to_string(std::max(share, cores)));
    EXPECT_TRUE(tempFiles(dir.str()).empty());
}

TEST(BurnDanmu, FirstChunkAloneSettlesTheEncoder) {
    TmpDir dir;
    spit(dir.str("a.jsonl"), jsonlText(400, 0.5));
    spit(dir.str("v.mp4"), "video");
    fakeFFmpeg ff;
    ff.failEncoder = "h264_qsv";
    auto env = testEnv(ff, dir.str("merged"));
    // The table with hardware encoders, so that there is an h264_qsv to try before libx264.
    env.encoders = [](int64_t b, const std::string&) { return encoderTable(b, true); };
    env.parallel = 4;
    ASSERT_FALSE(burnDanmu(dir.str("a.jsonl"), dir.str("v.mp4"), dir.str("out.mp4"), 0, env));
    // One failed try although four chunks may run at once: the others wait until the first has
    // found an encoder that works, and then start with that one.
    EXPECT_EQ(ff.count("h264_qsv"), 1u);
    EXPECT_GE(ff.count("libx264"), 3u);
    EXPECT_EQ(ff.count("concat"), 1u);
}

TEST(BurnDanmu, TwoBurnsInOneFolderUseTheirOwnNames) {
    TmpDir dir;
    spit(dir.str("a.jsonl"), jsonlText(3, 1));
    spit(dir.str("b.jsonl"), jsonlText(3, 1));
    fakeFFmpeg ff;
    auto env = testEnv(ff, dir.str("merged"));
    ASSERT_FALSE(burnDanmu(dir.str("a.jsonl"), "", "", 0, env));
    ASSERT_FALSE(burnDanmu(dir.str("b.jsonl"), "", "", 0, env));
    // Overlay runs have no subtitle stage; compare the video mode's subtitle names instead.
    spit(dir.str("v.mp4"), "video");
    ASSERT_FALSE(burnDanmu(dir.str("a.jsonl"), dir.str("v.mp4"), dir.str("o1.mp4"), 0, env));
    ASSERT_FALSE(burnDanmu(dir.str("b.jsonl"), dir.str("v.mp4"), dir.str("o2.mp4"), 0, env));
    // Each of the four burns is short enough for one chunk and so leaves one graph. The first two
    // are the overlay burns, which puts the video burns at 2 and 3.
    ASSERT_EQ(ff.graphs.size(), 4u);
    std::string g1 = ff.graphs[2], g2 = ff.graphs[3];
    // Both jsonl files hold the same comments, so the graphs can differ only through names.
    EXPECT_NE(g1, g2);
    EXPECT_NE(g1.find("filename='zelvolive_chunk_"), std::string::npos) << g1;
}

TEST(BurnDanmu, LanesBelowThePictureAreNotDrawn) {
    TmpDir dir;
    // 320x180 at font 30: lanes 0 to 5 are on the picture.
    std::string text = jsonlText(0, 1);
    // The content repeats the lane number, so a search in the subtitle text shows which lanes were
    // kept. A lane is one font size high: lane 5 starts at 150, lane 6 would start at 180, just
    // below the picture.
    for (int lane : {0, 5, 6, 99})
        text += goSprintf(
            "{\"t\":1,\"uid\":0,\"name\":\"n\",\"content\":\"lane%d\",\"lane\":%d,"
            "\"width\":90}\n",
            lane, lane);
    spit(dir.str("a.jsonl"), text);
    spit(dir.str("v.mp4"), "video");
    fakeFFmpeg ff;
    auto env = testEnv(ff, dir.str("merged"));
    ASSERT_FALSE(burnDanmu(dir.str("a.jsonl"), dir.str("v.mp4"), dir.str("out.mp4"), 0, env));
    ASSERT_EQ(ff.subtitles.size(), 1u);
    const auto& ass = ff.subtitles[0];
    EXPECT_NE(ass.find("lane0"), std::string::npos);
    EXPECT_NE(ass.find("lane5"), std::string::npos);
    EXPECT_EQ(ass.find("lane6"), std::string::npos);
    EXPECT_EQ(ass.find("lane99"), std::string::npos);

    spit(dir.str("b.jsonl"), jsonlText(0, 1) +
                                 "{\"t\":1,\"uid\":0,\"name\":\"n\",\"content\":\"c\",\"lane\":"
                                 "7,\"width\":90}\n");
    // The one comment lies on lane 7, off the picture. With nothing left to draw, the result is
    // the same error as for a file without comments.
    auto err = burnDanmu(dir.str("b.jsonl"), dir.str("v.mp4"), dir.str("out2.mp4"), 0, env);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, errNoDanmu);
}

TEST(BurnDanmu, InputErrors) {
    TmpDir dir;
    fakeFFmpeg ff;
    auto env = testEnv(ff, dir.str("merged"));
    // Rows that need another header cut the usual one off with substr(60), its exact length with
    // the line end, and put their own in front. An empty video selects the overlay mode.
    struct tc {
        const char* name;
        std::string jsonl;  // empty: no file
        std::string video;
        std::string want;  // message prefix
    } cases[] = {
        {"no file", "", "", "jsonl 文件不存在：" + dir.str("x.jsonl")},
        {"no font size", "{\"playResX\":320,\"playResY\":180}\n" + jsonlText(1, 1).substr(60), "",
         "jsonl 文件格式不对，首行必须包含 playResX、playResY、fontSize"},
        {"no comments", jsonlText(0, 1), "", "jsonl 里没有弹幕"},
        {"only empty contents",
         jsonlText(0, 1) + "{\"t\":1,\"uid\":3,\"name\":\"n\",\"content\":\"\"}\n", "",
         "jsonl 里没有弹幕"},
        {"huge canvas",
         "{\"playResX\":100000000,\"playResY\":180,\"fontSize\":30}\n" + jsonlText(1, 1).substr(60),
         "", "jsonl 首行的画面尺寸或字号不合理"},
        {"missing video", jsonlText(1, 1), dir.str("none.mp4"),
         "录播视频不存在：" + dir.str("none.mp4")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the file of the previous row. On the first round there is none, which fs::remove
        // accepts.
        fs::remove(dir.str("x.jsonl"));
        if (!c.jsonl.empty()) spit(dir.str("x.jsonl"), c.jsonl);
        auto err = burnDanmu(dir.str("x.jsonl"), c.video, dir.str("o.mp4"), 0, env);
        ASSERT_TRUE(err);
        EXPECT_TRUE(err->message().starts_with(c.want)) << err->message();
    }
    // All of these faults are found before ffmpeg is started for the first time.
    EXPECT_TRUE(ff.runs.empty());

    spit(dir.str("x.jsonl"), jsonlText(1, 1));
    // An empty path is how the environment says that no ffmpeg was found.
    env.ffmpeg = [] { return std::string(); };
    auto err = burnDanmu(dir.str("x.jsonl"), "", "", 0, env);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->message().starts_with("找不到 ffmpeg，")) << err->message();
}

}  // namespace
}  // namespace zl

namespace zl {
namespace {

// An ffmpeg stand-in for the probes: the video lasts 60 s, anything else `outSeconds`.
std::string probeScript(const TmpDir& dir, int outSeconds) {
    // The script prints a Duration line to standard error and ends with 1, as ffmpeg does when
    // given an input and no output. "$*" joins the arguments with spaces, and the pattern wants
    // "/v.mp4" with a space after it, so another argument has to follow the video's name.
    // outSeconds fills a two-digit field.
    std::string path = dir.str("probe.sh");
    spit(path,
         goSprintf("#!/bin/sh\ncase \"$*\" in */v.mp4\\ *) d=00:01:00.00;; *) d=00:00:%02d.00;; "
                   "esac\necho \"  Duration: $d, start: 0\" >&2\nexit 1\n",
                   outSeconds));
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

TEST(BurnDanmu, ResultOfTheWrongLengthIsRefusedAndTheOldFileKept) {
    TmpDir dir;
    spit(dir.str("a.jsonl"), jsonlText(3, 1));
    spit(dir.str("v.mp4"), "video");
    spit(dir.str("out.mp4"), "older result");
    fakeFFmpeg ff;
    auto env = testEnv(ff, dir.str("merged"));
    std::string probe = probeScript(dir, 34);
    env.ffmpeg = [probe] { return probe; };
    auto err = burnDanmu(dir.str("a.jsonl"), dir.str("v.mp4"), dir.str("out.mp4"), 0, env);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(),
              "合成结果的时长（34.000 秒）与录播视频（60.000 秒）不一致，已放弃这次合成");
    // The length is compared before the rename, so a refused result never touches the file already
    // there.
    EXPECT_EQ(slurp(dir.str("out.mp4")), "older result");
    EXPECT_TRUE(tempFiles(dir.str()).empty());

    // 60 is printed as 00:00:60.00, which equals the video's 00:01:00.00, so the lengths now
    // agree.
    probe = probeScript(dir, 60);
    env.ffmpeg = [probe] { return probe; };
    ASSERT_FALSE(burnDanmu(dir.str("a.jsonl"), dir.str("v.mp4"), dir.str("out.mp4"), 0, env));
    EXPECT_EQ(slurp(dir.str("out.mp4")), "x");  // replaced by the rename only
}

TEST(BurnDanmu, CancelStopsTheRunsAndRemovesEveryFile) {
    TmpDir dir;
    spit(dir.str("a.jsonl"), jsonlText(400, 0.5));
    spit(dir.str("v.mp4"), "video");
    fakeFFmpeg ff;
    auto env = testEnv(ff, dir.str("merged"));
    env.parallel = 2;
    auto inner = ff.runner();
    // Two workers finish renders at the same time, so the count is atomic and exactly one of them
    // sees it reach 2.
    std::atomic<int> renders{0};
    env.run = [&](const std::string& f, const std::vector<std::string>& args, const std::string& d,
                  const ffmpegRunCtl& ctl) -> Status {
        auto err = inner(f, args, d, ctl);  // the part file is written, as a killed run leaves it
        if (args.back().find("part_") != std::string::npos && ++renders == 2) ctl.ctx.cancel();
        // Runs that end after the cancel report failure too. The other worker may have had a
        // render under way at that moment, which is why up to three are accepted below.
        return ctl.ctx.cancelled() ? Status(Error("已取消")) : err;
    };
    auto err = burnDanmu(dir.str("a.jsonl"), dir.str("v.mp4"), dir.str("out.mp4"), 0, env);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, errBurnCancelled);
    EXPECT_LE(renders.load(), 3);  // no new chunk starts after the cancel
    EXPECT_EQ(ff.count("concat"), 0u);
    EXPECT_TRUE(tempFiles(dir.str()).empty());
    EXPECT_FALSE(fs::exists(dir.str("out.mp4")));
}

TEST(BurnDanmu, ProgressRisesToOneAtMostAFewTimesASecond) {
    TmpDir dir;
    spit(dir.str("a.jsonl"), jsonlText(3, 1));
    spit(dir.str("v.mp4"), "video");
    fakeFFmpeg ff;
    auto env = testEnv(ff, dir.str("merged"));
    auto inner = ff.runner();
    env.run = [&](const std::string& f, const std::vector<std::string>& args, const std::string& d,
                  const ffmpegRunCtl& ctl) -> Status {
        // The callback may be empty, and calling an empty std::function would throw.
        if (ctl.progress)
            for (double s : {1.0, 2.0, 3.0, 50.0}) ctl.progress(s);  // bursts are thinned
        return inner(f, args, d, ctl);
    };
    std::vector<double> seen;
    env.progress = [&](double f) { seen.push_back(f); };
    ASSERT_FALSE(burnDanmu(dir.str("a.jsonl"), dir.str("v.mp4"), dir.str("out.mp4"), 0, env));
    // Without a readable duration the run spans its comments: the last at 2 s, plus 10 s.
    ASSERT_EQ(seen.size(), 2u);
    // The first report, 1 s of 12, gets through. The other three follow at once and are dropped,
    // and the end of the burn adds the 1.0.
    EXPECT_NEAR(seen[0], 1.0 / 12, 1e-9);
    EXPECT_EQ(seen[1], 1.0);
}

TEST(ProgressMeter, SumsSpansAndClampsEachOne) {
    std::vector<double> seen;
    // The spans add up to 40 s. Run 1 reporting 100 s counts as its full 30, and 30 / 40 is 0.75.
    progressMeter m({10, 30}, [&](double f) { seen.push_back(f); });
    m.update(1, 100);  // beyond its span: counts as the whole span
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_DOUBLE_EQ(seen[0], 0.75);
    m.update(5, 1);  // no such run: ignored
    m.finish();
    EXPECT_EQ(seen.back(), 1.0);
}

}  // namespace
}  // namespace zl
