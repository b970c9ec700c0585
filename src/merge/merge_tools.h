#pragma once
// What the merges need from ffmpeg and the file system, as functions so tests can stand in for
// them. defaultMergeTools() gives the real ones.
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace zl {

// What a stream-copy join of files must agree on, read from ffmpeg's input banner.
struct mediaStreams {
    std::string container;  // the input format, as ffmpeg names it ("flv", "mpegts")
    // Per stream, what a stream copy cannot change: codec and profile, pixel format, picture
    // size and frame rate of video; codec, sample rate, channels and sample format of audio.
    std::string streams;
    std::string timeBases;  // of the video streams; set by the container's muxer
    bool operator==(const mediaStreams&) const = default;
};

struct mergeTools {
    // Media duration in seconds, 0 or less when it cannot be read.
    std::function<double(const std::string& ffmpeg, const std::string& path)> probe;
    // Seconds of media a stream-copy read of the whole file reaches (not what its header
    // claims); 0 when it cannot be read.
    std::function<double(const std::string& ffmpeg, const std::string& path)> measure;
    // The streams of a file; empty streams when it cannot be read.
    std::function<mediaStreams(const std::string& ffmpeg, const std::string& path)> streams;
    // Stream copy of the video and audio of in into out, whose extension picks the container.
    std::function<Status(const std::string& ffmpeg, const std::string& in, const std::string& out,
                         const Context& ctx)>
        remux;
    // Stream-copy join of files into out; listName is the list file's name in dir. Cancelling
    // ctx stops it.
    std::function<Status(const std::string& ffmpeg, const std::vector<std::string>& files,
                         const std::string& out, const std::string& dir,
                         const std::string& listName, const Context& ctx)>
        concat;
    // Burns the JSONL file's danmu into the video as out; cancelling ctx stops it. progress gets
    // the rendered fraction 0..1.
    std::function<Status(const std::string& jsonl, const std::string& video, const std::string& out,
                         double offset, const Context& ctx,
                         const std::function<void(double)>& progress)>
        burn;
};

// probe, streams and concat through ffmpeg; burn is left to the caller (it needs the settings).
mergeTools defaultMergeTools();

class Settings;
// defaultMergeTools() with the burn of the running settings (no extra bitrate).
mergeTools settingsMergeTools(const Settings& s);

// The time of ffmpeg's last progress line ("time=00:01:02.50"), seconds; 0 without one.
double lastProgressTime(const std::string& log);

// ffmpeg's input banner reduced to what a stream-copy join must agree on.
mediaStreams streamsFromBanner(const std::string& banner);

// Working-file names of one merge: the shared prefix, then a suffix of this process and this
// merge, so merges in one folder never touch each other's files.
std::string mergeWorkSuffix();

}  // namespace zl
