#include "record/recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/active_files.h"
#include "core/child_process.h"
#include "core/disk_space.h"
#include "core/log.h"
#include "tmpdir.h"

using namespace zl;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Stands in for ffmpeg. Run n takes line n of "modes" (default: wait), writes its arguments to
// argsN and its output file (an mp4 header and one fragment whose media is "segment n"), then:
// exit (stream ended), fail (exit 1, no file), wait (until one byte arrives on standard input,
// kept in stdinN), ignore (never reads it; ends on SIGTERM), stuck (ends on nothing but SIGKILL),
// empty (leaves an empty file), cut (a last fragment cut short, as a full disk leaves it),
// cutfirst (the only fragment cut short), headless (media where the header should be).
const char* kFakeFFmpeg = R"(#!/bin/sh
d='%DIR%'
n=$(cat "$d/count" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$d/count"
for a; do out="$a"; done
mode=$(sed -n "${n}p" "$d/modes" 2>/dev/null); [ -z "$mode" ] && mode=wait
[ "$mode" = fail ] && { printf '%s\n' "$@" > "$d/args$n"; exit 1; }
printf '\000\000\000\010ftyp\000\000\000\010moov\000\000\000\010moof\000\000\000\022mdatsegment %s\n' $n > "$out"
printf '%s\n' "$@" > "$d/args$n.tmp" && mv "$d/args$n.tmp" "$d/args$n"
case $mode in
  exit) exit 0;;
  wait) head -c 1 > "$d/stdin$n"; exit 0;;
  ignore) exec sleep 1000;;
  stuck) trap '' TERM; exec sleep 1000;;
  empty) : > "$out"; exit 0;;
  cut) printf '\000\000\000\010moof\000\000\001\000mdat12' >> "$out"; exit 1;;
  cutfirst) printf '\000\000\000\010ftyp\000\000\000\010moov\000\000\000\010moof\000\000\001\000mdatsegment %s\n' $n > "$out"; exit 1;;
  headless) printf '\000\000\000\022mdatsegment %s\n' $n > "$out"; exit 1;;
esac
)";

struct FakeEnv : RecordEnv {
    std::mutex mu;
    bool registered = true;
    std::string name = "安", liveID = "L1";
    std::deque<bool> resumes;  // answers of waitResume; false when used up
    int waits = 0, marks = 0, clears = 0;
    std::string restartBase;  // base name of a restart; empty: from the time
    std::function<void()> onFileBase;

    std::pair<streamer, bool> getStreamer(int64_t uid) override {
        if (!registered) return {streamer{}, false};
        return {streamer{uid, "安", false, true, 2500}, true};
    }
    std::string longID(int64_t uid) override { return "安（" + std::to_string(uid) + "）"; }
    std::string getName(int64_t) override { return name; }
    std::string getLiveID(int64_t) override { return liveID; }
    std::string getTitle(int64_t) override { return "夜"; }
    std::string fileBase(const std::string& time, const std::string& n,
                         const std::string& title) override {
        if (onFileBase) onFileBase();
        return restartBase.empty() ? time + " " + n + " " + title : restartBase;
    }
    bool waitResume(const streamer&, const Context&) override {
        std::lock_guard lk(mu);
        ++waits;
        if (resumes.empty()) return false;
        bool r = resumes.front();
        resumes.pop_front();
        return r;
    }
    void markResumeWait(const std::string&) override {
        std::lock_guard lk(mu);
        ++marks;
    }
    void clearResumeWait(const std::string&) override {
        std::lock_guard lk(mu);
        ++clears;
    }
};

struct FakeStreams : StreamSource {
    std::mutex mu;
    bool available = true;
    int calls = 0;
    std::vector<std::string> liveIDs;  // LiveID of the answers in turn; "" once used up
    Result<zelvodanmu::StreamInfo> fetchStreamInfo(int64_t) override {
        std::lock_guard lk(mu);
        // Counted before the availability check, so failed attempts are included.
        ++calls;
        if (!available) return Error("站点没有回应");
        zelvodanmu::StreamInfo info;
        // calls already includes this one, so call 1 takes entry 0. With {"L1", "L2"} the first
        // lookup answers L1 and the lookup after the first run answers L2.
        if (size_t(calls) <= liveIDs.size()) info.LiveID = liveIDs[size_t(calls) - 1];
        // The higher quality comes second, so a recorder that took the first entry would show it
        // in the script's arguments. The addresses are never contacted, because the script uses
        // only its last argument.
        info.StreamList = {{"https://127.0.0.1:1/flv/L1/standard.flv", 1000, "STANDARD", "标清"},
                           {"https://127.0.0.1:1/flv/L1/high.flv", 2000, "HIGH", "高清"}};
        return info;
    }
};

