/*
 * Builds the notification objects and gives them to the monitoring cycle and the automatic merges,
 * then fills the file and notification handlers in webPeers. Settings are reached through
 * callbacks that ask s at each call, so no copied value is kept here. The callbacks hold
 * references and plain pointers into app, which must outlive them.
 */
#include "app/app.h"
#include "web/files_handler.h"
#include "web/notify_handler.h"

namespace zl {

void wireNotifyAndFiles(App& app) {
    Settings& s = *app.settings;
    app.notifyClient = std::make_unique<notify::NotifyClient>();
    app.notifyPool = std::make_unique<notify::NotifyPool>();
    // The client and pool are made first, because both are dereferenced here for the notifier.
    app.notifier = std::make_unique<notify::Notifier>(
        [&s] { return notify::currentNotifySetting(s); }, *app.notifyClient, *app.notifyPool);
    app.monitor->setNotifier(app.notifier.get());
    app.monitor->setFFmpegFinder([&s] { return !s.ffmpeg().empty(); });
    notify::Notifier* n = app.notifier.get();
    app.autoMerge.notify = [n](const std::string& event, int64_t uid, const std::string& name,
                               const std::string& title, const std::string& url,
                               const std::string& file, const std::string& text) {
        n->sendNotify(event, uid, name, title, url, file, text);
    };

    files::FileFolders folders{[&s] { return s.recordSaveDir(); },
                               [&s] { return s.mergeSaveDir(); }, [&s] { return s.saveRootDir(); }};
    web::PeerHandlers& p = app.webPeers;
    app.fileLinks = std::make_unique<web::LinkSigner>([&s] { return s.currentAuthToken(); });
    web::LinkSigner* links = app.fileLinks.get();
    // folders is local, so each handler takes its own copy; links points into app.fileLinks, which
    // stays the owner.
    p.files = [folders, links](const web::Request& r) {
        return web::filesHandler(folders, r, links);
    };
    p.file = [folders](const web::Request& r) { return web::fileDownloadHandler(folders, r); };
    p.fileRemove = [folders](const web::Request& r) { return web::fileRemoveHandler(folders, r); };
    notify::NotifyClient* client = app.notifyClient.get();
    p.notifyTest = [&s, client](const web::Request& r) {
        return web::notifyTestHandler(r, notify::currentNotifySetting(s), *client);
    };
}

}  // namespace zl
