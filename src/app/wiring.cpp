#include "app/app.h"

namespace zl {

void wireRecording(App& app) {
    Settings& s = *app.settings;
    app.mover = std::make_unique<FileMover>([&s] { return s.recordSaveDir(); });
    app.finisher = std::make_unique<PartFinisher>(s, app.lives, app.mainCtx);
    Registry* reg = app.registry.get();
    app.finisher->setLongID([reg](int64_t uid) { return reg->longID(uid); });
    // seam: merge — app.finisher->setAutoMerge(autoMerge) when the automatic merge lands.
    app.recordEnv = std::make_unique<AppRecordEnv>(*app.registry, *app.rooms, *app.monitor);
    app.recorder = std::make_unique<Recorder>(s, app.lives, *app.recordEnv, app.streams, *app.mover,
                                              *app.finisher, app.mainCtx);
    app.capture.setRecorder(app.recorder.get());
    app.registry->setCapture(&app.capture);
    app.monitor->setRecorder(&app.capture);
}

}  // namespace zl
