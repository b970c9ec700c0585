#include "app/app.h"
#include "core/log.h"
#include "notify/post.h"

namespace zl {

void wireWeb(App& app) {
    web::ApiEnv env{.settings = *app.settings,
                    .registry = *app.registry,
                    .lives = app.lives,
                    .rooms = *app.rooms,
                    .log = logBuffer(),
                    .stopRecord = [&app](int64_t uid) { app.capture.stopRecord(uid); },
                    .checkNotifyURL = notify::checkNotifyURL,
                    .mergeRun = {},        // the manual merge's state, once it is wired
                    .restartWebUI = [&app] { app.webui->restartWebUI(); }};
    // The routes other modules serve are set in app.webPeers here, before the table is built.
    app.webApi = std::make_unique<web::Api>(std::move(env));
    app.webui = std::make_unique<web::WebUI>(*app.settings, app.mainCtx,
                                             web::buildRouteHandlers(*app.webApi, app.webPeers));
}

}  // namespace zl
