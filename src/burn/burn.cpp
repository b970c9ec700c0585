#include "burn/burn.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "burn/avatar.h"
#include "burn/encoders.h"
#include "burn/ffmpeg_run.h"
#include "config/settings.h"
#include "core/active_files.h"
#include "core/fsutil.h"
#include "core/gotext.h"
#include "core/log.h"
#include "core/path_names.h"
#include "core/scope_exit.h"
#include "core/work_files.h"
#include "danmu/danmu_source.h"

namespace zl {

namespace fs = std::filesystem;

const Error errBurnCancelled("弹幕合成已中断，没有生成输出文件");

namespace {

// A result this much shorter or longer than its video lost or gained pictures; less is the
// audio frames at the joins.
constexpr double kDurationSlack = 0.5;
constexpr double kDurationSlackPerChunk = 0.05;

// Upper bounds for numbers read from the file; they keep products such as width times height times
// bytes per pixel well inside int64_t.
constexpr int64_t kMaxPlayRes = 16384;
constexpr int64_t kMaxTextWidth = int64_t(1) << 24;

std::string absPath(const std::string& p) {
    std::error_code ec;
    auto a = fs::absolute(p, ec);
    return ec ? p : a.lexically_normal().string();
}

// equivalent sees through symbolic and hard links but needs existing files. An output not yet
// written is compared by its normalised absolute path instead.
bool samePath(const std::string& a, const std::string& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    return absPath(a) == absPath(b);
}

// Temporary names of one burn: the shared prefix, then this process and this call, so burns
// of different lives in one folder never touch each other's files.
std::string burnTempPrefix() {
    static std::atomic<uint64_t> seq{0};
    return goSprintf("zelvolive_chunk_%d_%d_", int64_t(::getpid()), ++seq);
}

// The hidden name the result is written under until it is complete: in the output's folder
// (so the rename stays on one file system), with the output's container and this process's id
// (so a sweep can tell a dead run's file).
std::string tempOutput(const std::string& outFile, bool overlay) {
    static std::atomic<uint64_t> seq{0};
    std::random_device rd;
    uint64_t v = (uint64_t(rd()) << 32) ^ rd() ^ ++seq;
    return (fs::path(outFile).parent_path() / goSprintf(".zelvolive_burn_%d_%016x%s",
                                                        int64_t(::getpid()), v,
                                                        overlay ? ".mov" : ".mp4"))
        .string();
}

// MemAvailable of /proc/meminfo in bytes; 0 when unknown.
int64_t memAvailableBytes() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    int64_t kb = 0;
    std::string unit;
    // A line such as "MemAvailable: 8000000 kB" is read as key and number, and getline takes the
    // unit so that the next read starts at a key.
    while (in >> key >> kb) {
        std::getline(in, unit);
        if (key == "MemAvailable:") return kb * 1024;
    }
    return 0;
}

// Lets runs of chunks start side by side as long as their estimated memory fits in the budget;
// one always runs.
class memoryGate {
  public:
    explicit memoryGate(int64_t budget) : budget_(budget) {}
    void acquire(int64_t need, const Context& ctx) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return running_ == 0 || used_ + need <= budget_ || ctx.cancelled(); });
        used_ += need;
        ++running_;
    }
    // The most of `options` (ascending; the first is always taken) that fits beside the
    // running ones, taken at once; its index.
    size_t acquireMost(const std::vector<int64_t>& options, const Context& ctx) {
        std::unique_lock lk(mu_);
        cv_.wait(lk,
                 [&] { return running_ == 0 || used_ + options[0] <= budget_ || ctx.cancelled(); });
        size_t k = 0;
        while (k + 1 < options.size() && used_ + options[k + 1] <= budget_) ++k;
        used_ += options[k];
        ++running_;
        return k;
    }
    void release(int64_t need) {
        {
            std::lock_guard lk(mu_);
            used_ -= need;
            --running_;
        }
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int64_t budget_, used_ = 0;
    size_t running_ = 0;
};

// How a chunked burn spreads over the machine: how many chunks run at once at most, the
// encoder threads each gets, and the memory all the runs together may take.
struct chunkPlan {
    size_t workers = 1;
    int threads = 0;
    int64_t budget = 0;
};

