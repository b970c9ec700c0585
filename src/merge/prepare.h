#pragma once
// Preparing a live's sources for one burn: a single segment as it is, several segments joined
// by stream copy with the danmu remapped onto the joined video.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/liveinfo.h"
#include "merge/merge_tools.h"

namespace zl {

// A joined video whose duration is this close to the sum of its segments' holds them all; the
// same holds for a burned output against what went in.
inline constexpr double kProofToleranceSeconds = 3;

struct preparedMerge {
    std::string video;
    std::string jsonl;
    double offset = 0;  // added to every danmu time to place it in the video
    // Sum of the used segments' durations; 0 when not read (one segment is not probed here).
    double inputDuration = 0;
    // The located segments whose whole content is in video, and those that are not (after a
    // fallback to the first segment): only the first may ever be deleted for this output.
    std::vector<std::string> used, left;
    // Removes the working files; the caller runs it once, on every way out.
    std::function<void()> cleanup = [] {};
};

// findMoved locates a recorded file (FileMover::findMovedFile). Segments whose containers or
// time bases differ but whose streams agree are remuxed into one container first.
Result<preparedMerge> prepareForMerge(
    const std::string& ffmpeg, const std::vector<recordSegment>& segments, const std::string& jsonl,
    int64_t danmuStartNs, const mergeTools& tools,
    const std::function<std::string(const std::string&)>& findMoved,
    const Context& ctx = Context());

}  // namespace zl
