/*
 * Turns the recorded segments of one live and its danmu file into a single video and a matching
 * danmu file for the burn. One segment is passed through as it is; several are probed, compared,
 * remuxed to mkv if just their containers or time bases differ, joined, measured, and the danmu
 * times are remapped to the joined video. Each of these steps relies on the one before it. When
 * one fails, the result is still a success, but with the first found segment alone; cancelling
 * during a remux or the join gives errBurnCancelled instead.
 */
#include "merge/prepare.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "burn/burn.h"
#include "core/gotext.h"
#include "core/log.h"
#include "core/path_names.h"
#include "core/scope_exit.h"
#include "merge/remap.h"

namespace zl {

namespace fs = std::filesystem;

namespace {

constexpr const char* kJoinFailed = "拼接录播分段失败，本场只合并第一个分段（后半场没有弹幕）：%v";

// The first found segment alone; the others stay out of the output.
preparedMerge single(const std::vector<recordSegment>& found, const std::string& jsonl,
                     int64_t danmuStartNs, double duration = 0) {
    preparedMerge p;
    p.video = found[0].file;
    p.jsonl = jsonl;
    // Seconds from the segment's start to the danmu's start, negative when the danmu began first.
    // Starts of 10.0 s for the video and 12.5 s for the danmu give 2.5.
    p.offset = double(danmuStartNs - found[0].startNs) / 1e9;
    p.inputDuration = duration;
    p.used = {found[0].file};
    for (size_t i = 1; i < found.size(); ++i) p.left.push_back(found[i].file);
    return p;
}

// Unlink errors are ignored, so the list may name files that were never created.
void removeAll(const std::vector<std::string>& files) {
    for (const auto& f : files) ::unlink(f.c_str());
}

}  // namespace

// Segments must come in recording order, as the join follows it and the fallback keeps the first.
// An Error for missing video is returned when none of them can be found.
Result<preparedMerge> prepareForMerge(
    const std::string& ffmpeg, const std::vector<recordSegment>& segments, const std::string& jsonl,
    int64_t danmuStartNs, const mergeTools& tools,
    const std::function<std::string(const std::string&)>& findMoved, const Context& ctx) {
    std::vector<recordSegment> found;
    // A segment that cannot be found is skipped, so "first" below means the first one found. Its
    // start time travels with the new path, which keeps the offset right for whichever segment
    // that is.
    for (const auto& s : segments) {
        std::string at = findMoved(s.file);
        if (!at.empty()) found.push_back({at, s.startNs});
    }
    if (found.empty()) return Error("找不到录播视频文件");
    if (found.size() == 1) return single(found, jsonl, danmuStartNs);

    lPrintf("本场录播中途中断过，共 %d 个分段，先拼接成完整视频再合并", found.size());
    std::vector<double> durations;
    std::vector<int64_t> starts;
    std::vector<std::string> files;
    double total = 0;
    for (const auto& s : found) {
        double d = tools.probe(ffmpeg, s.file);
        // Written as a negation so that NaN is refused along with 0 and negative values. durations
        // is still empty when the first segment is the one that failed, hence the 0 passed on.
        if (!(d > 0)) {
            lPrintWarnf("无法获取分段 %s 的时长，本场只合并第一个分段（后半场没有弹幕）",
                        fileNameOf(s.file));
            return single(found, jsonl, danmuStartNs, durations.empty() ? 0 : durations[0]);
        }
        durations.push_back(d);
        starts.push_back(s.startNs);
        files.push_back(s.file);
        total += d;
    }
    // Call this after the probing loop, as it needs durations[0].
    auto fallBack = [&](const std::string& why) {
        lPrintWarnf(kJoinFailed, why);
        return single(found, jsonl, danmuStartNs, durations[0]);
    };

    // A stream copy of segments whose streams differ makes a file that plays wrongly.
    std::vector<mediaStreams> info;
    for (const auto& f : files) info.push_back(tools.streams(ffmpeg, f));
    bool oneContainer = true;
    // Differing streams end the join, because a copy cannot change them. A difference in container
    // or time base alone just clears oneContainer: an flv and an mpegts with equal streams go
    // through the remux below.
    for (size_t i = 1; i < files.size(); ++i) {
        if (info[0].streams.empty() || info[i].streams != info[0].streams)
            return fallBack(goSprintf("分段 %s 的音视频参数和第一个分段不同（%s / %s）",
                                      fileNameOf(files[i]), info[i].streams, info[0].streams));
        oneContainer = oneContainer && info[i] == info[0];
    }

    std::string dir = fs::path(jsonl).parent_path().string();
    std::string suffix = mergeWorkSuffix();
    std::string ext = extensionOf(files[0]);
    // joinFiles starts as the originals and is switched to the remuxed copies one at a time; files
    // keeps the originals for the messages and for p.used.
    std::vector<std::string> joinFiles = files, remuxed;
    // Covers the early returns below, so a fallback or a cancel leaves no remuxed copies behind.
    onExit dropRemuxed{[&remuxed] { removeAll(remuxed); }};
    if (!oneContainer) {
        // The concat demuxer reads each file's timestamps in the first one's time base; one
        // container for all makes them agree.
        lPrintf("本场的 %d 个分段封装格式或时间基不同，先转封装成 mkv 再拼接", files.size());
        ext = ".mkv";
        for (size_t i = 0; i < files.size(); ++i) {
            std::string out =
                (fs::path(dir) / goSprintf("zelvolive_chunk_remux%s_%d.mkv", suffix, i)).string();
            // Listed before the remux runs, so that a half-written output is deleted as well.
            remuxed.push_back(out);
            if (auto err = tools.remux(ffmpeg, files[i], out, ctx)) {
                // Checked before falling back: a remux stopped by ctx also reports an error, and
                // would otherwise end in a merge of the first segment alone.
                if (ctx.cancelled()) return errBurnCancelled;
                return fallBack(
                    goSprintf("分段 %s 转封装失败：%v", fileNameOf(files[i]), err->message()));
            }
            joinFiles[i] = out;
        }
        mediaStreams first = tools.streams(ffmpeg, remuxed[0]);
        for (size_t i = 1; i < remuxed.size(); ++i) {
            mediaStreams these = tools.streams(ffmpeg, remuxed[i]);
            // The full comparison this time, container and time bases included, since agreeing on
            // those was the point of the remux.
            if (first.streams.empty() || !(these == first))
                return fallBack(goSprintf("分段 %s 转封装后和第一个分段仍不同（%s %s / %s %s）",
                                          fileNameOf(files[i]), these.streams, these.timeBases,
                                          first.streams, first.timeBases));
        }
    }

    std::string joined = (fs::path(dir) / ("zelvolive_chunk_joined" + suffix + ext)).string();
    std::string remapped =
        (fs::path(dir) / ("zelvolive_chunk_remapped" + suffix + ".jsonl")).string();
    if (auto err = tools.concat(ffmpeg, joinFiles, joined, dir,
                                "zelvolive_chunk_list" + suffix + ".txt", ctx)) {
        ::unlink(joined.c_str());
        if (ctx.cancelled()) return errBurnCancelled;
        return fallBack(err->message());
    }
    // The copies are dropped now rather than at return, freeing their disk space before the burn.
    // Clearing the list leaves the exit guard nothing to do.
    removeAll(remuxed);
    remuxed.clear();
    // A join cut short (a full disk) must not pass for the whole live: ffmpeg may end well and
    // the header still tell the full length, so the content is read through.
    double got = tools.measure(ffmpeg, joined);
    // total is the sum of the probed lengths: segments of 600 s and 300 s must read through to
    // about 900 s. A failed read gives 0 and so differs by the whole total; the negated test also
    // refuses NaN.
    if (!(std::abs(got - total) <= kProofToleranceSeconds)) {
        ::unlink(joined.c_str());
        return fallBack(
            goSprintf("拼接结果的时长（%.1f 秒）和分段合计（%.1f 秒）对不上", got, total));
    }
    // starts and durations run parallel, one entry per joined segment in join order. On failure
    // both working files go, as the joined video is of no use with the old danmu times.
    auto counts = remapJsonlTimes(jsonl, remapped, starts, durations, danmuStartNs);
    if (!counts) {
        ::unlink(joined.c_str());
        ::unlink(remapped.c_str());
        lPrintWarnf("重映射弹幕时间失败，本场只合并第一个分段（后半场没有弹幕）：%v",
                    counts.error().message());
        return single(found, jsonl, danmuStartNs, durations[0]);
    }
    preparedMerge p;
    p.video = joined;
    p.jsonl = remapped;
    // The remapped times already count from the start of the joined video, so no shift is left to
    // apply.
    p.offset = 0;
    p.inputDuration = total;
    // Names the original recordings, not the working files; p.left stays empty because all found
    // segments are in the output.
    p.used = files;
    // The two working files now belong to the caller, who runs this once the burn no longer needs
    // them. The paths are captured by value, so it works after this function has returned.
    p.cleanup = [joined, remapped] {
        ::unlink(joined.c_str());
        ::unlink(remapped.c_str());
    };
    return p;
}

}  // namespace zl
