// The automatic merge of a live recorded as three segments (5 minutes in all) with 2,000
// comments, against the plain burn of the already-joined video and remapped danmu (same
// encoder and options). Runs in alternating pairs; the best of each side counts, and the median
// of the pairs' ratios is shown beside it. Goal: the merge takes at most 1.1 times as long as
// the plain burn (joining, remapping and proving add almost nothing).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "burn/avatar.h"
#include "burn/burn.h"
#include "burn/ffmpeg_run.h"
#include "burn/picture.h"
#include "burn_bench_util.h"
#include "config/ffmpeg_locate.h"
#include "core/gotext.h"
#include "danmu/ass_lines.h"
#include "danmu/danmu_source.h"
#include "danmu/jsonl.h"
#include "merge/auto_merge.h"
#include "merge/prepare.h"

namespace fs = std::filesystem;
using namespace zl;
using namespace zl::benchutil;

namespace {

// Launch offsets are built from these numbers and written into file names as minutes and seconds
// only, so (kSegments - 1) * (kSegmentSeconds + kGapSeconds) must stay under an hour; here it is 2
// * 102 = 204 s.
constexpr int kComments = 2000, kUsers = 200, kSegments = 3, kSegmentSeconds = 100;
constexpr int64_t kGapSeconds = 2;  // between one segment's end and the next launch
constexpr int64_t S = 1'000'000'000;

// Returns 1 so that main can report and leave in one statement.
int fail(const std::string& what, const Error& e) {
    std::fprintf(stderr, "bench_merge: %s: %s\n", what.c_str(), e.message().c_str());
    return 1;
}

}  // namespace

