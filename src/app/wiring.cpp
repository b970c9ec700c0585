/*
 * Builds the recording side of an App and ties its parts together with callbacks and raw pointers
 * to objects the App owns. The mover and the finisher come first, then both merge kinds are hooked
 * onto them, and the recorder is made last from references to the rest. Settings, registry, rooms
 * and monitor must exist beforehand, since they are dereferenced here.
 */
#include "app/app.h"

namespace zl {

namespace {

// Call it after app.mover and app.finisher are made: the lambdas keep the mover's raw pointer, and
// the merge callback is installed on the finisher.
void wireMerge(App& app) {
    Settings& s = *app.settings;
    Registry* reg = app.registry.get();
    FileMover* mover = app.mover.get();
    auto findMoved = [mover](const std::string& p) { return mover->findMovedFile(p); };
    autoMergeEnv& a = app.autoMerge;
    // These are getters, not copied values, so a setting changed while the program runs counts the
    // next time a merge calls them.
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
    app.finisher->setAutoMerge(
        [&a](int64_t uid, std::vector<recordSegment> segments, std::string jsonl,
             int64_t danmuStartNs) { autoMerge(a, uid, segments, jsonl, danmuStartNs); });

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
    wireMerge(app);
    app.recordEnv = std::make_unique<AppRecordEnv>(*app.registry, *app.rooms, *app.monitor);
    app.recorder = std::make_unique<Recorder>(s, app.lives, *app.recordEnv, app.streams, *app.mover,
                                              *app.finisher, app.mainCtx);
    // The capture gets its recorder before the registry and the monitor are given the capture.
    app.capture.setRecorder(app.recorder.get());
    app.registry->setCapture(&app.capture);
    app.monitor->setRecorder(&app.capture);
}

}  // namespace zl
