/*
 * Checks a merge request and turns it into a mergePlan with its preview, without writing anything
 * itself. buildMergePlan leads: it splits the typed text into paths, resolves each one through
 * mergeInput, reads the danmu summary, sorts the videos, probes them, settles the offset and picks
 * the output path. The first failed step ends planning with its error text, while doubts that do
 * not prevent a merge become warnings. The order matters: guessOffset looks only at the first
 * video, so sorting has to come before it.
 */
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/active_files.h"
#include "core/clock.h"
#include "core/fsutil.h"
#include "core/gotext.h"
#include "core/json_text.h"
#include "core/path_names.h"
#include "core/task.h"
#include "danmu/danmu_source.h"
#include "merge/manual_merge.h"

namespace zl {

namespace fs = std::filesystem;

// Entries are lower case with their dot, because extOf lowers an extension before it is looked up:
// "A.MP4" is found as ".mp4".
const std::set<std::string> mergeVideoExts = {".mp4", ".m4v", ".flv", ".ts",
                                              ".mkv", ".mov", ".webm"};
const std::set<std::string> mergeDanmuExts = {".jsonl", ".ass"};

namespace {

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 names in other scripts
// pass through untouched.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

std::string extOf(const std::string& path) {
    return lower(fs::path(path).extension().string());
}

// Gives paths one comparable form: "/a/./b/../c.mp4" becomes "/a/c.mp4". The work is on the text
// alone, so symbolic links are not followed. When the current folder cannot be read, the path is
// normalised as given.
std::string cleanAbs(const std::string& p) {
    std::error_code ec;
    auto a = fs::absolute(p, ec);
    return (ec ? fs::path(p) : a).lexically_normal().string();
}

bool badPathChars(const std::string& s) {
    // The explicit length 3 is needed: built from the bare literal, the string would end at the
    // leading NUL and the search set would be empty.
    return s.find_first_of(std::string("\0\r\n", 3)) != std::string::npos;
}

// Integral seconds print as integers, the way the page's JSON has always shown them.
nlohmann::ordered_json number(double v) {
    // 12.0 becomes 12 and 12.5 stays a double. Below 1e15 a whole double is exact and fits
    // int64_t, so the cast loses nothing.
    if (std::isfinite(v) && v == std::trunc(v) && std::abs(v) < 1e15) return int64_t(v);
    return v;
}

}  // namespace

// Only go and now get defaults. buildMergePlan calls recordSaveDir, mergeSaveDir and ffmpeg
// without testing them, and an empty std::function throws when called, so the caller must set
// those.
manualMergeEnv withDefaults(manualMergeEnv env) {
    if (!env.go) env.go = safeGo;
    if (!env.now) env.now = nowNs;
    return env;
}

// Accepts an absolute path, or a relative one tried in the recording folder, then the merge
// folder, then the current folder. The first regular file wins, so a name present in both folders
// means the recording. The result is absolute and normalised.
Result<std::string> resolveMergeInput(const std::string& value, const std::string& recordSaveDir,
                                      const std::string& mergeSaveDir) {
    std::string v = trimSpace(value);
    size_t b = v.find_first_not_of("\"'");
    // Strips quotes of either kind from both ends, as pasted paths often carry them: "'a b.mp4'"
    // becomes "a b.mp4". Input made only of quotes becomes empty and is refused next.
    v = b == std::string::npos ? "" : v.substr(b, v.find_last_not_of("\"'") - b + 1);
    if (v.empty()) return Error("文件路径为空");
    if (v == "." || v == ".." || badPathChars(v)) return Error("文件路径不合法");
    std::vector<std::string> candidates;
    if (v.starts_with("/")) {
        candidates.push_back(v);
    } else {
        candidates.push_back((fs::path(recordSaveDir) / v).string());
        if (cleanAbs(recordSaveDir) != cleanAbs(mergeSaveDir))
            candidates.push_back((fs::path(mergeSaveDir) / v).string());
        candidates.push_back(v);
    }
    for (const auto& c : candidates) {
        std::error_code ec;
        auto st = fs::status(c, ec);
        // Only regular files: a FIFO or a device would hold the request that reads it.
        if (!ec && fs::is_regular_file(st)) return cleanAbs(c);
    }
    return Error(goSprintf("找不到文件：%s", v));
}

std::string extListText(const std::set<std::string>& exts) {
    std::string s;
    for (const auto& e : exts) s += (s.empty() ? "" : " ") + e;  // a std::set is sorted
    return s;
}

// Takes the modification time as the end of the recording: a file last written at second 1000 that
// lasts 60 seconds started at 940. Anything that changes the modification time later shifts the
// estimate by as much. Returns 0 for unknown.
int64_t estimateStartNs(const mergeTools& tools, const std::string& ffmpeg,
                        const std::string& path) {
    double d = tools.probe(ffmpeg, path);
    // Written as a negation so that NaN is refused along with zero and negative durations.
    if (!(d > 0)) return 0;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return mtime - int64_t(std::llround(d * 1e9));
}

// The offset is danmu start minus video start: danmu from 20:00:05 on a video from 20:00:00 gives
// 5, and danmu that began earlier gives a negative value. A start in the danmu file's name wins
// over the one in its metadata. If either side stays unknown the offset is 0 and the note says
// why.
std::pair<std::string, double> guessOffset(const manualMergeEnv& env,
                                           const std::vector<std::string>& videos,
                                           const std::string& danmuPath, const danmuMeta& meta) {
    // A single video sharing the danmu's base name, ignoring ASCII case, needs no times. With
    // several videos the match would say nothing about the others, so the times are compared.
    if (videos.size() == 1 &&
        lower(withoutExt(fileNameOf(videos[0]))) == lower(danmuBaseName(danmuPath)))
        return {"视频和弹幕文件名一致，按同一场录制处理", 0};
    int64_t danmuStart = nameStartNs(danmuPath);
    bool fromMeta = false;
    if (danmuStart == 0 && meta.startTime > 0) {
        danmuStart = meta.startTime;
        fromMeta = true;
    }
    if (danmuStart == 0) return {"弹幕文件里没有录制开始时间，偏移按 0 处理", 0};
    int64_t videoStart = videos.empty() ? 0 : nameStartNs(videos[0]);
    if (videoStart == 0 && !videos.empty() && env.ffmpeg) {
        std::string ff = env.ffmpeg();
        if (!ff.empty()) videoStart = estimateStartNs(env.tools, ff, videos[0]);
    }
    if (videoStart == 0) return {"无法确定视频的开始时间，偏移按 0 处理", 0};
    double offset = double(danmuStart - videoStart) / 1e9;
    std::string note = fromMeta ? "视频按文件名时间、弹幕按 jsonl 里记录的开始时间推算"
                                : "按文件名里的录制时间推算";
    if (std::abs(offset) > 60) note += "；偏移偏大，请确认选的是同一场录制";
    return {note, offset};
}

// Expects a non-empty name; buildMergePlan checks that first. "clip.MP4" is kept as it is, while
// "clip.mov" becomes "clip.mov.mp4", so the output always ends in .mp4.
Result<std::string> sanitizeOutName(const std::string& raw) {
    std::string name = trimSpace(raw);
    const Error bad("输出文件名不合法，只能填文件名本身");
    if (name == "." || name == ".." || badPathChars(name)) return bad;
    if (fs::path(name).filename().string() != name) return bad;
    // On POSIX a backslash is an ordinary character to fs::path, so the filename comparison above
    // lets it through and it needs its own test.
    if (name.find_first_of("/\\") != std::string::npos) return bad;
    if (lower(fs::path(name).extension().string()) == ".mp4") return name;
    return name + ".mp4";
}

// Tries "x.mp4", then "x(2).mp4" up to "x(999).mp4". With all of them taken it returns the first
// name, so the result may exist; runManualMerge then warns that it will be overwritten.
std::string freeOutPath(const std::string& dir, const std::string& base) {
    std::string first = (fs::path(dir) / (base + ".mp4")).string();
    if (!pathExists(first)) return first;
    for (int n = 2; n <= 999; ++n) {
        std::string p = (fs::path(dir) / goSprintf("%s(%d).mp4", base, n)).string();
        if (!pathExists(p)) return p;
    }
    return first;
}

void sortMergeVideos(std::vector<std::string>& videos) {
    // The order mixes two keys, so it is not a strict weak ordering: a guarded insertion sort
    // keeps it stable and safe.
    auto before = [](const std::string& a, const std::string& b) {
        int64_t ta = nameStartNs(a), tb = nameStartNs(b);
        if (ta != 0 && tb != 0) return ta < tb;
        return a < b;
    };
    // j only moves down, so the sort ends even if the comparisons form a cycle, where std::sort
    // would be undefined. Equal start times are not swapped and keep the order in which they were
    // picked.
    for (size_t i = 1; i < videos.size(); ++i)
        for (size_t j = i; j > 0 && before(videos[j], videos[j - 1]); --j)
            std::swap(videos[j], videos[j - 1]);
}

std::string mergeInfoJSON(const mergeInfo& info) {
    // ordered_json keeps insertion order, so the order of the assignments below is the key order
    // of the reply. The plain json type would sort the keys.
    nlohmann::ordered_json j;
    auto videos = nlohmann::ordered_json::array();
    for (const auto& v : info.videos)
        videos.push_back({{"name", v.name},
                          {"size", v.size},
                          {"duration", number(v.duration)},
                          {"inUse", v.inUse}});
    j["videos"] = videos;
    j["danmuName"] = info.danmuName;
    j["danmuCount"] = info.danmuCount;
    j["danmuFirst"] = number(info.danmuFirst);
    j["danmuLast"] = number(info.danmuLast);
    j["danmuHasAvatar"] = info.danmuHasAvatar;
    j["source"] = info.source;
    j["offset"] = number(info.offset);
    j["offsetNote"] = info.offsetNote;
    j["outName"] = info.outName;
    j["duration"] = number(info.duration);
    j["warnings"] = info.warnings.empty() ? nlohmann::ordered_json(nullptr)
                                          : nlohmann::ordered_json(info.warnings);
    return goJSON(j) + "\n";
}

namespace {

// A resolved input with an accepted extension that nobody is writing.
Result<std::string> mergeInput(const std::string& value, const std::string& recDir,
                               const std::string& mergeDir, const std::set<std::string>& exts,
                               const char* badFormat) {
    // badFormat must hold two %s, for the path and then the list of extensions.
    auto path = resolveMergeInput(value, recDir, mergeDir);
    if (!path) return path.error();
    if (!exts.count(extOf(*path))) return Error(goSprintf(badFormat, *path, extListText(exts)));
    if (isFileActive(*path))
        return Error(goSprintf("%s 正在录制或写入中，等它结束再合并", fileNameOf(*path)));
    return path;
}

}  // namespace

Result<mergePlan> buildMergePlan(const manualMergeEnv& env, const mergeRequest& req) {
    std::string recDir = env.recordSaveDir(), mergeDir = env.mergeSaveDir();
    std::vector<std::string> pieces;
    for (const auto& entry : req.videos) {
        size_t p = 0;
        // The "<=" lets p reach the end, where substr gives an empty piece that is dropped.
        // "a\r\nb" yields "a", an empty piece between the two line-end characters, and "b".
        while (p <= entry.size()) {
            size_t e = entry.find_first_of("\r\n", p);
            if (e == std::string::npos) e = entry.size();
            std::string piece = trimSpace(entry.substr(p, e - p));
            if (!piece.empty()) pieces.push_back(piece);
            p = e + 1;
        }
    }
    if (pieces.empty()) return Error("请先选择要合并的视频文件");

    mergePlan plan;
    for (const auto& piece : pieces) {
        auto path =
            mergeInput(piece, recDir, mergeDir, mergeVideoExts, "不支持的视频格式 %s，支持 %s");
        if (!path) return path.error();
        plan.videos.push_back(*path);
    }

    if (trimSpace(req.danmu).empty()) return Error("请先选择弹幕文件");
    auto danmu =
        mergeInput(req.danmu, recDir, mergeDir, mergeDanmuExts, "不支持的弹幕格式 %s，支持 %s");
    if (!danmu) return danmu.error();
    plan.danmu = *danmu;

    // Only the summary is used here. runManualMerge prepares the source again, with true, to get
    // the jsonl it burns.
    auto src = prepareDanmuSource(plan.danmu, false);
    if (!src) return src.error();
    if (src->count == 0) return errNoDanmu;
    plan.meta = src->meta;

    sortMergeVideos(plan.videos);

    mergeInfo& info = plan.info;
    info.danmuName = fileNameOf(plan.danmu);
    info.danmuCount = src->count;
    info.danmuFirst = src->first;
    info.danmuLast = src->last;
    info.danmuHasAvatar = src->hasAvatar;
    info.source = src->source;

    std::string ffmpeg = env.ffmpeg();
    for (const auto& v : plan.videos) {
        std::error_code ec;
        auto size = fs::file_size(v, ec);
        if (ec) return Error(goSprintf("读不到文件信息：%s", fileNameOf(v)));
        mergeVideoInfo vi;
        vi.name = fileNameOf(v);
        vi.size = int64_t(size);
        // std::max also turns NaN into 0, since comparing with NaN is false. An unreadable
        // duration therefore counts as 0 and cannot spoil the total.
        vi.duration = ffmpeg.empty() ? 0 : std::max(0.0, env.tools.probe(ffmpeg, v));
        vi.inUse = isFileActive(v);
        info.duration += vi.duration;
        info.videos.push_back(vi);
    }
    if (ffmpeg.empty()) return Error("找不到 ffmpeg，请先在设置里填写 ffmpeg 路径");

    auto [note, offset] = guessOffset(env, plan.videos, plan.danmu, plan.meta);
    info.offset = offset;
    info.offsetNote = note;
    // plan.offset is set only for a typed value and merely selects the log note later; the merge
    // itself uses info.offset, so both have to be updated.
    if (req.offset) {
        plan.offset = *req.offset;
        info.offset = *req.offset;
        info.offsetNote = "按你填写的偏移";
    }

    if (!trimSpace(req.outName).empty()) {
        auto name = sanitizeOutName(req.outName);
        if (!name) return name.error();
        plan.out = (fs::path(mergeDir) / *name).string();
    } else {
        plan.out = freeOutPath(mergeDir, danmuBaseName(plan.danmu) + "_弹幕合并");
    }
    // Brought to the same form as the inputs, which came through cleanAbs, because the check below
    // compares plain text.
    plan.out = cleanAbs(plan.out);
    // The burn would write over what it reads.
    for (const auto& in : plan.videos)
        if (cleanAbs(in) == plan.out)
            return Error(goSprintf("输出文件不能是输入文件本身：%s", plan.out));
    if (cleanAbs(plan.danmu) == plan.out)
        return Error(goSprintf("输出文件不能是输入文件本身：%s", plan.out));
    info.outName = fileNameOf(plan.out);

    if (!info.danmuHasAvatar)
        info.warnings.push_back(
            "这个弹幕文件里没有头像链接，合成时会按 uid 向 Zelvo "
            "反查头像；个别查不到的只烧文字");
    // With an offset of 5 and the last comment at 95, a total of 100 already warns, since that
    // comment would start just as the picture ends. An unknown total of 0 is left to the next
    // warning.
    if (info.duration > 0 && info.duration <= info.offset + info.danmuLast)
        info.warnings.push_back(goSprintf(
            "最后一条弹幕在 %.1f 秒，加上偏移后已超出视频总长 %.1f "
            "秒，超出的弹幕会被丢掉；如果这个视频只是整场的一段，请把同场的其它分段一起加进来",
            info.offset + info.danmuLast, info.duration));
    if (info.duration == 0) info.warnings.push_back("读不出视频时长，合成时无法裁掉超出视频的弹幕");
    return plan;
}

}  // namespace zl
