#pragma once
// The recorder's process-wide objects, made once at start-up and handed to the modules.
#include <memory>
#include <string>

#include "app/capture_hub.h"
#include "app/flags.h"
#include "config/settings.h"
#include "console/console.h"
#include "core/context.h"
#include "core/liveinfo.h"
#include "merge/auto_merge.h"
#include "merge/file_move.h"
#include "merge/manual_merge.h"
#include "merge/merge_journal.h"
#include "merge/part_finish.h"
#include "monitor/monitor.h"
#include "notify/notify.h"
#include "record/recorder.h"
#include "record/stream_choice.h"
#include "registry/registry.h"
#include "site/http_client.h"
#include "site/live_rooms.h"
#include "web/api.h"
#include "web/link_sign.h"
#include "web/routes_build.h"
#include "web/webui.h"

namespace zl {

struct App {
    Flags flags;
    std::string exeDir;
    std::string deviceID;  // the site's _did cookie, sent with every request
    std::unique_ptr<Settings> settings;
    LiveInfoTable lives;
    MainChan mainCh{20};
    Context mainCtx;
    Requester requester;  // the program's request wrapper, carrying deviceID
    std::unique_ptr<LiveRooms> rooms;
    std::unique_ptr<Registry> registry;
    std::unique_ptr<Monitor> monitor;
    // Recording: finished files, part finishing, the stream lookup and the recorder itself.
    std::unique_ptr<FileMover> mover;
    std::unique_ptr<PartFinisher> finisher;
    // The automatic merges due and not yet done, beside config.json.
    std::unique_ptr<MergeJournal> journal;
    // The merges: the automatic one started by part finishing, the manual one the web UI runs.
    // autoMergeEnv.notify is the merge-done notification, unset until notifications are wired.
    autoMergeEnv autoMerge;
    std::unique_ptr<ManualMerge> manualMerge;
    SiteStreamSource streams;
    std::unique_ptr<AppRecordEnv> recordEnv;
    std::unique_ptr<Recorder> recorder;
    CaptureHub capture;
    std::unique_ptr<DanmuCapture> danmu;
    std::unique_ptr<Console> console;
    // The web UI: its own routes, the routes other modules serve, and the server's life.
    std::unique_ptr<web::Api> webApi;
    web::PeerHandlers webPeers;
    std::unique_ptr<web::WebUI> webui;
    // Signs the file list's play and download links.
    std::unique_ptr<web::LinkSigner> fileLinks;
    // Notifications: one client and one pool for all of them.
    std::unique_ptr<notify::NotifyClient> notifyClient;
    std::unique_ptr<notify::NotifyPool> notifyPool;
    std::unique_ptr<notify::Notifier> notifier;
};

// Makes the recorder and wires it into the registry and the monitoring cycle.
void wireRecording(App& app);
// Runs the automatic merges the last run left undone (its journal), dropping those whose sources
// are gone; after the leftovers of that run are moved. A live that run was still recording is
// merged once the site shows it over, or, when it is still on, at its end with this run's parts.
void resumeDueMerges(App& app);
// Makes danmu capture and wires it likewise; after wireRecording (it uses part finishing).
void wireDanmu(App& app);

// Ends the process now: flushes the standard streams and skips static destructors, which
// detached tasks may still be using.
[[noreturn]] void exitNow(int code);

// Folder of the running executable.
std::string executableDir();

// Makes the notifier, tells the monitoring cycle about it and sets the file and notification
// routes in webPeers; before wireWeb.
void wireNotifyAndFiles(App& app);

// Makes the web UI's handlers and server (started by runRecorder when webPort > 0).
void wireWeb(App& app);

// Fixes the folders, creates config.json when missing, loads and checks the settings and builds
// the registry. Ends the process on the start-up errors.
void initialize(App& app);

// The burning mode's settings: config.json read when present, nothing checked, created or
// saved; -ffmpeg replaces ffmpegPath for this run only.
void loadConfigForDanmuburn(App& app);

// Starts the tasks, runs the main loop until quit and shuts down. Returns the exit status.
int runRecorder(App& app);

}  // namespace zl
