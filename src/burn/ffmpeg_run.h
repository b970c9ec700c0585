#pragma once
// ffmpeg runs of the burn: progress on our console, or quiet probes.
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace zl {

// How one run is watched: cancelling ctx kills it; progress gets the seconds of output
// written so far, read from ffmpeg's progress report in progressFile (none when empty).
struct ffmpegRunCtl {
    Context ctx;
    std::string progressFile;
    std::function<void(double)> progress;
};

using ffmpegRunner =
    std::function<Status(const std::string& ffmpegFile, const std::vector<std::string>& args,
                         const std::string& dir, const ffmpegRunCtl& ctl)>;

// Burns yield the processor to recordings.
inline constexpr int kBurnNice = 10;

// Runs ffmpeg in dir with its output on our console; fails when it cannot start, exits
// non-zero or is cancelled.
Status runFFmpeg(const std::string& ffmpegFile, const std::vector<std::string>& args,
                 const std::string& dir, const ffmpegRunCtl& ctl = {});

// The "out_time_us=" of the last complete block of a progress report, in seconds; -1 when
// there is none.
double progressSeconds(const std::string& report);

struct videoProbe {
    double duration = 0;        // 0 when it cannot be read
    int width = 0, height = 0;  // of the first video stream; 0 when unknown
    double fps = 0;             // its frame rate; 0 when unknown
    double firstFrame = 0;      // when its first frame shows, from the file's start
};
// firstFrame: also decode the first frame to learn when the picture starts (firstFrame).
videoProbe probeVideo(const std::string& ffmpegFile, const std::string& path,
                      bool firstFrame = false);
// Duration from ffmpeg's input banner ("Duration: h:m:s.f"); 0 when it cannot be read.
double probeDuration(const std::string& ffmpegFile, const std::string& path);
// The banner parses alone.
double durationFromBanner(const std::string& banner);
videoProbe probeFromBanner(const std::string& banner);

}  // namespace zl