struct Fixture {
    TmpDir d;
    std::string fake = d.str("fake");
    Settings settings{d.str(), d.str(), d.str()};
    LiveInfoTable lives;
    Context mainCtx;
    FakeEnv env;
    FakeStreams streams;
    FileMover mover{[this] { return settings.recordSaveDir(); }};
    PartFinisher finisher{settings, lives, mainCtx};
    Recorder rec{settings, lives, env, streams, mover, finisher, mainCtx};
    std::vector<std::pair<std::string, std::function<void()>>> launched;
    std::vector<int64_t> pauses;
    streamer s{7, "安", false, true, 2500};

    Fixture() {
        fs::create_directories(fake);
        std::string script = kFakeFFmpeg;
        script.replace(script.find("%DIR%"), 5, fake);
        spit(fake + "/ffmpeg", script);
        ::chmod((fake + "/ffmpeg").c_str(), 0755);
        (*settings.lock()).ffmpegPath = fake + "/ffmpeg";
        (*settings.lock()).directory = d.str("save");
        fs::create_directories(settings.recordingDir());
        rec.setSleeper([](std::chrono::milliseconds) {});
        rec.setShortRun(0ms);
        rec.setSpacePoll(1ms);
        rec.setPause([this](const Context& c, std::chrono::milliseconds d) {
            pauses.push_back(d.count());
            return !c.cancelled();
        });
        rec.setLauncher([this](std::string n, std::function<void()> fn) {
            launched.emplace_back(std::move(n), std::move(fn));
        });
        logBuffer().reset();
    }
    void modes(const std::string& lines) { spit(fake + "/modes", lines); }
    std::string recPath(const std::string& base) {
        return settings.recordingDir() + "/" + base + ".mp4";
    }
    std::string savePath(const std::string& base) {
        return settings.recordSaveDir() + "/" + base + ".mp4";
    }
    // Waits for run n of the fake to be under way (its arguments are written just before it
    // starts waiting), the event itself rather than a guess at how long it takes.
    void waitRun(int n) {
        std::string p = fake + "/args" + std::to_string(n);
        while (!fs::exists(p)) std::this_thread::sleep_for(2ms);
    }
    liveInfo info() { return lives.get("L1").first; }
    // The media text of a segment the fake wrote, after its header and fragment boxes.
    static std::string media(const std::string& path) {
        std::string all = slurp(path);
        return all.size() >= 32 ? all.substr(32, 10) : all;
    }
    std::string log() { return logBuffer().snapshot().str; }
    bool logged(const std::string& t) { return log().find(t) != std::string::npos; }
    size_t count(const std::string& t) {
        std::string all = log();
        size_t n = 0;
        for (size_t at = all.find(t); at != std::string::npos; at = all.find(t, at + 1)) ++n;
        return n;
    }
};

const std::string kBackingOff =
    "录制安（7）的直播视频没有录到内容，直播还在进行，会一直重试（间隔从 2 秒起逐次加倍，最长 60 "
    "秒），录到内容时再提示\n";

}  // namespace

