/*
 * Builds the danmu capture from callbacks into the settings, mover and finisher, then hands it to
 * the capture hub and the monitor. recordEnv, mover, finisher and monitor must already exist, as
 * they are dereferenced or captured here.
 */
#include "app/app.h"
#include "record/filename.h"
#include "zelvodanmu/zelvodanmu.h"

namespace zl {

void wireDanmu(App& app) {
    Settings& s = *app.settings;
    DanmuCaptureDeps d;
    d.newLive = [](int64_t uid) -> Result<std::shared_ptr<zelvodanmu::DanmuSource>> {
        auto live = zelvodanmu::NewZelvoLive({zelvodanmu::SetLiverUID(uid)});
        if (!live) return Error(live.error().message());
        return std::shared_ptr<zelvodanmu::DanmuSource>(*live);
    };
    d.transFilename = [&s](const std::string& base) {
        return transFilename(base, s.recordingDir());
    };
    // The callback holds this plain pointer, so the mover must not be replaced in app while the
    // capture can still call it; the same goes for the finisher.
    FileMover* mover = app.mover.get();
    d.moveDanmuFiles = [mover](const streamer&, const std::string& ass) {
        mover->moveDanmuFiles(ass);
    };
    PartFinisher* finisher = app.finisher.get();
    d.finishDanmuPart = [finisher](const std::string& id) { finisher->finishDanmuPart(id); };
    d.notePart = [finisher](const std::string& id) { finisher->notePart(id); };
    // The same lookups as recording's, through the one shape both use.
    app.danmu =
        std::make_unique<DanmuCapture>(app.lives, *app.recordEnv, app.mainCtx, std::move(d));
    app.capture.setDanmu(app.danmu.get());
    app.monitor->setDanmu(app.danmu.get());
}

}  // namespace zl
