#include "merge/auto_merge.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "burn/burn.h"
#include "core/active_files.h"
#include "core/fsutil.h"
#include "core/gotext.h"
#include "core/log.h"
#include "core/path_names.h"
#include "core/scope_exit.h"
#include "danmu/jsonl.h"
#include "merge/danmu_join.h"
#include "merge/prepare.h"

namespace zl {

namespace fs = std::filesystem;

namespace {

// The output is there, readable, and as long as what went in.
bool proven(const autoMergeEnv& env, const std::string& ffmpeg, const std::string& out,
            double inputDuration) {
    // A missing output counts as length 0, which fails the test below.
    double outDuration = pathExists(out) ? env.tools.probe(ffmpeg, out) : 0;
    // With 3600 s of input, an output of 3597.5 s passes and one of 3596 s does not. An unknown
    // length on either side fails too, so doubt keeps the sources.
    if (outDuration > 0 && inputDuration > 0 &&
        std::abs(outDuration - inputDuration) <= kProofToleranceSeconds)
        return true;
    lPrintWarnf("成片 %s 的时长（%.1f 秒）和录播总长（%.1f 秒）对不上，保留全部源文件", out,
                outDuration, inputDuration);
    return false;
}

// Deletes, when asked, what the proven output holds: the segments in it, and the danmu files
// only when every segment is in it (the rest of the comments belong to the kept ones).
void deleteSources(const autoMergeEnv& env, const preparedMerge& prepared,
                   const std::vector<std::string>& jsonls) {
    bool delVideo = env.delVideo && env.delVideo(), delDanmu = env.delDanmu && env.delDanmu();
    if (!prepared.left.empty() && (delVideo || delDanmu)) {
        std::string names;
        for (const auto& f : prepared.left) names += (names.empty() ? "" : "、") + fileNameOf(f);
        lPrintWarnf("有 %d 个分段没有合进成片，已保留这些分段%s：%s", prepared.left.size(),
                    delDanmu ? "和弹幕文件" : "", names);
    }
    if (delVideo) {
        for (const auto& at : prepared.used) {
            std::error_code ec;
            if (fs::remove(at, ec))
                lPrintln("已删除源视频：" + at);
            else
                lPrintWarnf("删除源视频失败：%v", ec ? ec.message() : "文件不存在");
        }
    }
    if (delDanmu && prepared.left.empty()) {
        for (const auto& jsonl : jsonls) {
            std::string base = withoutSuffix(jsonl, ".jsonl");
            for (const char* ext : {".ass", ".nick.ass", ".jsonl"}) {
                std::string p = base + ext;
                std::error_code ec;
                if (fs::remove(p, ec)) lPrintln("已删除弹幕文件：" + p);
            }
        }
    }
}

}  // namespace

mergeOutcome autoMerge(const autoMergeEnv& env, int64_t uid,
                       const std::vector<recordSegment>& segments, const std::string& jsonlArg,
                       int64_t danmuStartNs, const std::vector<danmuPart>& later) {
    lPrintln("开始自动合并" + env.longID(uid) + "的录播和弹幕层");
    if (segments.empty()) {
        lPrintErrf("自动合并失败：%v", "找不到录播视频文件");
        return mergeOutcome::failed;
    }
    if (withoutExt(fileNameOf(segments[0].file)) != withoutSuffix(fileNameOf(jsonlArg), ".jsonl")) {
        lPrintWarnf("视频文件（%s）和弹幕文件（%s）不是同一场录制，取消自动合并", segments[0].file,
                    jsonlArg);
        return mergeOutcome::failed;
    }
    std::string jsonl = env.findMoved(jsonlArg);
    if (jsonl.empty()) jsonl = jsonlArg;

    std::string ffmpeg = env.ffmpeg();
    if (ffmpeg.empty()) {
        lPrintErr(
            "自动合并失败：找不到 ffmpeg，请安装并加入 PATH，或在 web UI 设置里填写 "
            "ffmpeg 路径");
        return mergeOutcome::failed;
    }
    // Several captures of the live: their comments on the first one's timeline, in a working
    // file beside it (where the join's working files go too).
    std::vector<std::string> danmuFiles = {jsonl};
    std::string danmuIn = jsonl, joinedDanmu;
    onExit dropJoined{[&joinedDanmu] {
        if (!joinedDanmu.empty()) ::unlink(joinedDanmu.c_str());
    }};
    if (!later.empty()) {
        std::vector<danmuPart> found;
        for (const danmuPart& p : later) {
            std::string at = env.findMoved(p.jsonl);
            if (at.empty()) {
                lPrintWarnf("弹幕文件 %s 找不到了，成片里没有这部分弹幕", p.jsonl);
                continue;
            }
            found.push_back({at, p.startNs});
        }
        joinedDanmu = (fs::path(jsonl).parent_path() /
                       ("zelvolive_chunk_danmu" + mergeWorkSuffix() + ".jsonl"))
                          .string();
        // A capture that could not be read whole keeps its files: its comments are not all in.
        if (auto err = joinDanmuParts({jsonl, danmuStartNs}, found, joinedDanmu, &danmuFiles)) {
            lPrintErrf("自动合并失败：%v", err->message());
            return mergeOutcome::failed;
        }
        danmuIn = joinedDanmu;
    }
    auto prepared =
        prepareForMerge(ffmpeg, segments, danmuIn, danmuStartNs, env.tools, env.findMoved, env.ctx);
    if (!prepared) {
        lPrintErrf("自动合并失败：%v", prepared.error().message());
        return env.ctx.cancelled() ? mergeOutcome::cancelled : mergeOutcome::failed;
    }
    onExit cleanup{prepared->cleanup};

    std::string dir = env.mergeSaveDir();
    if (auto err = mkdirAll(dir, 0755)) {
        lPrintWarnf("创建成片文件夹 %s 失败：%v", dir, err->message());
        return mergeOutcome::failed;
    }
    std::string outName = withoutSuffix(fileNameOf(jsonl), ".jsonl") + "_弹幕合并.mp4";
    std::string out = (fs::path(dir) / outName).string();

    // A single segment is the input itself: read its length before anything can change it.
    double inputDuration = prepared->inputDuration;
    if (!(inputDuration > 0)) inputDuration = env.tools.probe(ffmpeg, prepared->video);

    Status err;
    {
        ActiveMark mark(out);
        uint64_t id = env.board ? env.board->begin(uid, outName) : 0;
        onExit unboard{[&] {
            if (env.board) env.board->finish(id);
        }};
        auto progress = [&env, id](double f) {
            if (env.board) env.board->update(id, f);
        };
        err = env.tools.burn(prepared->jsonl, prepared->video, out, prepared->offset, env.ctx,
                             progress);
    }
    if (err && *err == errNoDanmu) {
        lPrintWarn("弹幕文件里没有弹幕，跳过自动合并");
        return mergeOutcome::failed;
    }
    if (err) {
        lPrintErrf("自动合并失败：%v", err->message());
        return env.ctx.cancelled() || *err == errBurnCancelled ? mergeOutcome::cancelled
                                                               : mergeOutcome::failed;
    }
    // Only a proven output is a merge: anything else keeps every source and says why.
    if (!proven(env, ffmpeg, out, inputDuration)) return mergeOutcome::failed;
    lPrintln("自动合并完成：" + out);
    if (env.notify)
        env.notify("mergeDone", uid, env.nameForLog(uid), "", "", out,
                   env.longID(uid) + " 的录播和弹幕合并完成\n" + out);
    deleteSources(env, *prepared, danmuFiles);
    return mergeOutcome::proven;
}

}  // namespace zl