TEST(Recorder, StopWhileRecordingFinishesMovesAndUnmarks) {
    Fixture f;
    const std::string base = "2024-05-01 20-03-07 安 a/b:c?";
    const std::string path = f.recPath("2024-05-01 20-03-07 安 a-b-c-");
    std::thread task([&] { f.rec.initRecord(f.s, f.mainCtx, "L1", base); });
    f.waitRun(1);
    EXPECT_TRUE(isFileActive(path));
    liveInfo r = f.info();
    EXPECT_TRUE(r.isRecording && r.recordStarted);
    EXPECT_EQ(r.uid, 7);
    EXPECT_EQ(r.recordFile, path);
    EXPECT_EQ(r.firstRecordFile, path);
    ASSERT_TRUE(r.ffmpegStdin && r.recordCancel && r.recordStop);
    EXPECT_EQ(f.rec.activeRecordings(), 1u);
    EXPECT_EQ(slurp(f.fake + "/args1"),
              "-y\n-rw_timeout\n20000000\n-timeout\n20000000\n-i\n"
              "https://127.0.0.1:1/flv/L1/high.flv\n-c\ncopy\n"
              "-movflags\n+frag_keyframe+empty_moov+default_base_moof\n-flush_packets\n1\n" +
                  path + "\n");

    EXPECT_TRUE(f.rec.stopRecord(7));
    task.join();
    EXPECT_EQ(slurp(f.fake + "/stdin1"), "q");
    EXPECT_FALSE(isFileActive(path));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(f.media(f.savePath("2024-05-01 20-03-07 安 a-b-c-")), "segment 1\n");
    r = f.info();
    EXPECT_FALSE(r.isRecording);
    EXPECT_FALSE(r.ffmpegStdin);
    EXPECT_TRUE(r.recordStopped && r.recordDone);
    EXPECT_EQ(r.recordSegments.size(), 1u);
    EXPECT_GT(r.recordStartNs, 0);
    EXPECT_EQ(f.env.waits, 0);
    EXPECT_EQ(f.rec.activeRecordings(), 0u);
    EXPECT_TRUE(f.logged("开始录制安（7）的直播视频\n"));
    EXPECT_TRUE(f.logged("如果想提前结束录制安（7）的直播视频，运行 stoprecord 7\n"));
    EXPECT_TRUE(f.logged("本次录制的视频保存在" + path + "（码率档位：高清）\n"));
    EXPECT_TRUE(f.logged("开始停止录制安（7）的liveID为L1的直播视频\n"));
    EXPECT_TRUE(f.logged("安（7）的直播视频录制已经结束\n"));
    EXPECT_FALSE(f.logged("出现错误"));
    EXPECT_EQ(runningChildren(), 0u);
}

TEST(Recorder, UnexpectedEndsGiveNewSegmentsWhileTheLiveGoesOn) {
    Fixture f;
    f.modes("exit\nfail\nexit\n");
    f.env.resumes = {true, true, false};
    f.env.restartBase = "B";  // every restart asks for the same name: none may be overwritten
    f.rec.initRecord(f.s, f.mainCtx, "L1", "B");
    liveInfo r = f.info();
    // The failed run made no file: no segment for it, and its name is free for the next.
    ASSERT_EQ(r.recordSegments.size(), 2u);
    EXPECT_EQ(r.recordSegments[0].file, f.recPath("B"));
    EXPECT_EQ(r.recordSegments[1].file, f.settings.recordingDir() + "/B (1).mp4");
    EXPECT_LE(r.recordSegments[0].startNs, r.recordSegments[1].startNs);
    EXPECT_EQ(r.firstRecordFile, f.recPath("B"));
    EXPECT_EQ(r.recordStartNs, r.recordSegments[0].startNs);
    EXPECT_TRUE(r.recordDone);
    EXPECT_FALSE(r.recordStopped);
    EXPECT_EQ(f.media(f.savePath("B")), "segment 1\n");
    EXPECT_EQ(f.media(f.settings.recordSaveDir() + "/B (1).mp4"), "segment 3\n");
    EXPECT_EQ(f.env.marks, 3);
    EXPECT_EQ(f.env.clears, 3);
    EXPECT_EQ(f.streams.calls, 3);
    EXPECT_TRUE(f.logged("[WARN] 下载安（7）的直播视频出现错误：exit status 1\n"));
    EXPECT_TRUE(f.logged("[WARN] " + kBackingOff));
    EXPECT_TRUE(
        f.logged("[WARN] 安（7）的直播视频恢复录制，正在录入 " + r.recordSegments[1].file + "\n"));
    EXPECT_FALSE(f.logged("不存在"));  // nothing to move for the failed run
    EXPECT_EQ(f.pauses, std::vector<int64_t>{2000});
    // The restart after the failed run is the back-off's: told by its warning alone.
    EXPECT_EQ(f.count("因意外结束录制安（7）的直播视频，尝试重启录制"), 1u);
}