// Each run's graph works on one core and its encoder on a share of the cores, rounded up (an
// encoder's threads wait on each other now and then), so a few runs side by side keep every
// core busy. Together they may hold twice what one encode of the
// video on all cores holds (a gigabyte at least), and never more than half of the free memory
// (the recordings need the rest): as many run as fit, the typical chunk counted.
chunkPlan planChunks(const burnContext& c, const std::vector<danmuChunk>& chunks, size_t from) {
    chunkPlan p;
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t left = chunks.size() - from;
    const int64_t w = c.frameW > 0 ? c.frameW : c.meta.playResX;
    const int64_t h = c.frameH > 0 ? c.frameH : c.meta.playResY;
    int64_t avail = memAvailableBytes();
    p.budget = c.memoryBudget > 0
                   ? c.memoryBudget
                   : std::min(avail / 2,
                              std::max(int64_t(1) << 30, 2 * plainEncodeMemory(w, h, int(cores))));
    auto typical = [&](int threads) {
        std::vector<int64_t> e;
        for (size_t i = from; i < chunks.size(); ++i)
            e.push_back(c.memoryEstimate(chunks[i], threads));
        std::nth_element(e.begin(), e.begin() + e.size() / 2, e.end());
        return e[e.size() / 2];
    };
    size_t most = c.parallel > 0 ? c.parallel : std::clamp<size_t>(cores / 4, 1, 8);
    for (p.workers = std::min(most, std::max<size_t>(1, left)); p.workers > 1; --p.workers) {
        p.threads = int(std::max<size_t>(2, (cores + p.workers - 1) / p.workers));
        if (c.parallel > 0 || int64_t(p.workers) * typical(p.threads) <= p.budget) break;
    }
    if (p.workers == 1) p.threads = int(cores);
    return p;
}

// Errors are ignored, so a file that was never created is no problem.
void removeFile(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

void removeFiles(const std::vector<std::string>& files) {
    for (const auto& f : files) removeFile(f);
}

// Fills c.avatars with uid to path. The first pass lists each user once in order of appearance and
// keeps the first link that is not empty, as some records may carry none. The second pass looks up
// missing links by uid and gets the files. Cancelling ends it early with a partial map, so the
// caller must test for that.
void gatherAvatars(burnContext& c, const std::vector<danmuRecord>& records,
                   const std::string& cacheDir, const Sleeper& sleep, avatarHold& held) {
    std::vector<int64_t> uids;
    std::map<int64_t, std::string> urls;
    for (const auto& r : records) {
        // Uid 0 names no user and gets no avatar.
        if (r.uid == 0) continue;
        auto [it, fresh] = urls.try_emplace(r.uid, r.avatar);
        if (fresh)
            uids.push_back(r.uid);
        else if (it->second.empty() && !r.avatar.empty())
            it->second = r.avatar;
    }
    int looked = 0;
    for (size_t i = 1; i <= uids.size() && !c.ctx.cancelled(); ++i) {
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
        // Another burn may have just replaced this picture: fetch it again once.
        if (!path.empty() && !held.hold(path)) {
            path = ensureAvatar(uid, url, cacheDir, sleep);
            if (!path.empty() && !held.hold(path)) path.clear();
        }
        // A path enters the map only once its lock is held, so no render is given a picture that
        // another burn may delete.
        if (!path.empty()) c.avatars[uid] = path;
    }
    if (looked > 0)
        lPrintf("有 %d 个用户没有自带头像链接（多半是从 .ass 还原的弹幕），已按 uid 向 Zelvo 反查",
                looked);
    if (c.avatars.empty()) lPrintWarnf("没有任何头像可用，弹幕将只烧录文字，请检查网络后重试合并");
}

}  // namespace

// The folder and the bitrate are read now; the ffmpeg path is read when the burn asks for it.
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
    onExit cleanup{[&assPath] { removeFile(assPath); }};
    danmuChunk all{0, kOpenEnd, records};
    if (auto err = writeChunkAss(assPath, c.meta, all, c.offset, avatarSize(c.meta.fontSize),
                                 avatarGap(c.meta.fontSize)))
        return Error(goSprintf("生成字幕文件失败：%v", *err));
    return c.renderChunk(all, assBase, c.outFile, false, 0);
}

