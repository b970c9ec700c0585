#include "burn/ffmpeg_run.h"

#include <re2/re2.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/child_process.h"
#include "core/gotext.h"

namespace zl {

namespace {

constexpr auto kProgressPeriod = std::chrono::milliseconds(250);

std::string readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reads the progress report a few times a second until `done` is cancelled.
void watchProgress(const ffmpegRunCtl& ctl, const Context& done) {
    double last = -1;
    for (;;) {
        // The result is tested only after the read below, so the report's last block is still seen
        // once the run has ended.
        bool more = done.sleepFor(kProgressPeriod);
        std::string report = readSmallFile(ctl.progressFile);
        // Keep the tail: only the last block counts and the report only grows.
        if (report.size() > 4096) report.erase(0, report.size() - 4096);
        double sec = progressSeconds(report);
        // Starting at -1 drops the "nothing yet" answer, and positions that repeat or go back are
        // not reported.
        if (sec > last) {
            last = sec;
            ctl.progress(sec);
        }
        if (!more) return;
    }
}

}  // namespace

double progressSeconds(const std::string& report) {
    // A block closes with its progress= line, so the search goes backwards from the last one and a
    // half-written block after it is ignored. "out_time_us=1500000" before it gives 1.5.
    size_t end = report.rfind("\nprogress=");
    if (end == std::string::npos) return -1;
    size_t key = report.rfind("out_time_us=", end);
    if (key == std::string::npos) return -1;
    int64_t us = 0;
    // At most 15 digits are taken, which fit an int64_t; a value that is not a number, such as
    // N/A, gives -1.
    if (!RE2::PartialMatch(report.substr(key, end - key), R"(^out_time_us=(\d{1,15}))", &us))
        return -1;
    return double(us) / 1e6;
}

Status runFFmpeg(const std::string& ffmpegFile, const std::vector<std::string>& args,
                 const std::string& dir, const ffmpegRunCtl& ctl) {
    if (ctl.ctx.cancelled()) return Error("已取消");
    ChildSpec spec;
    spec.program = ffmpegFile;
    bool watch = ctl.progress && !ctl.progressFile.empty();
    if (watch) {
        // A file in the working folder goes by its bare name: no character of the folder's
        // name reaches ffmpeg's URL parsing.
        std::filesystem::path p(ctl.progressFile);
        bool inDir = !dir.empty() && p.parent_path() == std::filesystem::path(dir);
        spec.args = {"-progress", inDir ? p.filename().string() : ctl.progressFile, "-stats_period",
                     "0.25"};
    }
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.dir = dir;
    spec.out = ChildOutput::Inherit;
    spec.err = ChildOutput::Inherit;
    auto child = ChildProcess::spawn(spec);
    if (!child) return child.error();
    // Threads ffmpeg starts inherit this, so the whole run stays below the recordings.
    ::setpriority(PRIO_PROCESS, (*child)->pid(), kBurnNice);
    Context done;
    std::thread watcher;
    if (watch) watcher = std::thread([&] { watchProgress(ctl, done); });
    ChildExit ex = (*child)->wait(ctl.ctx, std::chrono::milliseconds(0));
    // The watcher loops until this cancel, so it must come before the join. The report is deleted
    // only after its reader has gone.
    done.cancel();
    if (watcher.joinable()) watcher.join();
    if (watch) ::unlink(ctl.progressFile.c_str());
    // Tested before the exit status, so a killed run reports the cancel and not ffmpeg's failure.
    if (ctl.ctx.cancelled()) return Error("已取消");
    if (!ex.ok()) return Error(ex.text());
    return std::nullopt;
}

double durationFromBanner(const std::string& banner) {
    static const RE2 re(R"(Duration: (\d+):(\d+):(\d+\.\d+))");
    int64_t h = 0, m = 0;
    double s = 0;
    if (!RE2::PartialMatch(banner, re, &h, &m, &s)) return 0;
    // "01:02:03.50" gives 3600 + 120 + 3.5 = 3723.5.
    return double(h) * 3600 + double(m) * 60 + s;
}

videoProbe probeFromBanner(const std::string& banner) {
    static const RE2 size(R"(Stream #[^\n]*: Video: [^\n]*?, (\d{1,5})x(\d{1,5})[, \[])");
    // The stream's frame grid (tbr) over its average rate; NTSC rates print rounded.
    static const RE2 tbr(R"(Stream #[^\n]*: Video: [^\n]*?, (\d+(?:\.\d+)?) tbr)");
    static const RE2 fps(R"(Stream #[^\n]*: Video: [^\n]*?, (\d+(?:\.\d+)?) fps)");
    static const RE2 first(R"(n: *0 pts: *-?\d+ pts_time:(-?\d+(?:\.\d+)?))");
    videoProbe p;
    p.duration = durationFromBanner(banner);
    if (!RE2::PartialMatch(banner, size, &p.width, &p.height)) p.width = p.height = 0;
    if (!RE2::PartialMatch(banner, tbr, &p.fps) && !RE2::PartialMatch(banner, fps, &p.fps))
        p.fps = 0;
    if (p.fps > 0 && p.fps != std::floor(p.fps)) {
        double ntsc = std::round(p.fps * 1.001);
        if (std::fabs(p.fps * 1.001 - ntsc) < 0.01) p.fps = ntsc / 1.001;
    }
    if (!(p.fps >= 1 && p.fps <= 1000)) p.fps = 0;
    if (!RE2::PartialMatch(banner, first, &p.firstFrame) || !std::isfinite(p.firstFrame) ||
        p.firstFrame < 0 || p.firstFrame > 3600)
        p.firstFrame = 0;
    return p;
}

videoProbe probeVideo(const std::string& ffmpegFile, const std::string& path, bool firstFrame) {
    ChildSpec spec;
    spec.program = ffmpegFile;
    spec.args = {"-hide_banner", "-i", path};
    // One frame decoded tells when the picture starts; a file without one still prints its
    // banner.
    if (firstFrame)
        spec.args.insert(spec.args.end(), {"-nostats", "-map", "0:v:0?", "-frames:v", "1", "-vf",
                                           "showinfo", "-f", "null", "-"});
    spec.err = ChildOutput::Capture;
    auto child = ChildProcess::spawn(spec);
    if (!child) return {};
    ChildExit ex = (*child)->wait();  // no output file: ffmpeg's error status is expected
    return probeFromBanner(ex.err);
}

double probeDuration(const std::string& ffmpegFile, const std::string& path) {
    return probeVideo(ffmpegFile, path).duration;
}

}  // namespace zl