TEST(Recorder, RunsThatRecordNothingBackOffForAsLongAsTheLiveIsOn) {
    struct Case {
        const char* name;
        std::string modes;
        int resumes;  // answers "live" of the page before it shows the live over
        std::vector<int64_t> pauses;
        size_t backOffs, resumed, errors;
    } cases[] = {
        // a stream that refuses while the page shows the live: the pause doubles up to a minute
        // and the recording goes on until the live is over
        {"refused",
         "fail\nfail\nfail\nfail\nfail\nfail\nfail\nfail\n",
         7,
         {2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000},
         1,
         0,
         1},
        // an empty file counts as nothing; a run that recorded ends the back-off and its pause;
        // a failure is told once per back-off (the empty run is none)
        {"empty", "empty\nfail\nexit\nfail\n", 3, {2000, 4000, 2000}, 2, 1, 1},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.modes(c.modes);
        f.env.resumes = std::deque<bool>(size_t(c.resumes), true);
        f.env.restartBase = "B";
        f.rec.initRecord(f.s, f.mainCtx, "L1", "B");
        EXPECT_EQ(f.pauses, c.pauses) << c.name;
        EXPECT_EQ(slurp(f.fake + "/count"), std::to_string(c.pauses.size() + c.resumed) + "\n")
            << c.name;
        EXPECT_EQ(f.count(kBackingOff), c.backOffs) << c.name << f.log();
        EXPECT_EQ(f.count("恢复录制"), c.resumed) << c.name;
        EXPECT_EQ(f.count("出现错误"), c.errors) << c.name;
        EXPECT_EQ(f.count("尝试重启录制"), c.resumed) << c.name;
        EXPECT_FALSE(f.logged("退出录制直播视频")) << c.name;
        EXPECT_TRUE(f.logged("安（7）的直播视频录制已经结束\n")) << c.name;
        // Only runs that recorded are segments; no empty file is moved or left behind.
        liveInfo r = f.info();
        EXPECT_EQ(r.recordSegments.size(), c.resumed) << c.name;
        for (const auto& seg : r.recordSegments)
            EXPECT_EQ(
                f.media(f.settings.recordSaveDir() + "/" + fs::path(seg.file).filename().string())
                    .substr(0, 8),
                "segment ")
                << c.name;
        EXPECT_TRUE(fs::is_empty(f.settings.recordingDir())) << c.name;
        EXPECT_TRUE(r.recordDone) << c.name;
    }
}

TEST(Recorder, BriefRunsThatRecordedPauseLongerWithoutTheBackOffWarning) {
    Fixture f;
    f.rec.setShortRun(std::chrono::hours(1));  // every run is brief
    f.modes("exit\nexit\nexit\n");
    f.env.resumes = {true, true, false};
    f.env.restartBase = "B";
    f.rec.initRecord(f.s, f.mainCtx, "L1", "B");
    EXPECT_EQ(f.pauses, (std::vector<int64_t>{2000, 4000, 8000}));
    EXPECT_EQ(f.info().recordSegments.size(), 3u);
    EXPECT_EQ(f.count("尝试重启录制"), 2u);
    EXPECT_EQ(f.count("没有录到内容"), 0u);
}

TEST(Recorder, ARunThatRecordsAfterTheBackOffIsToldWhileItRuns) {
    Fixture f;
    f.modes("fail\nwait\n");
    f.env.resumes = {true};
    std::thread task([&] { f.rec.initRecord(f.s, f.mainCtx, "L1", "B"); });
    f.waitRun(2);
    while (!f.logged("恢复录制")) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(f.info().isRecording);
    f.rec.stopRecord(7);
    task.join();
    EXPECT_EQ(f.count("恢复录制"), 1u);
}

