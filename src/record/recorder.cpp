#include "record/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "core/active_files.h"
#include "core/child_process.h"
#include "core/clock.h"
#include "core/disk_space.h"
#include "core/log.h"
#include "record/filename.h"
#include "record/mp4_layout.h"

namespace zl {

namespace {

constexpr int kMaxResume = 3;

// ffmpeg's arguments: copy the stream unchanged into the output file. An mp4 is written as
// fragments, each complete with its own index, so a run killed at any moment (power loss, the
// OOM killer, SIGKILL) leaves a file that plays up to its last fragment; a plain mp4 keeps its
// only index to the end and is lost whole. Each packet is handed to the system at once, so what
// a kill loses is the fragment being gathered (about one keyframe interval).
std::vector<std::string> ffmpegArgs(const std::string& url, const std::string& path) {
    std::vector<std::string> a = {"-y", "-rw_timeout", "20000000", "-timeout", "20000000",
                                  "-i", url,           "-c",       "copy"};
    if (path.ends_with(".mp4"))
        a.insert(a.end(), {"-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                           "-flush_packets", "1"});
    a.push_back(path);
    return a;
}

// Whether a finished run's file holds anything: not empty and, for an mp4, with a media box that
// has content. A header alone is what a run that never got a frame leaves.
bool hasMedia(const std::string& path) {
    mp4Layout l = readMp4Layout(path);
    if (l.size <= 0) return false;
    return !l.mp4 || l.media;
}

// Warns when a finished mp4 segment is not whole (its start, or its last fragments).
void checkSegment(const std::string& label, const std::string& path) {
    if (!path.ends_with(".mp4")) return;
    mp4Layout l = readMp4Layout(path);
    // Kept either way: what is there may still be read by other tools, and it is the user's.
    if (!l.mp4 || !l.headerWhole)
        lPrintWarnf(
            "%s的视频分段 %s 开头不完整（写入时出错，比如磁盘已满），无法播放，文件仍然保留", label,
            path);
    else if (l.wholeEnd < l.size)
        lPrintWarnf(
            "%s的视频分段 %s 没能写完整（写入时出错，比如磁盘已满）：能播放到最后一个完整的片段，"
            "之后的 %d 字节不完整",
            label, path, l.size - l.wholeEnd);
}

void announceResumed(const std::string& label, const std::string& path) {
    lPrintWarnf("%s的直播视频恢复录制，正在录入 %s", label, path);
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
    bool task = false;
    {
        std::lock_guard lk(runningMu_);
        task = running_.count(liveID) > 0;
    }
    // Between two runs (a stream gap, a move still copying) the task is there though no ffmpeg
    // runs: a second one would record the same live again.
    if ((known && rec.isRecording) || task) {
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
    std::multimap<std::string, Context> tasks;
    {
        std::lock_guard lk(runningMu_);
        for (const auto& [liveID, run] : running_)
            if (run.uid == uid) tasks.emplace(liveID, run.ctx);
    }
    if (recs.empty() && tasks.empty()) {
        lPrintWarnf("没有在录制 uid 为%d的主播的直播视频", uid);
        return true;
    }
    auto stop = [&](const std::string& liveID, const liveInfo* r) {
        lPrintf("开始停止录制%s的liveID为%s的直播视频", env_.longID(uid), liveID);
        lives_.update(liveID, [](liveInfo& x) { x.recordStopped = true; });
        if (r && r->recordStop) r->recordStop();
        if (r && r->recordCancel) r->recordCancel();
        auto [from, to] = tasks.equal_range(liveID);
        for (auto it = from; it != to; ++it) it->second.cancel();
        tasks.erase(from, to);
    };
    for (const liveInfo& r : recs) {
        // A recording between two runs (waiting to resume, seeking the stream) is stopped too,
        // or it would start again after the user asked it to stop.
        if (r.isRecording || tasks.count(r.LiveID)) stop(r.LiveID, &r);
    }
    while (!tasks.empty()) stop(tasks.begin()->first, nullptr);
    return true;
}

void Recorder::initRecord(const streamer& s, const Context& ctx, const std::string& liveID,
                          const std::string& filename) {
    try {
        Context recCtx = ctx.child();
        uint64_t run = 0;
        {
            // The check and the claim in one hold: two starts of one live never both pass.
            std::lock_guard lk(runningMu_);
            if (!running_.count(liveID) && !lives_.get(liveID).first.isRecording) {
                run = ++nextRun_;
                running_.emplace(liveID, Running{s.UID, recCtx, run});
            }
        }
        if (run == 0) {
            lPrintWarnf("已经在录制%s的直播视频，如要重启录制，请先运行 stoprecord %d", s.longID(),
                        s.UID);
            return;
        }
        lives_.update(liveID, [&](liveInfo& r) {
            r.recordStop = [recCtx] { recCtx.cancel(); };
            r.recordStarted = true;
            r.recordRun = run;
        });
        lPrintln("开始录制" + s.longID() + "的直播视频");
        lPrintf("如果想提前结束录制%s的直播视频，运行 stoprecord %d", s.longID(), s.UID);
        recordLive(s, recCtx, liveID, filename, run);
        recCtx.cancel();
    } catch (...) {
        lPrintErr("Recovering from panic in initRecord(), the error is:",
                  failureText(std::current_exception()));
        lPrintErrf("录制%s的直播视频发生错误，如要重启录制，请运行 startrecord %d", s.longID(),
                   s.UID);
    }
}

void Recorder::recordLive(const streamer& s, const Context& ctx, const std::string& liveID,
                          const std::string& filename, uint64_t run) {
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
        auto [from, to] = running_.equal_range(liveID);
        for (auto it = from; it != to; ++it)
            if (it->second.run == run) {
                running_.erase(it);
                break;
            }
    }
    finisher_.finishRecordPart(liveID, run);
}

bool Recorder::liveMovedOn(const streamer& s, const std::string& liveID,
                           const std::string& streamLive) {
    std::string now = streamLive.empty() ? env_.getLiveID(s.UID) : streamLive;
    if (now.empty() || now == liveID) return false;
    lPrintf("%s开始了新的一场直播（liveID %s），上一场（liveID %s）的视频录制到此结束", s.longID(),
            now, liveID);
    return true;
}

void Recorder::dropEmptyRun(const std::string& liveID, const std::string& path) {
    std::error_code ec;
    if (std::filesystem::remove(path, ec)) lPrintf("删除没有录到内容的空文件 %s", path);
    lives_.update(liveID, [&](liveInfo& r) {
        std::erase_if(r.recordSegments, [&](const recordSegment& g) { return g.file == path; });
        if (r.firstRecordFile == path) {
            r.firstRecordFile = r.recordSegments.empty() ? "" : r.recordSegments.front().file;
            r.recordStartNs = r.recordSegments.empty() ? 0 : r.recordSegments.front().startNs;
        }
    });
    finisher_.notePart(liveID);
}

bool Recorder::waitForSpace(const streamer& s, const Context& ctx, const std::string& liveID) {
    const std::string dir = settings_.recordingDir();
    // The full disk and its end are told once per file system (diskWatch), not per recording.
    if (!diskWatch().full(dir)) return true;
    // No ffmpeg is started meanwhile; the live is looked at now and then, as it may end.
    int polls = 0;
    while (diskWatch().full(dir)) {
        if (!ctx.sleepFor(spacePoll_)) return false;
        if (++polls % 10 == 0 && liveMovedOn(s, liveID)) return false;
        if (polls % 10 == 0 && env_.getLiveID(s.UID).empty()) return false;
    }
    return true;
}

void Recorder::recordLoop(const streamer& s, const Context& ctx, const std::string& liveID,
                          const std::string& filename) {
    const std::string label = s.longID();
    std::string ffmpeg = settings_.ffmpeg();
    if (ffmpeg.empty()) {
        lPrintErr("没有找到 ffmpeg，无法录制直播视频");
        return;
    }
    int lookupFails = 0;
    // A stream that gives nothing (a CDN hiccup, a refusal, a full disk just freed) is tried
    // again for as long as the live page shows the live: losing the rest of a live is worse than
    // a launch every minute. One warning when the back-off starts, one when a run records again.
    bool backingOff = false;
    auto backoff = kBackoffFirst;
    auto pause = [&]() -> bool {
        bool on = pause_(ctx, backoff);
        backoff = std::min(backoff * 2, kBackoffMax);
        return on;
    };
    auto backOff = [&]() -> bool {
        if (!backingOff)
            lPrintWarnf(
                "录制%s的直播视频没有录到内容，直播还在进行，会一直重试（间隔从 %d 秒起逐次加倍，"
                "最长 %d 秒），录到内容时再提示",
                label, int64_t(kBackoffFirst.count() / 1000), int64_t(kBackoffMax.count() / 1000));
        backingOff = true;
        return pause();
    };
    std::string base = filename;
    bool restarted = false;
    for (;;) {
        auto stream = getStreamURL(streams_, s.UID, s.Bitrate, sleep_);
        if (!stream) {
            const Error& err = stream.error();
            if (ctx.cancelled() || !env_.waitResume(s, ctx)) {
                lPrintErrf("无法获取%s的直播源，退出录制直播视频：%v", label, err);
                return;
            }
            if (liveMovedOn(s, liveID)) return;
            if (lookupFails < kMaxResume) {
                ++lookupFails;
                lPrintWarnf("暂时取不到%s的直播源，稍后重试（%d/%d）：%v", label, lookupFails,
                            kMaxResume, err);
            } else if (!backOff()) {
                lPrintln(label + "的直播视频录制已经结束");
                return;
            }
            continue;
        }
        lookupFails = 0;
        // The stream of another live (a new live started within the resume window) is not this
        // recording's: the cycle starts that live under its own name and record.
        if (!stream->liveID.empty() && liveMovedOn(s, liveID, stream->liveID)) return;
        if (!waitForSpace(s, ctx, liveID)) {
            lPrintln(label + "的直播视频录制已经结束");
            return;
        }
        // Named when it starts, after any wait for space or stream: a file tells its real start.
        if (restarted) base = env_.fileBase(getTime(), s.Name, env_.getTitle(s.UID));
        restarted = true;
        std::string stem = transFilename(base, settings_.recordingDir());
        if (stem.empty()) return;
        std::vector<recordSegment> earlier = lives_.get(liveID).first.recordSegments;
        std::string path = freeOutputPath(stem, settings_.recordFileExt(),
                                          settings_.recordSaveDir(), [&](const std::string& p) {
                                              for (const auto& seg : earlier)
                                                  if (seg.file == p) return true;
                                              return false;
                                          });

        RunEnd end;
        auto began = std::chrono::steady_clock::now();
        if (!runOnce(s, ctx, liveID, ffmpeg, stream->url, stream->quality, path, end, backingOff))
            return;
        bool shortRun = std::chrono::steady_clock::now() - began < shortRun_;
        bool recorded = hasMedia(path);
        if (recorded) {
            checkSegment(label, path);
            mover_.moveFile(path);
        } else {
            dropEmptyRun(liveID, path);
        }
        if (end.killed)
            lPrintErrf("录制%s的 ffmpeg 没有按时结束，已被强制结束，文件可能不完整：%s", label,
                       path);
        if (ctx.cancelled()) {
            if (!end.killed) lPrintln(label + "的直播视频录制已经结束");
            return;
        }
        bool empty = !recorded;
        // The same failure once per back-off, not once a minute for the rest of the live.
        if (!end.exitText.empty() && !(backingOff && empty))
            lPrintWarnf("下载%s的直播视频出现错误：%v", label, end.exitText);
        if (empty) {
            // A full disk waits for space before the next run instead.
            bool full =
                !settings_.recordingDir().empty() && diskWatch().full(settings_.recordingDir());
            if (!full && !backOff()) {
                lPrintln(label + "的直播视频录制已经结束");
                return;
            }
        } else if (shortRun) {
            // It recorded, briefly: the pause grows all the same, so a stream that keeps
            // dropping at once never becomes a storm of launches.
            if (!pause()) {
                lPrintln(label + "的直播视频录制已经结束");
                return;
            }
        } else {
            if (backingOff && !end.resumeTold) announceResumed(label, path);
            backingOff = false;
            backoff = kBackoffFirst;
        }
        env_.markResumeWait(liveID);
        bool back = env_.waitResume(s, ctx);
        env_.clearResumeWait(liveID);
        if (!back) {
            lPrintln(label + "的直播视频录制已经结束");
            return;
        }
        // A new live of the streamer is the cycle's to start, under its own name and record.
        if (liveMovedOn(s, liveID)) return;
        if (!backingOff) lPrintWarn("因意外结束录制" + label + "的直播视频，尝试重启录制");
    }
}

bool Recorder::runOnce(const streamer& s, const Context& ctx, const std::string& liveID,
                       const std::string& ffmpeg, const std::string& url,
                       const std::string& quality, const std::string& path, RunEnd& end,
                       bool watchMedia) {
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
        end.exitText = spawned.error().message();  // could not start: a failed run
    }

    int64_t launchNs = nowNs();
    std::weak_ptr<ChildProcess> weak = child;
    lives_.update(liveID, [&](liveInfo& r) {
        r.uid = s.UID;
        // The record may have been swept between two runs: the recording is still on.
        r.recordStarted = true;
        if (!r.recordStop) r.recordStop = [ctx] { ctx.cancel(); };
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
    // The live's merge is journaled with every segment: a kill before its end loses nothing.
    finisher_.notePart(liveID);
    lPrintln("本次录制的视频保存在" + path + "（码率档位：" + quality + "）");
    if (child) {
        // "q" makes ffmpeg finish the file and exit. One stuck in a read never sees it: SIGTERM
        // interrupts the read and ffmpeg still finishes the file; the kill at the grace is the
        // last resort.
        child->setTermAfter(termAfter_);
        // After a back-off the user hears as soon as media arrives, not when the run ends.
        std::jthread watch;
        if (watchMedia)
            watch = std::jthread([&, runCtx, began = std::chrono::steady_clock::now()] {
                auto poll = std::clamp(shortRun_ / 5, std::chrono::milliseconds(10),
                                       std::chrono::milliseconds(1000));
                while (runCtx.sleepFor(poll)) {
                    if (std::chrono::steady_clock::now() - began >= shortRun_ && hasMedia(path)) {
                        announceResumed(s.longID(), path);
                        end.resumeTold = true;
                        return;
                    }
                }
            });
        ChildExit exit = child->wait(runCtx, stopGrace_, [&] { child->writeInput("q"); });
        runCtx.cancel();
        if (watch.joinable()) watch.join();
        end.exitText = exit.text();
        end.killed = exit.killedAfterGrace;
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