int main() {
    std::string ff = getFFmpeg("", "");
    if (ff.empty()) {
        std::fprintf(stderr, "bench_merge: ffmpeg not found\n");
        return 1;
    }
    char tmpl[] = "/tmp/zlbenchmergeXXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    // The later segments' names below repeat this date, hour and suffix as literals, so a change
    // here must be made there too.
    const std::string base = "2024-05-01 20-00-00 bench";
    // One time origin in nanoseconds for the segments' starts, the danmu header and the automatic
    // merge; the three must agree for comments to land on the right segment.
    const int64_t T = nameStartNs(base + ".mp4");
    std::printf("generating %d segments of %d s, 1280x720 30 fps with audio...\n", kSegments,
                kSegmentSeconds);
    std::fflush(stdout);
    std::vector<recordSegment> segments;
    for (int i = 0; i < kSegments; ++i) {
        // The first segment carries the live's base name; the others later times.
        int64_t start = T + i * (kSegmentSeconds + kGapSeconds) * S;
        // The time in the name has to match start: segment 1 begins 102 s in and is named
        // 20-01-42, segment 2 begins 204 s in and is named 20-03-24.
        std::string name = i == 0 ? base + ".mp4"
                                  : goSprintf("2024-05-01 20-%02d-%02d bench.mp4",
                                              (i * (kSegmentSeconds + kGapSeconds)) / 60,
                                              (i * (kSegmentSeconds + kGapSeconds)) % 60);
        std::string path = (dir / name).string();
        if (auto err = quietRun(ff,
                                {"-y",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 goSprintf("testsrc2=s=1280x720:r=30:d=%d", kSegmentSeconds),
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 goSprintf("sine=f=440:d=%d", kSegmentSeconds),
                                 "-c:v",
                                 "libx264",
                                 "-preset",
                                 "veryfast",
                                 "-crf",
                                 "23",
                                 "-pix_fmt",
                                 "yuv420p",
                                 "-c:a",
                                 "aac",
                                 "-shortest",
                                 path},
                                dir.string()))
            return fail("segment", *err);
        segments.push_back({path, start});
    }

    // Filled beforehand so that avatars need no download during a timed run. The cache name comes
    // from uid and URL, so the URL built here must equal r.avatar below, and users 1 to kUsers
    // cover each uid the comments use.
    fs::create_directories(dir / "avatar_cache");
    danmuMeta meta{1280, 720, 40, T};
    std::vector<danmuRecord> records;
    for (int u = 1; u <= kUsers; ++u) {
        std::string url = "https://127.0.0.1:1/avatar/" + std::to_string(u) + ".png";
        std::ofstream(dir / "avatar_cache" / avatarCacheName(u, url), std::ios::binary)
            << *encodePng(circleAvatar(avatarPicture(u), 256));
    }
    // Time between launches counts too: 3 * 102 - 10 = 296 s, while the last segment ends at 304
    // s. Comments come every 0.148 s, so some fall where no video exists: numbers 676 to 689 lie
    // between 100 s and 102 s, in the first gap.
    const double span = kSegments * (kSegmentSeconds + kGapSeconds) - 10.0;
    for (int i = 0; i < kComments; ++i) {
        danmuRecord r;
        // span is a double, so the division keeps fractions, and the records come out in ascending
        // time.
        r.t = span * i / kComments;
        r.uid = 1 + i % kUsers;
        r.name = "观众" + std::to_string(r.uid);
        r.avatar = "https://127.0.0.1:1/avatar/" + std::to_string(r.uid) + ".png";
        r.content = "弹幕测试 comment " + std::to_string(i);
        r.lane = i % 12;
        // Measured from the finished speaker text at the header's font size, so name, uid and
        // content have to be set first.
        r.width = textWidth(speakerText(r.name, r.uid, r.content), meta.fontSize);
        records.push_back(r);
    }
    std::string jsonl = (dir / (base + ".jsonl")).string();
    if (auto err = writeJsonlFile(jsonl, meta, records)) return fail("jsonl", *err);

    // Both sides of the comparison burn through this one object: the plain side calls tools.burn
    // directly, the merge gets a copy in env.tools. A change to the burn therefore reaches both.
    mergeTools tools = defaultMergeTools();
    tools.concat = [](const std::string& f, const std::vector<std::string>& files,
                      const std::string& out, const std::string& d, const std::string& list,
                      const Context&) {
        return concatChunks(
            f, files, out, d, list,
            [](const std::string& ff2, const std::vector<std::string>& a, const std::string& d2,
               const ffmpegRunCtl& ctl) { return quietRun(ff2, a, d2, ctl); });
    };
    // The progress callback is ignored, and ff is held by reference, which works because it lives
    // until main returns.
    tools.burn = [&ff](const std::string& j, const std::string& v, const std::string& o, double off,
                       const Context& ctx, const std::function<void(double)>&) {
        burnEnv env;
        env.ffmpeg = [&ff] { return ff; };
        env.ctx = ctx;
        env.run = [](const std::string& f, const std::vector<std::string>& a, const std::string& d,
                     const ffmpegRunCtl& ctl) { return quietRun(f, a, d, ctl); };
        return burnDanmu(j, v, o, off, env);
    };

    // The plain burn's input: this live joined and remapped once, kept under names of its own.
    Result<preparedMerge> prepared = Error("");
    // Times the preparation alone, once and outside the pairs; the figure is only printed at the
    // end and is not subtracted from any run.
    double prepare = seconds([&] {
        prepared =
            prepareForMerge(ff, segments, jsonl, T, tools, [](const std::string& p) { return p; });
    });
    if (!prepared) return fail("prepare", prepared.error());
    std::string joined = (dir / "joined.mp4").string(),
                remapped = (dir / "remapped.jsonl").string();
    // Both copies are made before cleanup() runs, because each plain burn later reads these paths
    // and not the prepared ones.
    fs::copy_file(prepared->video, joined);
    fs::copy_file(prepared->jsonl, remapped);
    prepared->cleanup();

    autoMergeEnv env;
    env.ffmpeg = [&ff] { return ff; };
    std::string merged = (dir / "merged").string();
    env.mergeSaveDir = [&merged] { return merged; };
    env.findMoved = [](const std::string& p) { return fs::exists(p) ? p : std::string(); };
    env.longID = [](int64_t uid) { return goSprintf("bench（%d）", uid); };
    env.nameForLog = [](int64_t) { return std::string("bench"); };
    env.tools = tools;
    // Must match the name autoMerge gives its output, since this path is both removed before a
    // merge and checked after it.
    const std::string out = merged + "/" + base + "_弹幕合并.mp4";

    // Pairs of one plain burn and one merge, in alternating order (plain-merge, merge-plain,
    // ...), so a shared machine's drift weighs on both sides alike. The best run of each side
    // counts, and beside it the median of the pairs' ratios. ZELVO_BENCH_PAIRS sets the pairs.
    int pairs = 3;
    // Text that is not a number reads as 0 and is raised to 1, so there is at least one ratio for
    // the median.
    if (const char* e = std::getenv("ZELVO_BENCH_PAIRS")) pairs = std::max(1, std::atoi(e));
    double plain = 1e300, automatic = 1e300;
    std::vector<double> ratios;
    for (int pair = 0; pair < pairs; ++pair) {
        double p = 0, m = 0;
        for (int side = 0; side < 2; ++side) {
            // In pair 0 side 0 gives true == true, so the plain burn goes first; in pair 1 side 0
            // gives true == false, so the merge does.
            if ((side == 0) == (pair % 2 == 0)) {
                Status err;
                p = seconds([&] {
                    // Offset 0, because the remapped comments already follow the joined video's
                    // timeline.
                    err = tools.burn(remapped, joined, (dir / "plain.mp4").string(), 0, Context(),
                                     {});
                });
                if (err) return fail("plain burn", *err);
                std::printf("plain burn: %.1f s\n", p);
            } else {
                std::error_code ec;
                // Without this, the file from the previous pair would satisfy the exists check
                // even if this merge wrote nothing.
                fs::remove(out, ec);
                mergeOutcome got = mergeOutcome::failed;
                // Starts from the raw segments and original comments, so joining and remapping are
                // inside the measured time.
                m = seconds([&] { got = autoMerge(env, 1, segments, jsonl, T); });
                if (got != mergeOutcome::proven || !fs::exists(out)) {
                    std::fprintf(stderr,
                                 "bench_merge: the automatic merge made no proven output\n");
                    return 1;
                }
                std::printf("automatic merge: %.1f s\n", m);
            }
            std::fflush(stdout);
        }
        plain = std::min(plain, p);
        automatic = std::min(automatic, m);
        // Taken within one pair, whose two runs are neighbours in time, whereas the best runs may
        // come from different pairs.
        ratios.push_back(m / p);
    }
    std::sort(ratios.begin(), ratios.end());
    // Needs the sorted order: 3 ratios give index 1, 4 give the mean of indexes 1 and 2.
    double median = ratios.size() % 2
                        ? ratios[ratios.size() / 2]
                        : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;

    std::printf("plain burn of the joined video (best):   %8.1f s\n", plain);
    std::printf("automatic merge, %d segments, %d comments (best): %8.1f s\n", kSegments, kComments,
                automatic);
    // The two figures can differ: plain runs of 50 and 52 s with merges of 54 and 53 s give 53 /
    // 50 = 1.06 for the best, but a median of 1.05 from 1.08 and 1.02.
    std::printf("ratio of the best runs %.2fx, median of %d pairs %.2fx (goal <= 1.10x)\n",
                automatic / plain, pairs, median);
    std::printf("join and remap alone: %.2f s\n", prepare);
    std::error_code ec;
    // The error_code form does not throw on a filesystem error, so a failed removal still ends in
    // exit code 0.
    fs::remove_all(dir, ec);
    return 0;
}