TEST(Recorder, ANewLiveIDEndsTheOldRecordingOnResume) {
    struct Case {
        const char* name;
        std::string siteLive;
        std::vector<std::string> streamLives;
    } cases[] = {
        {"the site lists another live", "L2", {}},
        {"the stream list is another live's", "L1", {"L1", "L2"}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.modes("exit\n");
        // waitResume says the live goes on both times, so only the changed id can end the
        // recording.
        f.env.resumes = {true, true};
        // In the first case the site names L2 from the start, yet the first run still goes ahead:
        // the recorder keeps the id it was given and compares it only on resume.
        f.env.liveID = c.siteLive;
        f.streams.liveIDs = c.streamLives;
        f.rec.initRecord(f.s, f.mainCtx, "L1", "B");
        // The change has to be noticed before another run starts, or footage of L2 would be filed
        // under L1.
        EXPECT_EQ(slurp(f.fake + "/count"), "1\n") << c.name;
        EXPECT_TRUE(f.logged(
            "安（7）开始了新的一场直播（liveID L2），上一场（liveID L1）的视频录制到此结束\n"))
            << c.name;
        EXPECT_TRUE(f.info().recordDone) << c.name;
        EXPECT_EQ(f.info().recordSegments.size(), 1u) << c.name;
    }
}

TEST(Recorder, StreamLookupRetriesThenBacksOffUntilTheLiveIsOver) {
    Fixture f;
    f.streams.available = false;
    f.env.resumes = {true, true, true, true};
    f.rec.initRecord(f.s, f.mainCtx, "L1", "B");
    EXPECT_EQ(f.streams.calls, 15);  // five lookups of three attempts each
    EXPECT_EQ(f.env.waits, 5);
    const std::string why = "运行三次都出现错误：站点没有回应";
    for (int n = 1; n <= 3; ++n)
        EXPECT_TRUE(f.logged("[WARN] 暂时取不到安（7）的直播源，稍后重试（" + std::to_string(n) +
                             "/3）：" + why + "\n"));
    // Past the three retries the live is still on: the back-off takes over, not the end.
    EXPECT_EQ(f.pauses, std::vector<int64_t>{2000});
    EXPECT_EQ(f.count(kBackingOff), 1u);
    EXPECT_TRUE(f.logged("[ERROR] 无法获取安（7）的直播源，退出录制直播视频：" + why + "\n"));
    EXPECT_FALSE(fs::exists(f.fake + "/count"));
    EXPECT_TRUE(f.info().recordDone);

    // The live page not showing the streamer again ends it after the first lookup.
    Fixture g;
    g.streams.available = false;
    g.rec.initRecord(g.s, g.mainCtx, "L1", "B");
    EXPECT_EQ(g.streams.calls, 3);
    EXPECT_FALSE(g.logged("暂时取不到"));
    EXPECT_TRUE(g.logged("[ERROR] 无法获取安（7）的直播源"));
}

TEST(Recorder, FFmpegIgnoringQuitGetsSigtermThenTheKill) {
    struct Case {
        const char* mode;
        bool killed;
    } cases[] = {{"ignore", false}, {"stuck", true}};
    for (const auto& c : cases) {
        Fixture f;
        f.modes(std::string(c.mode) + "\n");
        f.rec.setStopGrace(300ms, 10ms);
        std::thread task([&] { f.rec.initRecord(f.s, f.mainCtx, "L1", "B"); });
        f.waitRun(1);
        f.mainCtx.cancel();  // shutdown
        task.join();
        EXPECT_EQ(f.media(f.savePath("B")), "segment 1\n") << c.mode;  // what there is is kept
        EXPECT_FALSE(isFileActive(f.recPath("B")));
        // A killed run is a failure, never a clean end.
        EXPECT_EQ(
            f.logged("[ERROR] 录制安（7）的 ffmpeg 没有按时结束，已被强制结束，文件可能不完整：" +
                     f.recPath("B") + "\n"),
            c.killed)
            << c.mode;
        EXPECT_EQ(f.logged("安（7）的直播视频录制已经结束\n"), !c.killed) << c.mode;
        EXPECT_FALSE(f.logged("出现错误"));  // the error of a stopped run is not reported
        EXPECT_EQ(runningChildren(), 0u);
    }
}

TEST(Recorder, FFmpegThatCannotStartIsAFailedRun) {
    Fixture f;
    ::chmod((f.fake + "/ffmpeg").c_str(), 0644);  // found (no execute test), but not runnable
    f.rec.initRecord(f.s, f.mainCtx, "L1", "B");
    EXPECT_TRUE(f.logged("[WARN] 下载安（7）的直播视频出现错误：" + f.fake +
                         "/ffmpeg: Permission denied\n"));
    // A run that never started leaves no segment, no first file name and, as checked below, no
    // name still reserved.
    EXPECT_TRUE(f.info().recordSegments.empty());
    EXPECT_TRUE(f.info().firstRecordFile.empty());
    EXPECT_FALSE(isFileActive(f.recPath("B")));
    EXPECT_TRUE(f.info().recordDone);
}

TEST(Recorder, AFullDiskStartsNoRunUntilSpaceReturns) {
    Fixture f;
    f.modes("wait\n");
    std::atomic<int64_t> free{0};
    diskWatch().setProbe([&](const std::string&) { return DiskWatch::Space{42, free.load()}; });
    std::thread task([&] { f.rec.initRecord(f.s, f.mainCtx, "L1", "B"); });
    while (!f.logged("所在的磁盘已满")) std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(fs::exists(f.fake + "/count"));  // no ffmpeg while full
    EXPECT_TRUE(f.logged("[WARN] 文件夹 " + f.settings.recordingDir() +
                         " 所在的磁盘已满，录制暂停，腾出空间后会自动继续\n"));
    free = int64_t(1) << 40;
    f.waitRun(1);
    EXPECT_TRUE(f.logged("所在的磁盘又有可用空间了（1024.0 GiB）\n"));
    f.rec.stopRecord(7);
    task.join();
    diskWatch().setProbe({});
    EXPECT_EQ(f.media(f.savePath("B")), "segment 1\n");
}

TEST(Recorder, ASegmentCutShortIsKeptAndNamed) {
    struct Case {
        const char* mode;
        std::string warning;  // after "安（7）的视频分段 <path> "
    } cases[] = {
        {"exit", ""},
        {"cut",
         "没能写完整（写入时出错，比如磁盘已满）：能播放到最后一个完整的片段，之后的 18 "
         "字节不完整"},
        {"cutfirst",
         "没能写完整（写入时出错，比如磁盘已满）：能播放到最后一个完整的片段，之后的 26 "
         "字节不完整"},
        {"headless", "开头不完整（写入时出错，比如磁盘已满），无法播放，文件仍然保留"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.modes(std::string(c.mode) + "\n");
        f.rec.initRecord(f.s, f.mainCtx, "L1", "B");
        EXPECT_EQ(f.count("的视频分段"), c.warning.empty() ? 0u : 1u) << c.mode;
        if (!c.warning.empty()) {
            EXPECT_TRUE(
                f.logged("[WARN] 安（7）的视频分段 " + f.recPath("B") + " " + c.warning + "\n"))
                << c.mode << f.log();
        }
        // What was written is moved and kept whole, never cut or deleted.
        EXPECT_NE(slurp(f.savePath("B")).find("segment 1\n"), std::string::npos) << c.mode;
    }
}

TEST(Recorder, ARunAfterAFullDiskIsNamedWhenItStarts) {
    Fixture f;
    f.modes("exit\nwait\n");
    f.env.resumes = {true};
    // Free at the first look, full for the next three, then free again.
    std::atomic<int> probes{0};
    diskWatch().setProbe([&](const std::string&) {
        int n = ++probes;
        return DiskWatch::Space{43, n >= 2 && n <= 4 ? 0 : int64_t(1) << 40};
    });
    std::vector<int> namedAt;
    f.env.onFileBase = [&] { namedAt.push_back(probes.load()); };
    std::thread task([&] { f.rec.initRecord(f.s, f.mainCtx, "L1", "B"); });
    f.waitRun(2);
    f.rec.stopRecord(7);
    task.join();
    diskWatch().setProbe({});
    ASSERT_EQ(namedAt.size(), 1u);
    EXPECT_GT(namedAt[0], 4);  // after the disk had room again, not when the run paused
}

TEST(Recorder, AFailureInsideTheLoopIsRecoveredAndThePartStillFinishes) {
    Fixture f;
    f.modes("exit\n");
    f.mover.renameFn = [](const std::string&, const std::string&) -> int {
        throw std::runtime_error("磁盘坏了");
    };
    f.rec.initRecord(f.s, f.mainCtx, "L1", "B");
    EXPECT_TRUE(
        f.logged("[ERROR] Recovering from panic in recordLive(), the error is: 磁盘坏了\n"));
    EXPECT_TRUE(
        f.logged("[ERROR] 下载安（7）的直播视频发生错误，如要重启下载，请运行 startrecord 7\n"));
    EXPECT_TRUE(f.info().recordDone);
    EXPECT_EQ(f.media(f.recPath("B")), "segment 1\n");  // nothing lost
    EXPECT_EQ(f.rec.activeRecordings(), 0u);
}

TEST(Recorder, StartRecordChecks) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> setup;
        bool started;
        std::string message;
    } cases[] = {
        {"no ffmpeg",
         [](Fixture& f) {
             (*f.settings.lock()).ffmpegPath = f.d.str("none/ffmpeg");
             ::setenv("PATH", "", 1);
         },
         false,
         "[ERROR] 没有找到 ffmpeg，无法录制直播视频，请安装 ffmpeg 并加入 PATH，或把 ffmpeg "
         "放在本程序所在文件夹\n"},
        {"unknown user",
         [](Fixture& f) {
             // Not being registered is not enough for a refusal: the site must have no name for
             // the user either. The later case that clears only the first flag is allowed to
             // start.
             f.env.registered = false;
             f.env.name = "";
         },
         false, "[WARN] 不存在 uid 为7的用户\n"},
        {"not live", [](Fixture& f) { f.env.liveID = ""; }, false,
         "[ERROR] 安（7）不在直播，取消录制直播视频\n"},
        {"already recording",
         [](Fixture& f) { f.lives.update("L1", [](liveInfo& r) { r.isRecording = true; }); }, false,
         "[WARN] 已经在录制安（7）的直播视频，如要重启录制，请先运行 stoprecord 7\n"},
        {"unregistered but known to the site", [](Fixture& f) { f.env.registered = false; }, true,
         ""},
        {"registered", [](Fixture&) {}, true, ""},
    };
    // The first case empties PATH to hide any installed ffmpeg. It is put back after each
    // startRecord, since the fake script finds cat, sed and head through it.
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (auto& c : cases) {
        // A fresh fixture for each case keeps an earlier message or launched task from satisfying
        // a later check.
        Fixture f;
        c.setup(f);
        EXPECT_EQ(f.rec.startRecord(7), c.started) << c.name;
        ::setenv("PATH", path.c_str(), 1);
        if (!c.message.empty()) {
            EXPECT_TRUE(f.logged(c.message)) << c.name << "\n" << f.log();
        }
        // Stops the test here on a wrong count, because the next lines read the first entry.
        ASSERT_EQ(f.launched.size(), c.started ? 1u : 0u) << c.name;
        if (c.started) {
            EXPECT_EQ(f.launched[0].first, "安（7）的视频录制");
        }
    }
}

