#include "record/recorder.h"

#include <memory>
#include <optional>

#include "core/active_files.h"
#include "core/child_process.h"
#include "core/clock.h"
#include "core/log.h"
#include "record/filename.h"

namespace zl {

namespace {

constexpr int kMaxResume = 3;

// ffmpeg's arguments: copy the stream unchanged into the output file.
std::vector<std::string> ffmpegArgs(const std::string& url, const std::string& path) {
    return {"-y", "-rw_timeout", "20000000", "-timeout", "20000000", "-i", url, "-c", "copy", path};
}

}  // namespace

Recorder::Recorder(Settings& settings, LiveInfoTable& lives, RecordEnv& env, StreamSource& streams,
                   FileMover& mover, PartFinisher& finisher, Context mainCtx)
    : settings_(settings),
      lives_(lives),
      env_(env),
      streams_(streams),
      mover_(mover),
      finisher_(finisher),
      mainCtx_(std::move(mainCtx)),
      go_(safeGo) {}

size_t Recorder::activeRecordings() const {
    std::lock_guard lk(runningMu_);
    return running_.size();
}

bool Recorder::startRecord(int64_t uid) {
    if (settings_.ffmpeg().empty()) {
        lPrintErr(
            "没有找到 ffmpeg，无法录制直播视频，请安装 ffmpeg 并加入 PATH，或把 ffmpeg "
            "放在本程序所在文件夹");
        return false;
    }
    auto [s, found] = env_.getStreamer(uid);
    if (!found) {
        std::string name = env_.getName(uid);
        if (name.empty()) {
            lPrintWarnf("不存在 uid 为%d的用户", uid);
            return false;
        }
        s = streamer{uid, name, false, false, 0};
    }
    std::string liveID = env_.getLiveID(uid);
    if (liveID.empty()) {
        lPrintErr(s.longID() + "不在直播，取消录制直播视频");
        return false;
    }
    auto [rec, known] = lives_.get(liveID);
    if (known && rec.isRecording) {
        lPrintWarnf("已经在录制%s的直播视频，如要重启录制，请先运行 stoprecord %d", s.longID(),
                    uid);
        return false;
    }
    std::string base = env_.fileBase(getTime(), s.Name, env_.getTitle(uid));
    go_(s.longID() + "的视频录制",
        [this, s = s, liveID, base] { initRecord(s, mainCtx_, liveID, base); });
    return true;
}

bool Recorder::stopRecord(int64_t uid) {
    auto [recs, any] = lives_.getByUID(uid);
    if (recs.empty()) {
        lPrintWarnf("没有在录制 uid 为%d的主播的直播视频", uid);
        return true;
    }
    for (const liveInfo& r : recs) {
        // A recording between two runs (waiting to resume, seeking the stream) is stopped too,
        // or it would start again after the user asked it to stop.
        bool taskRuns;
        {
            std::lock_guard lk(runningMu_);
            taskRuns = running_.count(r.LiveID) != 0;
        }
        if (!r.isRecording && !taskRuns) continue;
        lPrintf("开始停止录制%s的liveID为%s的直播视频", env_.longID(uid), r.LiveID);
        lives_.update(r.LiveID, [](liveInfo& x) { x.recordStopped = true; });
        if (r.recordStop) r.recordStop();
        if (r.recordCancel) r.recordCancel();
    }
    return true;
}

void Recorder::initRecord(const streamer& s, const Context& ctx, const std::string& liveID,
                          const std::string& filename) {
    try {
        auto [rec, known] = lives_.get(liveID);
        if (known && rec.isRecording) {
            lPrintWarnf("已经在录制%s的直播视频，如要重启录制，请先运行 stoprecord %d", s.longID(),
                        s.UID);
            return;
        }
        Context recCtx = ctx.child();
        lives_.update(liveID, [&](liveInfo& r) {
            r.recordStop = [recCtx] { recCtx.cancel(); };
            r.recordStarted = true;
        });
        lPrintln("开始录制" + s.longID() + "的直播视频");
        lPrintf("如果想提前结束录制%s的直播视频，运行 stoprecord %d", s.longID(), s.UID);
        recordLive(s, recCtx, liveID, filename);
        recCtx.cancel();
    } catch (...) {
        lPrintErr("Recovering from panic in initRecord(), the error is:",
                  failureText(std::current_exception()));
        lPrintErrf("录制%s的直播视频发生错误，如要重启录制，请运行 startrecord %d", s.longID(),
                   s.UID);
    }
}

void Recorder::recordLive(const streamer& s, const Context& ctx, const std::string& liveID,
                          const std::string& filename) {
    {
        std::lock_guard lk(runningMu_);
        running_.insert(liveID);
    }
    try {
        recordLoop(s, ctx, liveID, filename);
    } catch (...) {
        lPrintErr("Recovering from panic in recordLive(), the error is:",
                  failureText(std::current_exception()));
        lPrintErrf("下载%s的直播视频发生错误，如要重启下载，请运行 startrecord %d", s.longID(),
                   s.UID);
    }
    {
        std::lock_guard lk(runningMu_);
        running_.erase(running_.find(liveID));
    }
    finisher_.finishRecordPart(liveID);
}

void Recorder::recordLoop(const streamer& s, const Context& ctx, const std::string& liveID,
                          const std::string& filename) {
    const std::string label = s.longID();
    std::string ffmpeg = settings_.ffmpeg();
    if (ffmpeg.empty()) {
        lPrintErr("没有找到 ffmpeg，无法录制直播视频");
        return;
    }
    int resumeFails = 0;
    std::string base = filename;
    for (;;) {
        auto stream = getStreamURL(streams_, s.UID, s.Bitrate, sleep_);
        if (!stream) {
            const Error& err = stream.error();
            if (resumeFails >= kMaxResume || ctx.cancelled() || !env_.waitResume(s, ctx)) {
                lPrintErrf("无法获取%s的直播源，退出录制直播视频：%v", label, err);
                return;
            }
            ++resumeFails;
            lPrintWarnf("暂时取不到%s的直播源，稍后重试（%d/%d）：%v", label, resumeFails,
                        kMaxResume, err);
            continue;
        }
        std::string stem = transFilename(base, settings_.recordingDir());
        if (stem.empty()) return;
        std::vector<recordSegment> earlier = lives_.get(liveID).first.recordSegments;
        std::string path = freeOutputPath(stem, settings_.recordFileExt(),
                                          settings_.recordSaveDir(), [&](const std::string& p) {
                                              for (const auto& seg : earlier)
                                                  if (seg.file == p) return true;
                                              return false;
                                          });

        std::string exitText;
        if (!runOnce(s, ctx, liveID, ffmpeg, stream->url, stream->quality, path, exitText)) return;
        mover_.moveFile(path);
        if (ctx.cancelled()) {
            lPrintln(label + "的直播视频录制已经结束");
            return;
        }
        if (!exitText.empty()) lPrintWarnf("下载%s的直播视频出现错误：%v", label, exitText);
        env_.markResumeWait(liveID);
        bool back = env_.waitResume(s, ctx);
        env_.clearResumeWait(liveID);
        if (!back) {
            lPrintln(label + "的直播视频录制已经结束");
            return;
        }
        lPrintWarn("因意外结束录制" + label + "的直播视频，尝试重启录制");
        base = env_.fileBase(getTime(), s.Name, env_.getTitle(s.UID));
        resumeFails = 0;
    }
}

bool Recorder::runOnce(const streamer& s, const Context& ctx, const std::string& liveID,
                       const std::string& ffmpeg, const std::string& url,
                       const std::string& quality, const std::string& path, std::string& exitText) {
    Context runCtx = ctx.child();
    ChildSpec spec;
    spec.program = ffmpeg;
    spec.args = ffmpegArgs(url, path);
    spec.stdinPipe = true;

    // Marked before ffmpeg starts, unmarked however the run ends.
    std::optional<ActiveMark> busy(std::in_place, path);
    std::shared_ptr<ChildProcess> child;
    auto spawned = ChildProcess::spawn(spec);
    if (spawned) {
        child = std::move(*spawned);
    } else if (spawned.error().message().starts_with("pipe: ")) {
        runCtx.cancel();
        lPrintErrf("启动 ffmpeg 失败：%v", spawned.error());
        return false;
    } else {
        exitText = spawned.error().message();  // could not start: a failed run
    }

    int64_t launchNs = nowNs();
    std::weak_ptr<ChildProcess> weak = child;
    lives_.update(liveID, [&](liveInfo& r) {
        r.uid = s.UID;
        r.isRecording = true;
        r.recordCancel = [runCtx] { runCtx.cancel(); };
        r.ffmpegStdin = [weak](std::string_view data) {
            auto c = weak.lock();
            return c && c->writeInput(data);
        };
        r.recordFile = path;
        r.recordSegments.push_back({path, launchNs});
        if (r.firstRecordFile.empty()) {
            r.firstRecordFile = path;
            r.recordStartNs = launchNs;
        }
    });
    lPrintln("本次录制的视频保存在" + path + "（码率档位：" + quality + "）");
    if (child) {
        // "q" makes ffmpeg finish the file and exit; one that does not is killed after the grace.
        ChildExit end = child->wait(runCtx, stopGrace_, [&] { child->writeInput("q"); });
        exitText = end.text();
    }
    busy.reset();
    if (child) child->closeInput();
    runCtx.cancel();
    lives_.update(liveID, [](liveInfo& r) {
        r.isRecording = false;
        r.ffmpegStdin = nullptr;
    });
    child.reset();
    return true;
}

}  // namespace zl
