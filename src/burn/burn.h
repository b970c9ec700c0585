#pragma once
// The burn driver: a JSONL danmu file (with avatars) rendered into a video, or into a
// transparent avatar layer, in one ffmpeg run or in chunks that are joined afterwards.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "burn/chunks.h"
#include "burn/render.h"
#include "core/context.h"
#include "core/error.h"
#include "core/task.h"

namespace zl {
class Settings;
}

namespace zl {

// What a burn takes from the settings.
struct burnEnv {
    std::function<std::string()> ffmpeg;  // the ffmpeg path, or empty
    std::string mergeSaveDir;             // where video mode writes when no output is named
    int64_t bitrate = 0;                  // mergeBitrate + burnBitrate, Kbps
    // For tests: the ffmpeg runner of the renders and joins, the encoders, the retry pause.
    ffmpegRunner run;
    std::function<std::vector<videoEncoder>(int64_t, const std::string&)> encoders;
    Sleeper sleep = realSleep;
    size_t parallel = 0;       // chunks rendered at once at most; 0 = by cores
    int64_t memoryBudget = 0;  // bytes the chunks running at once may take; 0 = half the free
    // Cancelling it stops the burn's ffmpeg runs, removes its temporary files and makes
    // burnDanmu fail with errBurnCancelled.
    Context ctx;
    // Fraction 0..1 of the video rendered, a few times a second at most, from any thread.
    std::function<void(double)> progress;
    // Further files the result must never be written over (the danmu file a user named).
    std::vector<std::string> inputs;
};

// What a cancelled burn returns.
extern const Error errBurnCancelled;

// The environment from the running settings; burnBitrate is -vbitrate (0 in the merges).
// The settings must outlive the burn.
burnEnv settingsBurnEnv(const Settings& s, int64_t burnBitrate);

// The result is rendered into a hidden temporary file beside outFile and renamed onto it only
// when ffmpeg succeeded and the result is as long as the video; on any failure or cancel the
// temporary file is removed and an existing outFile stays as it was.
Status burnDanmu(const std::string& jsonlFile, const std::string& videoFile,
                 const std::string& outFile, double offset, const burnEnv& env);

Status burnSingle(burnContext& c, const std::vector<danmuRecord>& records);
Status burnChunked(burnContext& c, const std::vector<danmuChunk>& chunks);

// The -danmuburn mode; returns the exit status.
int runDanmuburn(const std::string& danmuFile, const std::string& videoFile,
                 const std::string& outFile, double offset, const burnEnv& env);

}  // namespace zl
