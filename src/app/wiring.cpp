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
    app.finisher->setAutoMerge([&a](int64_t uid, std::vector<recordSegment> segments,
                                    std::string jsonl, int64_t danmuStartNs) {
        mergeOutcome o = autoMerge(a, uid, segments, jsonl, danmuStartNs);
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

void resumeDueMerges(App& app) {
    bool on = app.settings->snapshot().autoMerge;
    for (const dueMerge& m : app.journal->entries()) {
        std::string label = app.registry->longID(m.uid);
        std::string missing;
        bool video = false;
        for (const auto& seg : m.segments)
            video = video || !app.mover->findMovedFile(seg.file).empty();
        if (!video) missing = "录播视频";
        if (app.mover->findMovedFile(m.jsonl).empty())
            missing += missing.empty() ? "弹幕文件" : "和弹幕文件";
        if (!missing.empty()) {
            lPrintWarnf("上次没完成的%s的自动合并（liveID %s）找不到%s了，不再合并", label,
                        m.liveID, missing);
        } else if (!on) {
            lPrintf("自动合并已关闭，上次没完成的%s的自动合并（liveID %s）不再补做", label,
                    m.liveID);
        } else {
            lPrintf("继续上次没完成的%s的自动合并（liveID %s）", label, m.liveID);
            app.finisher->startMerge(m);
            continue;
        }
        app.journal->finished(m.liveID, false);
    }
}

}  // namespace zl
