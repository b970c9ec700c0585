#include "app/app.h"
#include "record/filename.h"
#include "zelvodanmu/zelvodanmu.h"

namespace zl {

void wireDanmu(App& app) {
    Settings& s = *app.settings;
    Registry* reg = app.registry.get();
    LiveRooms* rooms = app.rooms.get();
    Monitor* mon = app.monitor.get();
    DanmuCaptureDeps d;
    d.newLive = [](int64_t uid) -> Result<std::shared_ptr<zelvodanmu::DanmuSource>> {
        auto live = zelvodanmu::NewZelvoLive({zelvodanmu::SetLiverUID(uid)});
        if (!live) return Error(live.error().message());
        return std::shared_ptr<zelvodanmu::DanmuSource>(*live);
    };
    d.getStreamer = [reg](int64_t uid) { return reg->getStreamer(uid); };
    d.getName = [rooms](int64_t uid) { return rooms->getName(uid); };
    d.getLiveID = [rooms](int64_t uid) { return rooms->getLiveID(uid); };
    d.getTitle = [rooms](int64_t uid) { return rooms->getTitle(uid); };
    d.longID = [reg](int64_t uid) { return reg->longID(uid); };
    d.markResumeWait = [mon](const std::string& id) { mon->markResumeWait(id); };
    d.waitResume = [mon](const streamer& st, const Context& ctx) {
        return mon->waitResume(st, ctx);
    };
    d.clearResumeWait = [mon](const std::string& id) { mon->clearResumeWait(id); };
    d.transFilename = [&s](const std::string& base) {
        return transFilename(base, s.recordingDir());
    };
    FileMover* mover = app.mover.get();
    d.moveDanmuFiles = [mover](const streamer&, const std::string& ass) {
        mover->moveDanmuFiles(ass);
    };
    PartFinisher* finisher = app.finisher.get();
    d.finishDanmuPart = [finisher](const std::string& id) { finisher->finishDanmuPart(id); };
    app.danmu = std::make_unique<DanmuCapture>(app.lives, app.mainCtx, std::move(d));
    app.capture.setDanmu(app.danmu.get());
    app.monitor->setDanmu(app.danmu.get());
}

}  // namespace zl
