#pragma once
// Cutting a burn into chunks of at most 80 comments, the subtitle file of one chunk, and the
// stream-copy join of the rendered parts.
#include <limits>
#include <string>
#include <vector>

#include "burn/ffmpeg_run.h"
#include "core/error.h"
#include "danmu/ass_lines.h"  // avatarSize, avatarGap
#include "danmu/jsonl.h"

namespace zl {

inline constexpr size_t kChunkRecords = 80;  // comments one ffmpeg run draws at most
// A chunk's own comments at most, however many come before its end (each one drawn costs its
// run about a picture's memory); a chunk is cut shorter only down to kChunkMinSeconds.
inline constexpr size_t kChunkMaxRecords = 240;
inline constexpr double kChunkMinSeconds = 1;
inline constexpr double kDanmuSeconds = 10;  // time a comment stays on screen
inline constexpr double kOpenEnd = std::numeric_limits<double>::infinity();

// Seconds as the danmu files' ASS time (assTime).
std::string chunkAssTime(double sec);

struct danmuChunk {
    double start = 0, end = kOpenEnd;  // on the video's time line
    // The first `carried` records belong to earlier chunks and are still on screen at start:
    // a comment is drawn in every chunk its 10 s overlap.
    std::vector<danmuRecord> records;
    size_t carried = 0;
    size_t ownRecords() const { return records.size() - carried; }
};

// Records in ascending time (the split relies on it). The last chunk always runs to the
// video's end.
std::vector<danmuChunk> splitDanmuChunks(const std::vector<danmuRecord>& records, double offset,
                                         double maxEnd);

// A video's frame grid: frame k shows at first + k / fps on its time line. fps 0: unknown.
struct frameGrid {
    double fps = 0, first = 0;
    bool known() const { return fps > 0; }
    double at(int64_t k) const { return first + double(k) / fps; }
};

// Moves the chunk edges onto frames of the grid, so that every frame falls in exactly one
// chunk and the parts join into the video's own frames: the first chunk starts at the first
// frame, each later edge at the frame nearest to it (every chunk keeps a frame at least).
void alignChunks(std::vector<danmuChunk>& chunks, const frameGrid& grid);

// Three digits after the point; +infinity as "+Inf".
std::string formatSeconds(double sec);

// A comment's display window in a chunk; drawn when t0 < t1.
struct displayWindow {
    double t0, t1;
    bool drawn() const { return t0 < t1; }
};
displayWindow commentWindow(const danmuRecord& r, double offset, const danmuChunk& chunk);

// The subtitle text of a chunk; `title` is the file's own name.
std::string chunkAssText(const std::string& title, const danmuMeta& meta, const danmuChunk& chunk,
                         double offset, int64_t avW, int64_t avGap);
Status writeChunkAss(const std::string& path, const danmuMeta& meta, const danmuChunk& chunk,
                     double offset, int64_t avW, int64_t avGap);

// The concat list text for the part files.
std::string concatListText(const std::vector<std::string>& files);
// Joins `files` (names in dir: the list then holds no path of the user's, whatever characters
// the folder has) into `out` by stream copy; the list file is `listName` in dir, removed after.
// With `soundFrom`, the parts are picture only: the sound is copied once from that file and the
// picture starts `delay` seconds in, where the file's own picture starts.
Status concatChunks(const std::string& ffmpegFile, const std::vector<std::string>& files,
                    const std::string& out, const std::string& dir, const std::string& listName,
                    const ffmpegRunner& run = runFFmpeg, const ffmpegRunCtl& ctl = {},
                    const std::string& soundFrom = "", double delay = 0);

}  // namespace zl
