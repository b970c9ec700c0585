/*
 * Brings the program from parsed flags to a ready App, in a full form for recording and a reduced
 * one for burning. The full form settles the folders, obtains the device id, fetches the rooms,
 * builds and wires the modules, and only then loads the settings and creates the streamers. Each
 * step uses objects made by earlier ones, so the order matters. A failure on that path is logged
 * and ends the process, so later steps need not check for it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>

#include "app/app.h"
#include "config/check.h"
#include "core/fsutil.h"
#include "core/gotext.h"
#include "core/log.h"
#include "zelvodanmu/site_api.h"

namespace zl {

void exitNow(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

std::string executableDir() {
    char buf[PATH_MAX];
    // readlink does not write a terminating zero, so one byte is held back for the one added
    // below.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // If the link cannot be read, the current folder stands in for the executable's.
    if (n <= 0) return std::filesystem::current_path().string();
    buf[n] = 0;
    return std::filesystem::path(buf).parent_path().string();
}

namespace {

// A -config or -record value: must be an existing folder.
std::string checkFolderFlag(const std::string& value, const char* notFolderFormat,
                            const char* missingFormat) {
    struct stat st {};
    if (::stat(value.c_str(), &st) != 0) {
        lPrintErrf(missingFormat, value, errnoText(errno));
        exitNow(1);
    }
    if (!S_ISDIR(st.st_mode)) {
        lPrintErrf(notFolderFormat, value);
        exitNow(1);
    }
    // The path is returned as given; a relative one is not made absolute here.
    return value;
}

}  // namespace

void loadConfigForDanmuburn(App& app) {
    app.exeDir = executableDir();
    std::string configDir = app.flags.config.empty() ? app.exeDir : app.flags.config;
    app.settings = std::make_unique<Settings>(configDir, app.exeDir, app.exeDir);
    Settings& s = *app.settings;
    if (s.configFileState() == Settings::FileState::file) {
        // A load error is only reported, and the burn goes on with whatever settings are in
        // memory.
        if (auto err = s.loadConfig()) lPrintErr(*err);
    }
    // The lock handle lives until the function returns, covering all three changes below.
    auto c = s.lock();
    // A name made only of white space counts as empty and gets the default too.
    if (trimSpace(c->recordSubdir).empty()) c->recordSubdir = "record";
    if (trimSpace(c->mergeSubdir).empty()) c->mergeSubdir = "merged";
    if (!app.flags.ffmpeg.empty()) c->ffmpegPath = app.flags.ffmpeg;
}

void initialize(App& app) {
    app.exeDir = executableDir();
    std::string configDir = app.exeDir, recordDir = app.exeDir;
    if (!app.flags.config.empty())
        configDir = checkFolderFlag(app.flags.config, "指定的设置文件夹 %s 并不是真正的文件夹",
                                    "指定的设置文件夹 %s 不存在或无法访问：%v");
    if (!app.flags.record.empty())
        recordDir = checkFolderFlag(app.flags.record, "指定的弹幕保存文件夹 %s 并不是真正的文件夹",
                                    "指定的弹幕保存文件夹 %s 不存在或无法访问：%v");
    app.settings = std::make_unique<Settings>(configDir, recordDir, app.exeDir);
    Settings& s = *app.settings;

    switch (s.configFileState()) {
        case Settings::FileState::folder:
            lPrintErr(s.configFileLocation() + " 不能是目录");
            // exitNow does not return, so this case cannot fall through into writing defaults.
            exitNow(1);
        case Settings::FileState::missing:
            if (auto err = s.writeDefaults()) {
                lPrintErrf("创建设置文件config.json失败：%v", *err);
                exitNow(1);
            }
            lPrintln("创建设置文件config.json，请在 uids 里填入要录制弹幕的主播 uid 列表");
            break;
        case Settings::FileState::file:
            break;
    }

    auto did = zelvodanmu::GetDeviceID();
    if (!did) {
        lPrintErrf("无法从 Zelvo 获取设备 id，请检查网络后重新启动本程序：%v",
                   did.error().message());
        exitNow(1);
    }
    app.deviceID = *did;
    // This has to come before the first room fetch, which goes through this requester.
    app.requester.setDeviceID(app.deviceID);
    app.rooms = std::make_unique<LiveRooms>(app.requester, SiteHosts::fromEnv());
    if (!app.rooms->fetchAllRooms()) exitNow(1);
    app.rooms->makeCurrent();
    LiveRooms* rooms = app.rooms.get();
    // Two name lookups are passed, getName and cachedName; keep their order, since both have the
    // same signature and a swap would still compile.
    app.registry = std::make_unique<Registry>(
        s, app.lives, app.mainCh, [rooms](int64_t uid) { return rooms->getName(uid); },
        [rooms](int64_t uid) { return rooms->cachedName(uid); });
    app.monitor =
        std::make_unique<Monitor>(*app.registry, app.lives, app.mainCh, *app.rooms, app.mainCtx);
    // wireRecording must come first, because wireDanmu dereferences the recordEnv it makes.
    // wireWeb comes last, because it copies the peer routes into the handler table.
    wireRecording(app);
    wireDanmu(app);
    wireNotifyAndFiles(app);
    wireWeb(app);
    app.console = std::make_unique<Console>(
        *app.registry, app.lives, *app.rooms, [rooms](int64_t uid) { return rooms->getName(uid); },
        app.mainCh);
    // the pause after a console failure ends early when the program quits
    app.console->setWaiter(
        [ctx = app.mainCtx](std::chrono::milliseconds d) { return ctx.sleepFor(d); });
    app.console->setCapture(&app.capture);

    // The wiring above took references to the settings object, so loading its contents now still
    // reaches those callbacks.
    if (auto err = s.loadConfig()) {
        lPrintErr(*err);
        exitNow(1);
    }
    {
        // The inner scope releases the lock before the settings are locked again for
        // buildStreamers.
        auto c = s.lock();
        if (auto err = checkConfig(*c, s.recordDir())) {
            lPrintErr(*err);
            exitNow(1);
        }
    }
    s.ensureAuthToken();
    // The temporary lock handle lasts to the end of this statement, so the settings stay locked
    // throughout the build.
    app.registry->buildStreamers(s.lock());
}

}  // namespace zl
