#pragma once
// The video encoders a burn tries, hardware first when it works on this machine.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zl {

struct videoEncoder {
    std::string name;
    std::vector<std::string> opts;
};

// Whether ffmpeg can encode with h264_qsv here; probed once per ffmpeg path.
bool qsvAvailable(const std::string& ffmpegFile);
// For tests: the probe run (true = usable) and a cache reset.
void setQsvProbe(std::function<bool(const std::string&)> probe);
void resetQsvCache();

std::vector<videoEncoder> encoderTable(int64_t bitrate, bool qsv);
std::vector<videoEncoder> buildEncoders(int64_t bitrate, const std::string& ffmpegFile);

}  // namespace zl
