#pragma once
// What the burn and merge benchmarks share: quiet ffmpeg runs, a stopwatch, test avatars.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "burn/ffmpeg_run.h"
#include "burn/picture.h"

namespace zl::benchutil {

// ffmpeg with its banner and statistics off, so the figures stay readable.
inline Status quietRun(const std::string& ff, const std::vector<std::string>& args,
                       const std::string& dir, const ffmpegRunCtl& ctl = {}) {
    std::vector<std::string> all{"-hide_banner", "-loglevel", "error", "-nostats"};
    all.insert(all.end(), args.begin(), args.end());
    return runFFmpeg(ff, all, dir, ctl);
}

template <class F>
double seconds(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A 64x64 picture whose colours differ by seed.
inline picture avatarPicture(int seed) {
    picture p{64, 64, std::vector<uint8_t>(64 * 64 * 4)};
    for (size_t i = 0; i < p.rgba.size(); i += 4) {
        p.rgba[i] = uint8_t(seed * 37), p.rgba[i + 1] = uint8_t(i / 64), p.rgba[i + 2] = 200;
        p.rgba[i + 3] = 255;
    }
    return p;
}

}  // namespace zl::benchutil
