/*
 * Turns the recorded segments of a live into one video, one danmu file and the offset between
 * them. Segments that can no longer be found are dropped first, and a lone survivor is used
 * directly. Several are probed, compared, joined and then remapped, in that order, so the cheap
 * checks come before any working file is written. When one of these steps fails, the result falls
 * back to the first found segment with the original danmu; only finding no segment at all is an
 * error.
 */
#include "merge/prepare.h"

#include <unistd.h>

#include <filesystem>

#include "core/gotext.h"
#include "core/log.h"
#include "danmu/danmu_source.h"
#include "merge/remap.h"

namespace zl {

namespace fs = std::filesystem;

namespace {

preparedMerge single(const recordSegment& seg, const std::string& jsonl, int64_t danmuStartNs) {
    preparedMerge p;
    p.video = seg.file;
    p.jsonl = jsonl;
    // Danmu that starts 5 s after the video gives +5, so a comment at danmu time 0 lands 5 s into
    // the video.
    p.offset = double(danmuStartNs - seg.startNs) / 1e9;
    return p;
}

std::string extensionOf(const std::string& path) {
    std::string name = fileNameOf(path);
    size_t dot = name.rfind('.');
    // The dot is kept, so "a.flv" gives ".flv"; a name without a dot gives an empty string.
    return dot == std::string::npos ? "" : name.substr(dot);
}

}  // namespace

Result<preparedMerge> prepareForMerge(
    const std::string& ffmpeg, const std::vector<recordSegment>& segments, const std::string& jsonl,
    int64_t danmuStartNs, const mergeTools& tools,
    const std::function<std::string(const std::string&)>& findMoved, const Context& ctx) {
    std::vector<recordSegment> found;
    for (const auto& s : segments) {
        std::string at = findMoved(s.file);
        // The start time travels with its file, so dropping a missing segment cannot shift the
        // others' times.
        if (!at.empty()) found.push_back({at, s.startNs});
    }
    if (found.empty()) return Error("找不到录播视频文件");
    if (found.size() == 1) return single(found[0], jsonl, danmuStartNs);

    lPrintf("本场录播中途中断过，共 %d 个分段，先拼接成完整视频再合并", found.size());
    std::vector<double> durations;
    std::vector<int64_t> starts;
    std::vector<std::string> files;
    double total = 0;
    for (const auto& s : found) {
        double d = tools.probe(ffmpeg, s.file);
        // Written negated so that NaN fails too. Each duration sets where the next segment begins
        // in the joined video, so one unknown value would misplace all later danmu.
        if (!(d > 0)) {
            lPrintWarnf("无法获取分段 %s 的时长，本场只合并第一个分段（后半场没有弹幕）",
                        fileNameOf(s.file));
            return single(found[0], jsonl, danmuStartNs);
        }
        durations.push_back(d);
        starts.push_back(s.startNs);
        files.push_back(s.file);
        total += d;
    }
    // A stream copy of segments whose streams differ makes a file that plays wrongly.
    std::string first = tools.streams(ffmpeg, files[0]);
    for (size_t i = 1; i < files.size(); ++i) {
        std::string these = tools.streams(ffmpeg, files[i]);
        // Two unreadable files would both give an empty text and compare equal, hence the separate
        // check for empty.
        if (first.empty() || these != first) {
            lPrintWarnf("拼接录播分段失败，本场只合并第一个分段（后半场没有弹幕）：%v",
                        goSprintf("分段 %s 的视频格式和第一个分段不同（%s / %s）",
                                  fileNameOf(files[i]), these, first));
            return single(found[0], jsonl, danmuStartNs);
        }
    }

    std::string dir = fs::path(jsonl).parent_path().string();
    std::string suffix = mergeWorkSuffix();
    std::string joined =
        (fs::path(dir) / ("zelvolive_chunk_joined" + suffix + extensionOf(files[0]))).string();
    std::string remapped =
        (fs::path(dir) / ("zelvolive_chunk_remapped" + suffix + ".jsonl")).string();
    // A failed join can leave a partial file behind, so the output is removed before falling back.
    if (auto err = tools.concat(ffmpeg, files, joined, dir,
                                "zelvolive_chunk_list" + suffix + ".txt", ctx)) {
        ::unlink(joined.c_str());
        lPrintWarnf("拼接录播分段失败，本场只合并第一个分段（后半场没有弹幕）：%v", err->message());
        return single(found[0], jsonl, danmuStartNs);
    }
    auto counts = remapJsonlTimes(jsonl, remapped, starts, durations, danmuStartNs);
    // The remap can fail after creating its output, and the joined video is of no use without it,
    // so both files go.
    if (!counts) {
        ::unlink(joined.c_str());
        ::unlink(remapped.c_str());
        lPrintWarnf("重映射弹幕时间失败，本场只合并第一个分段（后半场没有弹幕）：%v",
                    counts.error().message());
        return single(found[0], jsonl, danmuStartNs);
    }
    preparedMerge p;
    p.video = joined;
    p.jsonl = remapped;
    // The remapped times already count from the start of the joined video.
    p.offset = 0;
    p.inputDuration = total;
    // The paths are captured by value, so the cleanup still works after this function has
    // returned.
    p.cleanup = [joined, remapped] {
        ::unlink(joined.c_str());
        ::unlink(remapped.c_str());
    };
    return p;
}

}  // namespace zl