TEST(Recorder, StopRecordCases) {
    Fixture f;
    // Stopping when nothing is being recorded is no failure: it returns true and only warns.
    EXPECT_TRUE(f.rec.stopRecord(7));
    EXPECT_TRUE(f.logged("[WARN] 没有在录制 uid 为7的主播的直播视频\n"));
    logBuffer().reset();

    // A recording waiting to resume between two runs is stopped too.
    f.modes("exit\nexit\n");
    std::mutex mu;
    std::condition_variable cv;
    bool waiting = false, stopped = false;
    // Holds the recording thread inside waitResume, which gives the test a stable moment with no
    // ffmpeg running.
    struct WaitingEnv : FakeEnv {
        std::function<bool(const Context&)> wait;
        bool waitResume(const streamer&, const Context& ctx) override { return wait(ctx); }
    };
    WaitingEnv env;
    int waits = 0;
    env.wait = [&](const Context& ctx) {
        std::unique_lock lk(mu);
        if (++waits > 1) return false;  // a recording that failed to stop ends anyway
        waiting = true;
        cv.notify_all();
        cv.wait(lk, [&] { return stopped; });
        // Says yes unless the recorder's context was cancelled in the meantime, so a stop that did
        // not get through would show as a restart.
        return !ctx.cancelled();
    };
    // A second recorder, because the one in the fixture is tied to the plain fake. It shares the
    // live table but needs its own settings, such as the short-run limit below.
    Recorder rec{f.settings, f.lives, env, f.streams, f.mover, f.finisher, f.mainCtx};
    rec.setShortRun(0ms);
    std::thread task([&] { rec.initRecord(f.s, f.mainCtx, "L1", "B"); });
    {
        std::unique_lock lk(mu);
        // Returns only once the first run is over and the recording thread is inside waitResume.
        cv.wait(lk, [&] { return waiting; });
    }
    EXPECT_FALSE(f.info().isRecording);
    // Between two runs the sweeper may drop the live's record, stop function and all.
    f.lives.withExclusive([](std::map<std::string, liveInfo>& all) { all.clear(); });
    // The live table was just emptied, so the recorder has to find the waiting recording without
    // it.
    EXPECT_TRUE(rec.stopRecord(7));
    EXPECT_FALSE(f.logged("没有在录制"));
    {
        std::lock_guard lk(mu);
        stopped = true;
    }
    cv.notify_all();
    task.join();
    // The table was cleared while the recording waited, so this flag must have been written to a
    // new record for L1.
    EXPECT_TRUE(f.info().recordStopped);
    EXPECT_TRUE(f.logged("开始停止录制安（7）的liveID为L1的直播视频\n"));
    EXPECT_TRUE(f.logged("安（7）的直播视频录制已经结束\n"));
    EXPECT_FALSE(f.logged("因意外结束录制"));
    // Read without the lock, which is fine after the join. One wait means the stop ended the
    // recording at once.
    EXPECT_EQ(waits, 1);
}

