#pragma once
// Finding the ffmpeg executable and checking the ffmpegPath setting.
#include <string>

namespace zl {

// Path of ffmpeg, or empty. Looks again on every call: configured path, PATH, next to the program.
std::string getFFmpeg(const std::string& ffmpegPath, const std::string& exeDir);

// Empty when the setting is acceptable, else the problem for the user.
std::string checkFFmpegPath(const std::string& path);

}  // namespace zl
