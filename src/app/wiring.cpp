#include <chrono>
#include <filesystem>

#include "app/app.h"
#include "core/heap.h"
#include "core/log.h"

namespace zl {

namespace {

void wireMerge(App& app) {
    Settings& s = *app.settings;
    Registry* reg = app.registry.get();
    FileMover* mover = app.mover.get();
    auto findMoved = [mover](const std::string& p) { return mover->findMovedFile(p); };
    autoMergeEnv& a = app.autoMerge;
    a.ffmpeg = [&s] { return s.ffmpeg(); };
    a.mergeSaveDir = [&s] { return s.mergeSaveDir(); };
    a.delVideo = [&s] { return s.snapshot().mergeDelVideo; };
    a.delDanmu = [&s] { return s.snapshot().mergeDelDanmu; };
    a.findMoved = findMoved;
    a.longID = [reg](int64_t uid) { return reg->longID(uid); };
    a.nameForLog = [reg](int64_t uid) { return reg->nameForLog(uid); };
    a.tools = settingsMergeTools(s);
    a.ctx = app.mainCtx;
    a.board = &autoMergeProgress();
    // The env is read when a merge starts, so a notifier set later is still used.
    app.finisher->setAutoMerge([&a](const dueMerge& m) {
        mergeOutcome o = autoMerge(a, m.uid, m.segments, m.jsonl, m.danmuStartNs, m.laterDanmu);
        // A burn's buffers are large and freed at its end: hand them back to the system
        // rather than let each thread's heap keep them for weeks.
        releaseFreeHeap();
        return o;
    });

    manualMergeEnv m;
    m.recordSaveDir = [&s] { return s.recordSaveDir(); };
    m.mergeSaveDir = [&s] { return s.mergeSaveDir(); };
    m.ffmpeg = [&s] { return s.ffmpeg(); };
    m.findMoved = findMoved;
    m.tools = settingsMergeTools(s);
    m.ctx = app.mainCtx;
    app.manualMerge = std::make_unique<ManualMerge>(std::move(m));
}

}  // namespace

void wireRecording(App& app) {
    Settings& s = *app.settings;
    app.mover = std::make_unique<FileMover>([&s] { return s.recordSaveDir(); });
    app.finisher = std::make_unique<PartFinisher>(s, app.lives, app.mainCtx);
    Registry* reg = app.registry.get();
    app.finisher->setLongID([reg](int64_t uid) { return reg->longID(uid); });
    app.journal = std::make_unique<MergeJournal>(
        (std::filesystem::path(s.configDir()) / MergeJournal::kFileName).string());
    app.finisher->setJournal(app.journal.get());
    wireMerge(app);
    app.recordEnv = std::make_unique<AppRecordEnv>(*app.registry, *app.rooms, *app.monitor);
    app.recorder = std::make_unique<Recorder>(s, app.lives, *app.recordEnv, app.streams, *app.mover,
                                              *app.finisher, app.mainCtx);
    app.capture.setRecorder(app.recorder.get());
    app.registry->setCapture(&app.capture);
    app.monitor->setRecorder(&app.capture);
}

namespace {

// A merge the last run left due: run once, unless its sources are gone or merging is off now.
void runLeftMerge(App& app, const dueMerge& m) {
    std::string label = app.registry->longID(m.uid);
    std::string missing;
    bool video = false;
    for (const auto& seg : m.segments) video = video || !app.mover->findMovedFile(seg.file).empty();
    if (!video) missing = "录播视频";
    if (app.mover->findMovedFile(m.jsonl).empty())
        missing += missing.empty() ? "弹幕文件" : "和弹幕文件";
    if (!missing.empty()) {
        lPrintWarnf("上次没完成的%s的自动合并（liveID %s）找不到%s了，不再合并", label, m.liveID,
                    missing);
    } else if (!app.settings->snapshot().autoMerge) {
        lPrintf("自动合并已关闭，上次没完成的%s的自动合并（liveID %s）不再补做", label, m.liveID);
    } else {
        lPrintf("继续上次没完成的%s的自动合并（liveID %s）", label, m.liveID);
        app.finisher->startMerge(m);
        return;
    }
    app.journal->finished(m.liveID, false);
}

// A live the last run was recording when it ended: asks the site whether it is still on. Still
// on and followed with both parts: this run records it again and its end merges both runs' parts.
// Over (or not recorded here): the last run's parts are merged now.
void settleCarried(App& app, const dueMerge& m) {
    std::string label = app.registry->longID(m.uid);
    bool on = false, told = false;
    for (;;) {
        auto r = app.rooms->tryFetchLiveInfo(m.uid);
        if (r) {
            on = r->first && r->second.liveID == m.liveID;
            break;
        }
        if (!told)
            lPrintWarnf(
                "查询%s的直播状态失败（%v），稍后再查上次录制的直播（liveID %s）是否已经结束",
                label, r.error(), m.liveID);
        told = true;
        if (!app.mainCtx.sleepFor(std::chrono::seconds(30))) return;  // kept for the next start
    }
    auto [s, followed] = app.registry->getStreamer(m.uid);
    if (on && followed && s.Record && s.Danmu) {
        lPrintf("上次录制的%s的直播（liveID %s）还在进行，直播结束后连同上次录下的部分一起合并",
                label, m.liveID);
        return;
    }
    auto left = app.finisher->releaseCarried(m.liveID);
    if (!left) return;  // this run has seen the live's end and merged it already
    left->liveOn = false;
    runLeftMerge(app, *left);
}

}  // namespace

void resumeDueMerges(App& app) {
    for (const dueMerge& m : app.journal->entries()) {
        if (!m.liveOn) {
            runLeftMerge(app, m);
            continue;
        }
        // Carried before any cycle starts, so a recording of the same live finds it.
        app.finisher->carry(m);
        safeGo("查看上次录制的直播是否结束", [&app, m] { settleCarried(app, m); });
    }
}

}  // namespace zl
