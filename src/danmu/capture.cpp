#include "danmu/capture.h"

#include <sys/stat.h>

#include "core/clock.h"
#include "core/log.h"
#include "danmu/ass_writer.h"
#include "danmu/danmu_source.h"

namespace zl {

// Key 0 and every unlisted key take the default, a portrait picture of 720x1280. initDanmu sets
// Title and StartTime on the result afterwards.
zelvodanmu::SubConfig subConfigFor(int key) {
    switch (key) {
        case 540:
            return {"", 960, 540, 30, 0};
        case 720:
            return {"", 1280, 720, 40, 0};
        case 1080:
            return {"", 1920, 1080, 60, 0};
        default:
            return {"", 720, 1280, 60, 0};
    }
}

namespace {

const char kAlreadyCapturing[] = "已经在录制%s的直播弹幕，如要重启录制，请先运行 stopdanmu %d";
// A connection that lasted this long is not a failure.
constexpr auto kHeldConnection = std::chrono::seconds(5);
// From this many quick failures in a row the reconnects are spaced out (and the user told).
constexpr int kQuickFails = 3;
constexpr auto kMaxReconnectDelay = std::chrono::seconds(60);

}  // namespace

DanmuCapture::DanmuCapture(LiveInfoTable& lives, LiveEnv& env, Context mainCtx,
                           DanmuCaptureDeps deps)
    : lives_(lives), env_(env), mainCtx_(std::move(mainCtx)), d_(std::move(deps)) {
    if (!d_.getTime) d_.getTime = getTime;
}

// Uses a library instance only for its stream list; getDanmu asks for another one to capture with.
Result<zelvodanmu::SubConfig> DanmuCapture::getSubConfig(const streamer& s) {
    std::shared_ptr<zelvodanmu::DanmuSource> live;
    Status err = runThrice(
        [&]() -> Status {
            auto r = d_.newLive(s.UID);
            if (!r) return r.error();
            live = *r;
            return std::nullopt;
        },
        d_.retrySleep);
    if (err) return Error("getSubConfig() error: " + err->message());
    auto list = live->GetStreamInfo().StreamList;
    if (list.empty()) return Error("getSubConfig() error: 直播源列表为空");
    // The last list entry decides. A last bitrate of 2500 gives 720 when there are two streams but
    // 540 when it is the only one; 4000 or more gives 1080 for any list length, and 0 leaves the
    // portrait default.
    int64_t top = list.back().Bitrate;
    int key = 0;
    if (top >= 4000)
        key = 1080;
    else if (list.size() >= 2 && top >= 2000)
        key = 720;
    else if (top != 0)
        key = 540;
    return subConfigFor(key);
}

bool DanmuCapture::isDanmu(const std::string& liveID) const {
    auto [info, ok] = lives_.get(liveID);
    return ok && info.isDanmu;
}

bool DanmuCapture::startDanmu(int64_t uid) {
    auto [s, ok] = env_.getStreamer(uid);
    if (!ok) {
        std::string name = env_.getName(uid);
        if (name.empty()) {
            lPrintWarnf("不存在 uid 为%d的用户", uid);
            return false;
        }
        // A user found by name alone gets a temporary entry, so a capture can run without the
        // streamer being on the list.
        s = streamer{uid, name, false, false, 0};
    }
    std::string liveID = env_.getLiveID(uid);
    if (liveID.empty()) {
        lPrintErr(s.longID() + "不在直播，取消录制直播弹幕");
        return false;
    }
    if (isDanmu(liveID)) {
        lPrintWarnf(kAlreadyCapturing, s.longID(), uid);
        return false;
    }
    std::string filename = env_.fileBase(d_.getTime(), s.Name, env_.getTitle(uid));
    // The task outlives this call, so the streamer, live ID and file name are captured by value.
    // Only this is shared, so the DanmuCapture object must outlive its tasks.
    d_.go(s.longID() + "的弹幕录制",
          [this, st = s, liveID, filename] { initDanmu(st, mainCtx_, liveID, filename); });
    return true;
}

bool DanmuCapture::stopDanmu(int64_t uid) {
    auto [all, ok] = lives_.getByUID(uid);
    if (!ok || all.empty()) {
        lPrintWarnf("没有在录制 uid 为%d的主播的直播弹幕", uid);
        return true;
    }
    for (const liveInfo& info : all) {
        if (!info.isDanmu) continue;
        lPrintf("开始停止录制%s的liveID为%s直播弹幕", env_.longID(uid), info.LiveID);
        // The flag is set before the cancel, so the table already says stopped when the capture
        // task begins to wind down.
        lives_.update(info.LiveID, [](liveInfo& r) { r.danmuStopped = true; });
        // Calling an empty std::function would throw, hence the test.
        if (info.danmuCancel) info.danmuCancel();
    }
    return true;
}

void DanmuCapture::initDanmu(const streamer& s, const Context& ctx, const std::string& liveID,
                             const std::string& filename) {
    Context child = ctx.child();
    if (isDanmu(liveID)) {
        lPrintWarnf(kAlreadyCapturing, s.longID(), s.UID);
        child.cancel();
        return;
    }
    auto cfg = getSubConfig(s);
    if (!cfg) {
        lPrintErr(cfg.error());
        lPrintErrf(
            "无法获取%"
            "s的直播源，退出录制直播弹幕，请确定主播正在直播，如要重启录制直播弹幕，请运行 "
            "startdanmu %d",
            s.longID(), s.UID);
        child.cancel();
        return;
    }
    std::string path = d_.transFilename(filename);
    if (path.empty()) {
        child.cancel();
        return;
    }
    liveInfo info;
    info.assFile = path + ".ass";
    info.cfg = *cfg;
    info.cfg.Title = fileNameOf(path);
    info.cfg.StartTime = d_.clock->wallNs();
    info.danmuCancel = [child] { child.cancel(); };
    // Claimed under the table's lock: of two starts racing for one live, one captures.
    bool claimed = false;
    lives_.update(liveID, [&](liveInfo& r) {
        if (r.isDanmu) return;
        claimed = true;
        r.uid = s.UID;
        r.isDanmu = true;
        r.danmuStarted = true;
        r.danmuCancel = info.danmuCancel;
        r.assFile = info.assFile;
        r.cfg = info.cfg;
        info = r;
    });
    if (!claimed) {
        lPrintWarnf(kAlreadyCapturing, s.longID(), s.UID);
        child.cancel();
        return;
    }
    if (d_.notePart) d_.notePart(liveID);
    getDanmu(s, child, info);  // catches every failure of its own
    child.cancel();
    d_.finishDanmuPart(liveID);
}

void DanmuCapture::getDanmu(const streamer& s, const Context& ctx, const liveInfo& info) noexcept {
    const std::string label = s.longID();
    std::unique_ptr<danmuWriter> writer;
    bool ours = false;  // this capture made the files at assFile
    std::exception_ptr failure;
    try {
        lPrintln("开始录制" + label + "的直播弹幕");
        lPrintln("本次录制的 ass 文件保存在" + info.assFile);
        lPrintf("如果想提前结束录制%s的直播弹幕，运行 stopdanmu %d", label, s.UID);
        auto live = d_.newLive(s.UID);
        if (!live) throw Panic(live.error());
        (*live)->StartDanmu(ctx.token(), false);
        auto si = (*live)->GetStreamInfo();
        struct stat st {};
        ours = ::stat(info.assFile.c_str(), &st) != 0;  // never move another capture's files
        writer = newDanmuWriter(si.LiveID, si.StreamName, info.cfg, info.assFile);
        writer->consume(ctx, **live);
        reconnect(s, ctx, info.LiveID, *writer);
        // Comments held back by a full disk are the live's: written once space returns, before
        // the files move and the merge reads them. Only the program's end cuts this short.
        writer->waitForRoom(mainCtx_, d_.roomPoll);
        lPrintln(label + "的直播弹幕录制已经结束");
    } catch (...) {
        failure = std::current_exception();
    }
    if (writer) writer->close();
    try {
        if (ours) d_.moveDanmuFiles(s, info.assFile);
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) {
        lPrintErr("Recovering from panic in getDanmu(), the error is:", failureText(failure));
        lPrintErrf("录制%s的直播弹幕发生错误，如要重启录制，请运行 startdanmu %d", label, s.UID);
    }
}

// Waits before the next reconnect after n quick ends in a row: none after a connection that
// held, then 1 s doubling up to a minute. Losing the rest of a live's danmu to a short outage
// would be lost data, so capture goes on for as long as the live does.
std::chrono::seconds reconnectDelay(int n) {
    if (n <= 0) return std::chrono::seconds(0);
    // n = 6 gives 32 s; n = 7 gives 64 s, cut to 60. Returning early for larger n also keeps the
    // shift count in range, however long the outage lasts.
    if (n > 7) return kMaxReconnectDelay;
    return std::min(std::chrono::seconds(1LL << (n - 1)), kMaxReconnectDelay);
}

void DanmuCapture::reconnect(const streamer& s, const Context& ctx, const std::string& liveID,
                             danmuWriter& writer) {
    const std::string label = s.longID();
    int fails = 0;  // connections in a row that failed or ended within 5 s
    for (;;) {
        if (auto d = reconnectDelay(fails); d.count() > 0 && !d_.clock->sleep(ctx, d)) return;
        env_.markResumeWait(liveID);
        bool back = env_.waitResume(s, ctx);
        env_.clearResumeWait(liveID);
        if (!back || ctx.cancelled()) return;
        // The streamer is live again, but with another live: that one has a capture of its own.
        if (auto now = env_.getLiveID(s.UID); !now.empty() && now != liveID) return;
        lPrintWarn("因意外结束录制" + label + "的直播弹幕，尝试重启录制");
        auto t0 = d_.clock->now();
        auto live = d_.newLive(s.UID);
        if (live && !ctx.cancelled()) {
            (*live)->StartDanmu(ctx.token(), false);
            writer.consume(ctx, **live);
        } else if (!live) {
            lPrintErrf("重连%s的直播弹幕失败：%v", label, live.error());
        }
        if (ctx.cancelled()) return;
        fails = live && d_.clock->now() - t0 >= kHeldConnection ? 0 : fails + 1;
        if (fails == kQuickFails) {
            lPrintWarnf("重连%s的直播弹幕连续失败 %d 次，结束本场弹幕录制", label, fails);
            // The capture goes on while the live does; say so, or the line above misleads.
            lPrintln("直播还在进行，之后仍会继续重连" + label +
                     "的直播弹幕（间隔逐渐加长，最长 60 秒），弹幕写入同一组文件");
        }
    }
}

}  // namespace zl
