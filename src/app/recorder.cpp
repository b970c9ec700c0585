#include <signal.h>

#include <cstring>

#include <thread>

#include "app/app.h"
#include "config/paths.h"
#include "config/watcher.h"
#include "core/child_process.h"
#include "core/fsutil.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/task.h"
#include "core/work_files.h"
#include "record/leftovers.h"

namespace zl {
namespace {

std::string signalName(int sig) {
    switch (sig) {
        case SIGINT:
            return "interrupt";
        case SIGTERM:
            return "terminated";
        default:
            return strsignal(sig);
    }
}

// Waits for SIGINT/SIGTERM (blocked in every thread, so only this one takes them).
void listenSignals(MainChan& mainCh, sigset_t set) {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    lPrintln("收到 " + signalName(sig) + " 信号，正在退出（再按一次可强制退出）");
    if (!mainCh.trySend(controlMsg{streamer{}, control::quit, ""})) return;
    while (sigwait(&set, &sig) != 0) {
    }
    lPrintln("再次收到退出信号，强制退出");
    // No ffmpeg outlives the program, and each finishes its file on the way: the next start
    // moves what they leave.
    killAllChildren(SIGTERM);
    removeOwnWorkFiles();
    exitNow(1);
}

void shutdown(App& app) {
    app.mainCtx.cancel();
    lPrintln("正在退出各主播的循环");
    app.registry->queues().sendQuitAll();
    app.lives.withShared([](const std::map<std::string, liveInfo>& all) {
        for (const auto& [id, rec] : all)
            if (rec.isDanmu && rec.danmuCancel) rec.danmuCancel();
    });
    std::this_thread::sleep_for(std::chrono::seconds(20));
    lPrintln("本程序结束运行");
    app.mainCtx.cancel();
    // Recordings stopped their ffmpeg with "q" during the grace; whatever is left goes now.
    killAllChildren();
}

}  // namespace

int runRecorder(App& app) {
    Settings& s = *app.settings;
    if (!app.registry->allStreamers().empty()) {
        lPrintln("本程序开始监听主播的直播状态，自动录制直播弹幕");
    } else {
        lPrintWarn("请在config.json的 uids 里填入要录制弹幕的主播 uid 列表");
    }
    if (s.ffmpeg().empty())
        lPrintWarn(
            "没有找到 ffmpeg，无法录制直播视频，弹幕合并也无法进行；请安装 ffmpeg 并加入 "
            "PATH，或把 ffmpeg 放在本程序所在文件夹，或在 web UI 设置区填写「ffmpeg 路径」");
    lPrintf("录播文件格式：%s（可在 web UI 或 %s 的 recordFormat 里改成 flv / ts / mkv）",
            normalizeRecordFormat(s.snapshot().recordFormat), "config.json");

    // SIGINT/SIGTERM go to the listener alone: block them before any task starts.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // Before any recording starts: what a dead run left is moved now, not forgotten.
    recoverLeftovers(s.recordingDir(), s.recordSaveDir(), *app.mover);
    // Burns and merges of a killed run left working files; theirs only, never a live run's.
    sweepWorkFiles({s.recordingDir(), s.recordSaveDir(), s.mergeSaveDir(), tempDir()});
    // Then the merges the last run was killed or stopped in, as the lives' ends would have run.
    resumeDueMerges(app);

    for (const streamer& one : app.registry->allStreamers()) app.monitor->startCycle(one, "");
    safeGo("监控设置文件", [&app] {
        cycleConfig(app.mainCtx, app.settings->configDir(), app.settings->configFileLocation(),
                    [&app] { app.registry->loadNewConfig(); });
    });
    safeGo("获取直播间数据", [&app] { app.rooms->cycleFetch(app.mainCtx); });
    safeGo("清理无用的直播信息", [&app] { app.monitor->cycleDelKey(app.mainCtx); });
    // Memory freed by ended lives and sessions stays in the threads' heaps unless handed back.
    safeGo("归还空闲内存", [&app] {
        while (app.mainCtx.sleepFor(std::chrono::minutes(5))) releaseFreeHeap();
    });
    if (s.snapshot().webPort > 0)
        safeGo("web UI 服务器", [&app] { app.webui->startWebUI(app.mainCtx); });
    lPrintln("现在可以输入命令控制本程序，输入 help 查看全部命令的解释");
    safeGo("命令行输入", [&app] { app.console->handleInput(0); });
    safeGo("退出信号监听", [&app, set] { listenSignals(app.mainCh, set); });

    for (;;) {
        auto msg = app.mainCh.recv();
        if (!msg) break;
        if (msg->c == control::startCycle) {
            app.monitor->startCycle(msg->s, msg->liveID);
            continue;
        }
        if (msg->c == control::quit) {
            shutdown(app);
            break;
        }
    }
    return 0;
}

}  // namespace zl
