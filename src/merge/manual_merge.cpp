/*
 * Burns danmu onto picked videos in a background task and keeps the state a status query reads.
 * ManualMerge::start builds a plan, claims the single run slot under mu_ and hands the plan to
 * run, which calls runManualMerge. That function dates the videos, turns the offset into an
 * absolute danmu start, lets prepareForMerge produce one video and one jsonl, and burns them. run_
 * and startedNs_ are shared between the callers and the task, so they are touched only while mu_
 * is held.
 */
#include "merge/manual_merge.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/active_files.h"
#include "core/fsutil.h"
#include "core/gotext.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/path_names.h"
#include "core/scope_exit.h"
#include "core/task.h"
#include "danmu/danmu_source.h"
#include "merge/merge_progress.h"
#include "merge/prepare.h"

namespace zl {

namespace fs = std::filesystem;

// Needs a plan from buildMergePlan: the videos must already be sorted, since segments[0] anchors
// the danmu, and plan.info.offset must hold the offset in force, typed or guessed.
Status runManualMerge(const manualMergeEnv& env, const mergePlan& plan,
                      const std::function<void(double)>& progress) {
    std::string ffmpeg = env.ffmpeg();
    if (ffmpeg.empty()) return Error("找不到 ffmpeg，请先在设置里填写 ffmpeg 路径");
    auto src = prepareDanmuSource(plan.danmu, true);
    if (!src) return src.error();
    std::string tempJsonl = src->temporary ? src->jsonlPath : "";
    // Declared before cleanup, so it is destroyed after it: the temporary jsonl outlives whatever
    // prepareForMerge made from it.
    onExit dropTemp{[tempJsonl] {
        if (!tempJsonl.empty()) ::unlink(tempJsonl.c_str());
    }};

    std::vector<recordSegment> segments;
    for (const auto& v : plan.videos) {
        // Zero means unknown here. The name is tried first, then modification time minus duration,
        // and the current time last, so a segment is never left without a start.
        int64_t start = nameStartNs(v);
        if (start == 0) start = estimateStartNs(env.tools, ffmpeg, v);
        if (start == 0) start = env.now();
        segments.push_back({v, start});
    }
    if (segments.size() > 1)
        lPrintf("手动合并：%d 个分段按录制时间顺序拼成一个视频后再合成", segments.size());
    // The offset is applied once, as the preview shows it: it places the danmu zero on the first
    // video, and a join moves every comment onto the joined video from there.
    double offset = plan.info.offset;
    // Beyond years the nanosecond arithmetic below would overflow.
    if (!std::isfinite(offset) || std::abs(offset) > 1e8)
        return Error(goSprintf("偏移 %v 秒不合理", offset));
    std::string note = plan.offset ? "按你填写的偏移" : "按文件名里的录制时间自动推算";
    // With a first video starting at S and an offset of 12.5, the danmu start is S + 12500000000
    // ns. The 1e8 second limit adds at most 1e17 ns, far below the int64 maximum of about 9.2e18.
    int64_t danmuStart = segments.empty() ? 0 : segments[0].startNs + std::llround(offset * 1e9);

    auto findMoved = env.findMoved ? env.findMoved : [](const std::string& p) {
        return pathExists(p) ? p : std::string();
    };
    auto prepared = prepareForMerge(ffmpeg, segments, src->jsonlPath, danmuStart, env.tools,
                                    findMoved, env.ctx);
    if (!prepared) return prepared.error();
    onExit cleanup{prepared->cleanup};

    if (std::abs(offset) > 60)
        lPrintWarnf("偏移 %.1f 秒偏大，如果弹幕整体对不上画面，调整偏移后重新合并", offset);

    if (auto err = mkdirAll(fs::path(plan.out).parent_path().string(), 0755))
        return Error(goSprintf("创建成片文件夹失败：%v", err->message()));
    // The old file goes only when the finished output is renamed onto it.
    if (pathExists(plan.out)) lPrintWarn("成片已存在，将被覆盖：" + plan.out);

    lPrintf("手动合并开始：视频 %s，弹幕 %s，偏移 %.3f 秒（%s）", fileNameOf(prepared->video),
            fileNameOf(prepared->jsonl), offset, note);
    Status err;
    {
        // The mark covers just the burn and is gone before the result is looked at, on failure
        // too.
        ActiveMark mark(plan.out);
        err = env.tools.burn(
            prepared->jsonl, prepared->video, plan.out, prepared->offset, env.ctx,
            progress ? progress : [](double) {});
    }
    if (err) return err;
    lPrintln("手动合并完成：" + plan.out);
    return std::nullopt;
}

ManualMerge::ManualMerge(manualMergeEnv env) : env_(withDefaults(std::move(env))) {}

Result<std::string> ManualMerge::preview(const mergeRequest& req) const {
    auto plan = buildMergePlan(env_, req);
    if (!plan) return plan.error();
    return mergeInfoJSON(plan->info);
}

// The plan is built before mu_ is taken, so slow probing does not block snapshots, and a bad
// request is reported as such even while another merge runs.
ManualMerge::startReply ManualMerge::start(const mergeRequest& req) {
    auto plan = buildMergePlan(env_, req);
    if (!plan) return {startReply::badRequest, plan.error().message()};
    {
        std::lock_guard lk(mu_);
        if (run_.busy)
            return {startReply::busy,
                    "已经有一个手动合并在进行（" + run_.outName + "），等它结束再说"};
        run_.busy = true;
        run_.outName = plan->info.outName;
        run_.lastErr.clear();
        run_.progress = 0;
        run_.etaSeconds = -1;
        startedNs_ = env_.now();
    }
    nlohmann::ordered_json body{{"outName", plan->info.outName}};
    // The task keeps this, so the object must outlive it. The plan is moved away here, which is
    // why body is filled first.
    env_.go("手动合并", [this, p = std::move(*plan)] { run(p); });
    return {startReply::started, goJSON(body) + "\n"};
}

void ManualMerge::run(const mergePlan& plan) {
    // Must be declared before idle, which reads it by reference while the scope unwinds.
    Status err;
    // The state goes back to idle however the merge ends, a raised failure included.
    onExit idle{[this, &err] {
        std::lock_guard lk(mu_);
        if (err) run_.lastErr = err->message();
        run_.busy = false;
        run_.doneAt = env_.now() / 1000000000;
    }};
    try {
        err = runManualMerge(env_, plan, [this](double f) {
            if (!std::isfinite(f)) return;
            f = std::clamp(f, 0.0, 1.0);
            std::lock_guard lk(mu_);
            run_.progress = f;
            run_.etaSeconds = etaFrom(double(env_.now() - startedNs_) / 1e9, f);
        });
    } catch (...) {
        // Stored before the rethrow so that idle finds the text for lastErr.
        err = Error(failureText(std::current_exception()));
        throw;
    }
    // Replacing err here still reaches lastErr, because idle runs only when the function is left.
    if (err && *err == errNoDanmu) {
        lPrintWarn("弹幕文件里没有弹幕，取消手动合并");
        err = Error("弹幕文件里没有弹幕");
    } else if (err) {
        lPrintErrf("手动合并失败：%v", err->message());
    }
}

mergeRunState ManualMerge::mergeRunSnapshot() const {
    std::lock_guard lk(mu_);
    return run_;
}

}  // namespace zl
