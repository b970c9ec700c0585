#include "burn/burn.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "burn/avatar.h"
#include "burn/encoders.h"
#include "burn/ffmpeg_run.h"
#include "config/settings.h"
#include "core/fsutil.h"
#include "core/gotext.h"
#include "core/log.h"
#include "danmu/danmu_source.h"

namespace zl {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMaxPlayRes = 16384;
constexpr int64_t kMaxTextWidth = int64_t(1) << 24;

std::string absPath(const std::string& p) {
    std::error_code ec;
    auto a = fs::absolute(p, ec);
    return ec ? p : a.lexically_normal().string();
}

bool samePath(const std::string& a, const std::string& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    return absPath(a) == absPath(b);
}

std::string trimJsonl(std::string name) {
    if (name.ends_with(".jsonl")) name.resize(name.size() - 6);
    return name;
}

// Temporary names of one burn: the shared prefix, then this process and this call, so burns
// of different lives in one folder never touch each other's files.
std::string burnTempPrefix() {
    static std::atomic<uint64_t> seq{0};
    return goSprintf("zelvolive_chunk_%d_%d_", int64_t(::getpid()), ++seq);
}

void removeFile(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Removes the listed files when the scope ends, on every way out.
struct removeOnExit {
    std::vector<std::string> files;
    ~removeOnExit() {
        for (const auto& f : files) removeFile(f);
    }
};

void gatherAvatars(burnContext& c, const std::vector<danmuRecord>& records,
                   const std::string& cacheDir, const Sleeper& sleep) {
    std::vector<int64_t> uids;
    std::map<int64_t, std::string> urls;
    for (const auto& r : records) {
        if (r.uid == 0) continue;
        auto [it, fresh] = urls.try_emplace(r.uid, r.avatar);
        if (fresh)
            uids.push_back(r.uid);
        else if (it->second.empty() && !r.avatar.empty())
            it->second = r.avatar;
    }
    int looked = 0;
    for (size_t i = 1; i <= uids.size(); ++i) {
        int64_t uid = uids[i - 1];
        std::string url = urls[uid];
        if (url.empty()) {
            url = avatarURLByUID(uid);
            ++looked;
            if (looked % 50 == 0 || i == uids.size())
                lPrintf("正在获取头像：已处理 %d/%d 个用户", i, uids.size());
        }
        if (url.empty()) continue;
        std::string path = ensureAvatar(uid, url, cacheDir, sleep);
        if (!path.empty()) c.avatars[uid] = path;
    }
    if (looked > 0)
        lPrintf("有 %d 个用户没有自带头像链接（多半是从 .ass 还原的弹幕），已按 uid 向 Zelvo 反查",
                looked);
    if (c.avatars.empty()) lPrintWarnf("没有任何头像可用，弹幕将只烧录文字，请检查网络后重试合并");
}

}  // namespace

burnEnv settingsBurnEnv(const Settings& s, int64_t burnBitrate) {
    burnEnv env;
    env.ffmpeg = [&s] { return s.ffmpeg(); };
    env.mergeSaveDir = s.mergeSaveDir();
    env.bitrate = s.snapshot().mergeBitrate + burnBitrate;
    return env;
}

Status burnSingle(burnContext& c, const std::vector<danmuRecord>& records) {
    std::string assBase = c.tempPrefix + "single.ass";
    std::string assPath = (fs::path(c.dir) / assBase).string();
    removeOnExit cleanup{{assPath}};
    danmuChunk all{0, kOpenEnd, records};
    if (auto err = writeChunkAss(assPath, c.meta, all, c.offset, avatarSize(c.meta.fontSize),
                                 avatarGap(c.meta.fontSize)))
        return Error(goSprintf("生成字幕文件失败：%v", *err));
    return c.renderChunk(all, assBase, c.outFile, false);
}

Status burnChunked(burnContext& c, const std::vector<danmuChunk>& chunks) {
    removeOnExit cleanup;
    const size_t n = chunks.size();
    std::vector<std::string> assBases(n), parts(n);
    for (size_t i = 0; i < n; ++i) {
        assBases[i] = c.tempPrefix + goSprintf("chunk_%04d.ass", i);
        std::string assPath = (fs::path(c.dir) / assBases[i]).string();
        cleanup.files.push_back(assPath);
        if (auto err = writeChunkAss(assPath, c.meta, chunks[i], c.offset,
                                     avatarSize(c.meta.fontSize), avatarGap(c.meta.fontSize)))
            return Error(goSprintf("生成第 %d 块的字幕失败：%v", i + 1, *err));
        parts[i] = (fs::path(c.dir) / (c.tempPrefix + goSprintf("part_%04d", i) +
                                       (c.overlayMode() ? ".mov" : ".mp4")))
                       .string();
    }

    std::vector<Status> results(n);
    std::vector<char> rendered(n, 0);
    auto render = [&](burnContext& ctx, size_t i) {
        const auto& chunk = chunks[i];
        lPrintf("正在渲染第 %d/%d 块（%s ~ %s，%d 条弹幕）", i + 1, n, formatSeconds(chunk.start),
                formatSeconds(chunk.end), chunk.records.size());
        results[i] = ctx.renderChunk(chunk, assBases[i], parts[i], true);
        rendered[i] = !results[i];
    };

    // The subtitle stage runs on one core per ffmpeg, so chunks render side by side. When
    // there is an encoder to fall back from, the first chunk goes alone and settles it.
    size_t next = 0;
    if (!c.overlayMode()) {
        auto encs = c.encoders ? c.encoders(c.bitrate, c.ffmpegFile)
                               : buildEncoders(c.bitrate, c.ffmpegFile);
        if (encs.size() > 1) render(c, next++);
    }
    std::atomic<size_t> cursor{next};
    std::atomic<bool> failed{next > 0 && results[0].has_value()};
    size_t workers =
        c.parallel > 0 ? c.parallel : std::max<size_t>(1, std::thread::hardware_concurrency() / 2);
    workers = std::min(workers, n - next);
    std::vector<std::thread> pool;
    std::vector<burnContext> contexts(workers, c);
    for (size_t w = 0; w < workers; ++w)
        pool.emplace_back([&, w] {
            for (size_t i; !failed && (i = cursor++) < n;) {
                render(contexts[w], i);
                if (results[i]) failed = true;
            }
        });
    for (auto& t : pool) t.join();
    for (size_t i = 0; i < n; ++i)
        if (rendered[i]) cleanup.files.push_back(parts[i]);
    for (size_t i = 0; i < n; ++i)
        if (results[i]) return Error(goSprintf("渲染第 %d/%d 块失败：%v", i + 1, n, *results[i]));

    lPrintf("正在把 %d 个分块拼接成完整成片", parts.size());
    ffmpegRunner runner = c.run ? c.run : ffmpegRunner(runFFmpeg);
    return concatChunks(c.ffmpegFile, parts, c.outFile, c.dir, c.tempPrefix + "list.txt", runner);
}

Status burnDanmu(const std::string& jsonlArg, const std::string& videoArg,
                 const std::string& outArg, double offset, const burnEnv& env) {
    std::string jsonlFile = absPath(jsonlArg);
    if (!pathExists(jsonlFile)) return Error(goSprintf("jsonl 文件不存在：%s", jsonlFile));
    auto data = readJsonlFile(jsonlFile);
    if (!data) return data.error();
    danmuMeta meta = data->meta;
    std::vector<danmuRecord> records = std::move(data->records);
    if (meta.playResX == 0 || meta.playResY == 0 || meta.fontSize == 0)
        return Error("jsonl 文件格式不对，首行必须包含 playResX、playResY、fontSize");
    // Sizes end up in ffmpeg's canvas and in pixel arithmetic: keep them to real pictures.
    if (meta.playResX < 0 || meta.playResX > kMaxPlayRes || meta.playResY < 0 ||
        meta.playResY > kMaxPlayRes || meta.fontSize < 0 || meta.fontSize > kMaxPlayRes)
        return Error(goSprintf("jsonl 首行的画面尺寸或字号不合理：%dx%d，字号 %d", meta.playResX,
                               meta.playResY, meta.fontSize));
    if (records.empty()) return errNoDanmu;
    for (auto& r : records) {
        r.lane = std::clamp<int64_t>(r.lane, 0, 99);
        r.width = std::clamp<int64_t>(r.width, 0, kMaxTextWidth);
    }

    std::string videoFile, outFile = outArg;
    if (!videoArg.empty()) {
        videoFile = absPath(videoArg);
        if (!pathExists(videoFile)) return Error(goSprintf("录播视频不存在：%s", videoFile));
        if (outFile.empty())
            outFile = (fs::path(env.mergeSaveDir) /
                       (trimJsonl(fs::path(jsonlFile).filename().string()) + "_弹幕合并.mp4"))
                          .string();
    } else if (outFile.empty()) {
        outFile = trimJsonl(jsonlFile) + "_avatar.mov";
    }
    outFile = absPath(outFile);
    // ffmpeg -y would overwrite what it is still reading.
    if (samePath(outFile, jsonlFile) || (!videoFile.empty() && samePath(outFile, videoFile)))
        return Error(goSprintf("输出文件不能是输入文件本身：%s", outFile));
    // ffmpeg does not make folders; the merged folder may not exist yet.
    if (auto err = mkdirAll(fs::path(outFile).parent_path().string(), 0755))
        return Error(goSprintf("创建输出文件夹失败：%v", *err));
    std::string ffmpegFile = env.ffmpeg ? env.ffmpeg() : "";
    if (ffmpegFile.empty())
        return Error(
            "找不到 ffmpeg，请先安装并加入 PATH，或把 ffmpeg 放在本程序所在文件夹，或在设置里填写 "
            "ffmpeg 路径");

    double videoDuration = 0;
    if (!videoFile.empty()) {
        videoDuration = probeDuration(ffmpegFile, videoFile);
        if (videoDuration > 0) {
            size_t before = records.size();
            std::erase_if(records,
                          [&](const danmuRecord& r) { return !(r.t + offset < videoDuration); });
            if (records.size() < before)
                lPrintWarnf("有 %d 条弹幕超出了录播视频的时长（%.1f 秒），已跳过",
                            before - records.size(), videoDuration);
            if (records.empty()) return errNoDanmu;
        }
    }

    burnContext c;
    c.ffmpegFile = ffmpegFile;
    c.videoFile = videoFile;
    c.outFile = outFile;
    c.offset = offset;
    c.meta = meta;
    c.bitrate = env.bitrate;
    c.dir = fs::path(jsonlFile).parent_path().string();
    c.tempPrefix = burnTempPrefix();
    c.run = env.run;
    c.encoders = env.encoders;
    c.parallel = env.parallel;
    gatherAvatars(c, records, (fs::path(c.dir) / "avatar_cache").string(), env.sleep);

    auto chunks = splitDanmuChunks(records, offset, videoDuration);
    if (chunks.size() > 1) {
        lPrintf("共 %d 条弹幕，%d 个用户的头像可用；超过单次渲染上限（%d 条），分 %d 块渲染后拼接",
                records.size(), c.avatars.size(), kChunkRecords, chunks.size());
        return burnChunked(c, chunks);
    }
    lPrintf("共 %d 条弹幕，%d 个用户的头像可用，开始合成", records.size(), c.avatars.size());
    return burnSingle(c, records);
}

int runDanmuburn(const std::string& danmuFile, const std::string& videoFile,
                 const std::string& outFile, double offset, const burnEnv& env) {
    auto report = [](const Error& e) {
        if (e == errNoDanmu) {
            lPrintWarn(e.message());
            return 0;
        }
        lPrintErr(e.message());
        return 1;
    };
    auto src = prepareDanmuSource(danmuFile, true);
    if (!src) return report(src.error());
    auto err = burnDanmu(src->jsonlPath, videoFile, outFile, offset, env);
    if (src->temporary) removeFile(src->jsonlPath);
    return err ? report(*err) : 0;
}

}  // namespace zl