TEST(Recorder, OneRecordingPerLiveEvenBetweenRuns) {
    // A startrecord (or a second initRecord) while the live's recording task waits between two
    // runs, with no ffmpeg running: refused, and the waiting task goes on alone.
    Fixture f;
    // The first run ends by itself and leads to the wait; the second keeps going until the stop at
    // the end.
    f.modes("exit\nwait\n");
    std::mutex mu;
    std::condition_variable cv;
    bool waiting = false, go = false;
    struct GateEnv : FakeEnv {
        std::function<bool()> gate;
        bool waitResume(const streamer&, const Context&) override { return gate(); }
    } env;
    int waits = 0;
    env.gate = [&] {
        std::unique_lock lk(mu);
        if (++waits > 1) return false;
        waiting = true;
        cv.notify_all();
        cv.wait(lk, [&] { return go; });
        return true;
    };
    Recorder rec{f.settings, f.lives, env, f.streams, f.mover, f.finisher, f.mainCtx};
    rec.setShortRun(0ms);
    // Collects launches in the fixture's list without a name, as the test only checks that none
    // were made.
    rec.setLauncher(
        [&](std::string, std::function<void()> fn) { f.launched.emplace_back("", fn); });
    std::thread task([&] { rec.initRecord(f.s, f.mainCtx, "L1", "B"); });
    {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return waiting; });
    }
    ASSERT_FALSE(f.info().isRecording);
    EXPECT_FALSE(rec.startRecord(7));
    EXPECT_TRUE(f.launched.empty());
    // Called on the test's own thread on purpose: if it were not refused, it would start a
    // recording here instead of returning.
    rec.initRecord(f.s, f.mainCtx, "L1", "C");  // returns at once
    const std::string warn =
        "[WARN] 已经在录制安（7）的直播视频，如要重启录制，请先运行 stoprecord 7\n";
    std::string log = f.log();
    // The first and the last match differ only if the warning appears at least twice. If it were
    // missing, both would be npos and the check would fail.
    EXPECT_NE(log.find(warn), log.rfind(warn));  // both refused
    EXPECT_FALSE(f.info().recordDone);           // the refused one closed nothing
    {
        std::lock_guard lk(mu);
        go = true;
    }
    cv.notify_all();
    // The released task has to reach its second run before the stop, so that the stop hits a
    // running ffmpeg this time.
    f.waitRun(2);
    rec.stopRecord(7);
    task.join();
    // Exactly two runs, both from the first task: neither refused start reached ffmpeg.
    EXPECT_EQ(slurp(f.fake + "/count"), "2\n");
    EXPECT_EQ(f.info().recordSegments.size(), 2u);
    EXPECT_TRUE(f.info().recordDone);
}