Status burnChunked(burnContext& c, const std::vector<danmuChunk>& chunks) {
    std::vector<std::string> temps;
    onExit cleanup{[&temps] { removeFiles(temps); }};
    const size_t n = chunks.size();
    std::vector<std::string> assBases(n), parts(n);
    for (size_t i = 0; i < n; ++i) {
        assBases[i] = c.tempPrefix + goSprintf("chunk_%04d.ass", i);
        std::string assPath = (fs::path(c.dir) / assBases[i]).string();
        temps.push_back(assPath);
        if (auto err = writeChunkAss(assPath, c.meta, chunks[i], c.offset,
                                     avatarSize(c.meta.fontSize), avatarGap(c.meta.fontSize)))
            return Error(goSprintf("生成第 %d 块的字幕失败：%v", i + 1, *err));
        parts[i] = (fs::path(c.dir) / (c.tempPrefix + goSprintf("part_%04d", i) +
                                       (c.overlayMode() ? ".mov" : ".mp4")))
                       .string();
    }

    std::vector<Status> results(n);
    std::vector<char> rendered(n, 0);
    auto render = [&](burnContext& ctx, size_t i, preparedChunk* ready) {
        const auto& chunk = chunks[i];
        lPrintf("正在渲染第 %d/%d 块（%s ~ %s，%d 条弹幕）", i + 1, n, formatSeconds(chunk.start),
                formatSeconds(chunk.end), chunk.ownRecords());
        results[i] = ctx.renderChunk(chunk, assBases[i], parts[i], true, i, ready);
        rendered[i] = !results[i];
    };

    // The subtitle stage runs on one core per ffmpeg, so chunks render side by side. When
    // there is an encoder to fall back from, the first chunk goes alone and settles it.
    size_t next = 0;
    if (!c.overlayMode()) {
        auto encs = c.encoders ? c.encoders(c.bitrate, c.ffmpegFile)
                               : buildEncoders(c.bitrate, c.ffmpegFile);
        if (encs.size() > 1) render(c, next++, nullptr);
    }
    std::atomic<size_t> cursor{next};
    std::atomic<bool> failed{next > 0 && results[0].has_value()};
    chunkPlan plan = planChunks(c, chunks, std::min(next, n - 1));
    size_t workers = next < n ? plan.workers : 0;
    std::vector<std::thread> pool;
    std::vector<burnContext> contexts(workers, c);
    for (auto& ctx : contexts) ctx.encoderThreads = plan.threads;
    memoryGate gate(plan.budget);
    std::vector<int64_t> need(n);
    for (size_t i = 0; i < n; ++i) need[i] = c.memoryEstimate(chunks[i], plan.threads);
    // Sprites are made ahead, in chunk order, while the encoders run: a run starts on its
    // chunk's sprites at once. At most two chunks per worker wait prepared.
    std::vector<std::optional<preparedChunk>> ready(n);
    std::vector<char> prepared(n, 0);
    bool preparerDone = false;
    std::mutex readyMu;
    std::condition_variable readyCv;
    size_t taken = next;
    auto stopped = [&] { return failed || c.ctx.cancelled(); };
    auto prepare = [&](size_t i) {
        preparedChunk p = c.prepareChunk(chunks[i], assBases[i]);
        std::lock_guard lk(readyMu);
        ready[i] = std::move(p);
        prepared[i] = 1;
        readyCv.notify_all();
    };
    std::thread preparer;
    if (workers > 0)
        preparer = std::thread([&] {
            // The first chunk of each worker is prepared at once: no run waits for the
            // sprites of another's chunk before its own.
            const size_t first = std::min(n, next + workers);
            std::vector<std::thread> starters;
            for (size_t i = next + 1; i < first; ++i) starters.emplace_back(prepare, i);
            if (next < first) prepare(next);
            for (auto& t : starters) t.join();
            for (size_t i = first; i < n; ++i) {
                {
                    std::unique_lock lk(readyMu);
                    readyCv.wait(lk, [&] { return stopped() || i < taken + 2 * workers; });
                    if (stopped()) break;
                }
                prepare(i);
            }
            std::lock_guard lk(readyMu);
            preparerDone = true;  // nothing more comes: waiting runs see it
            readyCv.notify_all();
        });
    // The last chunk takes as many encoder threads as the memory left allows: once the runs
    // beside it end, it alone keeps the cores busy.
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> tailThreads;
    std::vector<int64_t> tailNeed;
    for (int t = plan.threads; n > 0 && t <= std::max(plan.threads, cores); ++t) {
        tailThreads.push_back(t);
        tailNeed.push_back(c.memoryEstimate(chunks[n - 1], t));
    }
    for (size_t w = 0; w < workers; ++w)
        pool.emplace_back([&, w] {
            for (size_t i; !stopped() && (i = cursor++) < n;) {
                preparedChunk p;
                {
                    std::unique_lock lk(readyMu);
                    readyCv.wait(lk, [&] { return stopped() || preparerDone || prepared[i]; });
                    if (ready[i]) p = std::move(*ready[i]);
                    ready[i].reset();
                    ++taken;
                    readyCv.notify_all();
                }
                int64_t held = need[i];
                contexts[w].encoderThreads = plan.threads;
                if (i + 1 == n && workers > 1) {
                    size_t k = gate.acquireMost(tailNeed, c.ctx);
                    held = tailNeed[k];
                    contexts[w].encoderThreads = tailThreads[k];
                } else {
                    gate.acquire(held, c.ctx);
                }
                if (!stopped()) render(contexts[w], i, &p);
                gate.release(held);
                if (results[i]) {
                    std::lock_guard lk(readyMu);
                    failed = true;
                    readyCv.notify_all();
                }
            }
        });
    for (auto& t : pool) t.join();
    if (preparer.joinable()) preparer.join();
    ready.clear();  // sprites never used are removed
    for (size_t i = 0; i < n; ++i)
        if (rendered[i] || c.ctx.cancelled()) temps.push_back(parts[i]);
    if (c.ctx.cancelled()) return errBurnCancelled;
    for (size_t i = 0; i < n; ++i)
        if (results[i]) return Error(goSprintf("渲染第 %d/%d 块失败：%v", i + 1, n, *results[i]));
    for (size_t i = 0; i < n; ++i)
        if (!rendered[i]) return Error(goSprintf("渲染第 %d/%d 块失败：%v", i + 1, n, "已取消"));

    lPrintf("正在把 %d 个分块拼接成完整成片", parts.size());
    ffmpegRunner runner = c.run ? c.run : ffmpegRunner(runFFmpeg);
    std::vector<std::string> names;
    for (const auto& p : parts) names.push_back(fs::path(p).filename().string());
    ffmpegRunCtl ctl;
    ctl.ctx = c.ctx;
    return concatChunks(c.ffmpegFile, names, c.outFile, c.dir, c.tempPrefix + "list.txt", runner,
                        ctl, c.videoFile, c.overlayMode() ? 0 : c.grid.first);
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
        if (!std::isfinite(r.t)) r.t = 0;
    }
    // The writer keeps time order; an edited file may not, and chunking relies on it.
    std::stable_sort(records.begin(), records.end(),
                     [](const danmuRecord& a, const danmuRecord& b) { return a.t < b.t; });

    std::string videoFile, outFile = outArg;
    if (!videoArg.empty()) {
        videoFile = absPath(videoArg);
        if (!pathExists(videoFile)) return Error(goSprintf("录播视频不存在：%s", videoFile));
        if (outFile.empty())
            outFile = (fs::path(env.mergeSaveDir) /
                       (withoutSuffix(fs::path(jsonlFile).filename().string(), ".jsonl") +
                        "_弹幕合并.mp4"))
                          .string();
    } else if (outFile.empty()) {
        outFile = withoutSuffix(jsonlFile, ".jsonl") + "_avatar.mov";
    }
    outFile = absPath(outFile);
    // The rename at the end would replace what it read.
    bool isInput =
        samePath(outFile, jsonlFile) || (!videoFile.empty() && samePath(outFile, videoFile));
    for (const auto& in : env.inputs) isInput = isInput || samePath(outFile, in);
    if (isInput) return Error(goSprintf("输出文件不能是输入文件本身：%s", outFile));
    // ffmpeg does not make folders; the merged folder may not exist yet.
    if (auto err = mkdirAll(fs::path(outFile).parent_path().string(), 0755))
        return Error(goSprintf("创建输出文件夹失败：%v", *err));
    // A killed earlier run left its working files where this one works.
    sweepWorkFiles(
        {fs::path(jsonlFile).parent_path().string(), fs::path(outFile).parent_path().string()});
    std::string ffmpegFile = env.ffmpeg ? env.ffmpeg() : "";
    if (ffmpegFile.empty())
        return Error(
            "找不到 ffmpeg，请先安装并加入 PATH，或把 ffmpeg 放在本程序所在文件夹，或在设置里填写 "
            "ffmpeg 路径");

    videoProbe video;
    if (!videoFile.empty()) {
        video = probeVideo(ffmpegFile, videoFile, true);
        if (video.duration > 0) {
            size_t before = records.size();
            std::erase_if(records,
                          [&](const danmuRecord& r) { return !(r.t + offset < video.duration); });
            if (records.size() < before)
                lPrintWarnf("有 %d 条弹幕超出了录播视频的时长（%.1f 秒），已跳过",
                            before - records.size(), video.duration);
            if (records.empty()) return errNoDanmu;
        }
    }
    if (env.ctx.cancelled()) return errBurnCancelled;

    burnContext c;
    c.ffmpegFile = ffmpegFile;
    c.videoFile = videoFile;
    c.offset = offset;
    c.meta = c.videoFile.empty() ? meta : videoCanvas(meta, video.width, video.height);
    // A lane below the picture is never seen; drawing it would only cost memory and time.
    size_t beforeLanes = records.size();
    std::erase_if(
        records, [&](const danmuRecord& r) { return r.lane * c.meta.fontSize >= c.meta.playResY; });
    if (records.size() < beforeLanes)
        lPrintf("有 %d 条弹幕所在的行在画面之外，不会被看到，已跳过", beforeLanes - records.size());
    if (records.empty()) return errNoDanmu;
    c.bitrate = env.bitrate;
    c.dir = fs::path(jsonlFile).parent_path().string();
    c.tempPrefix = burnTempPrefix();
    c.frameW = video.width;
    c.frameH = video.height;
    c.ctx = env.ctx;
    c.run = env.run;
    c.encoders = env.encoders;
    c.parallel = env.parallel;
    c.memoryBudget = env.memoryBudget;
    avatarHold held;
    gatherAvatars(c, records, (fs::path(c.dir) / "avatar_cache").string(), env.sleep, held);
    if (env.ctx.cancelled()) return errBurnCancelled;

    const std::string temp = tempOutput(outFile, c.overlayMode());
    c.outFile = temp;
    c.shownOut = outFile;
    onExit dropTemp{[&temp] { removeFile(temp); }};
    // The file list shows the result under its final name while it is made.
    WrittenAs shown(outFile, temp);
    // Chunks are cut on the video's frames (the canvas's in overlay mode).
    c.grid = c.overlayMode() ? frameGrid{30, 0} : frameGrid{video.fps, video.firstFrame};
    auto chunks = splitDanmuChunks(records, offset, video.duration);
    alignChunks(chunks, c.grid);
    std::vector<double> spans;
    for (const auto& ch : chunks)
        spans.push_back(std::isinf(ch.end) && video.duration > ch.start ? video.duration - ch.start
                                                                        : c.chunkDuration(ch));
    if (env.progress) c.meter = std::make_shared<progressMeter>(spans, env.progress);

    Status err;
    if (chunks.size() > 1) {
        lPrintf("共 %d 条弹幕，%d 个用户的头像可用；超过单次渲染上限（%d 条），分 %d 块渲染后拼接",
                records.size(), c.avatars.size(), kChunkRecords, chunks.size());
        err = burnChunked(c, chunks);
    } else {
        lPrintf("共 %d 条弹幕，%d 个用户的头像可用，开始合成", records.size(), c.avatars.size());
        err = burnSingle(c, records);
    }
    if (env.ctx.cancelled()) return errBurnCancelled;
    if (err) return err;

    // A result that ends early must never pass for the whole video.
    if (video.duration > 0) {
        double got = probeDuration(ffmpegFile, temp);
        double slack = kDurationSlack + kDurationSlackPerChunk * double(chunks.size());
        if (!(std::fabs(got - video.duration) <= slack))
            return Error(
                goSprintf("合成结果的时长（%.3f 秒）与录播视频（%.3f 秒）不一致，已放弃这次合成",
                          got, video.duration));
    }
    std::error_code ec;
    fs::rename(temp, outFile, ec);
    if (ec) return Error(goSprintf("保存合成结果 %s 失败：%v", outFile, ec.message()));
    dropTemp.release();
    if (c.meter) c.meter->finish();
    return std::nullopt;
}

// A file without comments is only a warning and returns 0; other errors return 1. A JSONL made
// just for this run is deleted whether the burn succeeded or not.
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
    burnEnv own = env;
    own.inputs.push_back(danmuFile);
    auto err = burnDanmu(src->jsonlPath, videoFile, outFile, offset, own);
    if (src->temporary) removeFile(src->jsonlPath);
    return err ? report(*err) : 0;
}

}  // namespace zl
