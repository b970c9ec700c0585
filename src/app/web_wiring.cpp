/*
 * Builds the web API and the web UI on top of the app's other parts. Settings, registry, rooms and
 * manualMerge are dereferenced here, so they must be set before this runs. The callbacks hold the
 * app by reference and read its state when called, which lets restartWebUI use a webui that is
 * created only further down.
 */
#include "app/app.h"
#include "core/log.h"
#include "merge/merge_progress.h"
#include "notify/post.h"
#include "web/merge_handlers.h"

namespace zl {

void wireWeb(App& app) {
    web::ApiEnv env{
        .settings = *app.settings,
        .registry = *app.registry,
        .lives = app.lives,
        .rooms = *app.rooms,
        .log = logBuffer(),
        .stopRecord = [&app](int64_t uid) { app.capture.stopRecord(uid); },
        .checkNotifyURL = notify::checkNotifyURL,
        .mergeRun =
            [&app] {
                mergeRunState m = app.manualMerge->mergeRunSnapshot();
                return web::MergeRunView{m.busy, m.outName, m.lastErr, m.doneAt};
            },
        .mergeProgress = [&app]() -> std::optional<web::MergeProgressView> {
            // A busy manual merge takes precedence over automatic ones. Otherwise the first entry
            // of the automatic snapshot is shown, even if it holds several, and an empty snapshot
            // gives nullopt.
            mergeRunState m = app.manualMerge->mergeRunSnapshot();
            if (m.busy) return web::MergeProgressView{m.outName, m.progress, m.etaSeconds};
            auto all = autoMergeProgress().snapshot();
            if (all.empty()) return std::nullopt;
            return web::MergeProgressView{all[0].outName, all[0].progress, all[0].etaSeconds};
        },
        .restartWebUI = [&app] { app.webui->restartWebUI(); }};
    // The routes other modules serve are set in app.webPeers here, before the table is built.
    ManualMerge* merge = app.manualMerge.get();
    app.webPeers.mergeInfo = [merge](const web::Request& r) {
        return web::mergeInfoHandler(*merge, r);
    };
    app.webPeers.merge = [merge](const web::Request& r) { return web::mergeHandler(*merge, r); };
    app.webApi = std::make_unique<web::Api>(std::move(env));
    app.webui = std::make_unique<web::WebUI>(*app.settings, app.mainCtx,
                                             web::buildRouteHandlers(*app.webApi, app.webPeers));
    // fileLinks may be null, and then no link check is set.
    web::LinkSigner* links = app.fileLinks.get();
    if (links) app.webui->setLinkCheck([links](const web::Request& r) { return links->allows(r); });
}

}  // namespace zl
