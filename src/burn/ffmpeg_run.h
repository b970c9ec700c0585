#pragma once
// ffmpeg runs of the burn: progress on our console, or quiet probes.
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace zl {

using ffmpegRunner = std::function<Status(
    const std::string& ffmpegFile, const std::vector<std::string>& args, const std::string& dir)>;

// Runs ffmpeg in dir with its output on our console; fails when it cannot start or exits
// non-zero.
Status runFFmpeg(const std::string& ffmpegFile, const std::vector<std::string>& args,
                 const std::string& dir);

// Duration from ffmpeg's input banner ("Duration: h:m:s.f"); 0 when it cannot be read.
double probeDuration(const std::string& ffmpegFile, const std::string& path);
// The banner parse alone.
double durationFromBanner(const std::string& banner);

}  // namespace zl
