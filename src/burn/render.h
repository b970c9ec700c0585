#pragma once
// One ffmpeg run per chunk: the inputs, the filter graph that burns the chunk's subtitles and
// slides each commenter's avatar in front of its text, and the encoder fallback.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "burn/chunks.h"
#include "burn/encoders.h"
#include "burn/ffmpeg_run.h"
#include "burn/sprites.h"
#include "core/context.h"
#include "core/error.h"
#include "danmu/jsonl.h"

namespace zl {

// Progress of a burn whose runs render spans of the video (seconds each), side by side:
// the fraction of the whole handed to sink, at most a few times a second.
class progressMeter {
  public:
    progressMeter(std::vector<double> spans, std::function<void(double)> sink);
    void update(size_t slot, double seconds);
    void finish();

  private:
    std::mutex mu_;
    std::vector<double> spans_, done_;
    double total_ = 0;
    std::function<void(double)> sink_;
    int64_t lastNs_ = 0;
};

// The danmu layout stretched to the video's shape: a video of another shape than the play
// resolution gets more room across or down, so that one factor maps the layout onto its
// pixels. Positions and text then scale alike; every comment still crosses the whole width in
// its 10 s, and the lanes the writer chose (safe on any screen at least as wide) never overlap.
danmuMeta videoCanvas(const danmuMeta& meta, int frameW, int frameH);

// A chunk's text sprites, ready for its render: the atlas file and the rest subtitle file
// (empty when every drawn comment is a sprite), both in the burn's folder.
struct spriteRun {
    spritePlan plan;
    std::vector<std::optional<textSprite>> sprites;  // per row of the plan
    std::string atlasBase, restAssBase;
    // The sprite of chunk record k, or none.
    const textSprite* of(size_t k) const;
};

// What a chunk's run of w x h pictures holds besides its overlays: the decoder (on two threads)
// and the encoder on `threads` threads (0: the encoder's own choice).
int64_t encoderMemory(int64_t w, int64_t h, int threads);
// What a plain encode of such a video holds, its decoder on a thread per core.
int64_t plainEncodeMemory(int64_t w, int64_t h, int threads);

// A chunk's sprites made before its run (a chunk ahead of the encoders is prepared meanwhile),
// and the working files they took, removed with it.
struct preparedChunk {
    std::optional<spriteRun> sp;
    std::vector<std::string> files;
    preparedChunk() = default;
    preparedChunk(preparedChunk&& o) noexcept
        : sp(std::move(o.sp)), files(std::exchange(o.files, {})) {}
    preparedChunk& operator=(preparedChunk&& o) noexcept;
    ~preparedChunk();
};

// The settings of one burn. Owned by burnDanmu; belongs to one burn at a time.
struct burnContext {
    std::string ffmpegFile;
    std::string videoFile;  // empty: overlay mode
    std::string outFile;
    std::string shownOut;  // the name the user asked for, when outFile is a temporary one
    double offset = 0;
    danmuMeta meta;
    std::map<int64_t, std::string> avatars;       // uid -> round avatar PNG
    int64_t bitrate = 0;                          // Kbps; 0 = quality-based
    std::string dir;                              // the JSONL file's folder; ffmpeg runs here
    std::string encoder;                          // the encoder that last worked
    std::string tempPrefix = "zelvolive_chunk_";  // this burn's own temporary names
    int frameW = 0, frameH = 0;                   // the video's size; 0: the play resolution
    frameGrid grid;  // the frames chunks are cut on (the canvas's in overlay mode)
    Context ctx;     // cancels the runs
    std::shared_ptr<progressMeter> meter;  // may be empty
    ffmpegRunner run;                      // empty: runFFmpeg
    size_t parallel = 0;       // chunks rendered at once by burnChunked at most; 0 = by cores
    int64_t memoryBudget = 0;  // bytes for the chunks running at once; 0 = half the free memory
    // empty: buildEncoders
    std::function<std::vector<videoEncoder>(int64_t, const std::string&)> encoders;
    bool sprites = true;     // draw text as sprites where it can
    int encoderThreads = 0;  // 0: the encoder's own choice
    bool bands = true;       // overlay many sprites on bands of the frame (same picture)

    bool overlayMode() const { return videoFile.empty(); }
    double chunkDuration(const danmuChunk& chunk) const;
    // What a chunk's run holds at its peak, in bytes, with its encoder on `threads` threads
    // (0: the encoder's own choice).
    int64_t memoryEstimate(const danmuChunk& chunk, int threads) const;
    // Where a cut chunk's input is read from (half a frame before its first frame, so that
    // rounding never moves a frame into the neighbouring chunk; 0: from the start), and how
    // much of it is read; the picture is then moved back so that it starts at the chunk start.
    double cutSeek(const danmuChunk& chunk) const;
    double cutLength(const danmuChunk& chunk) const;
    // ffmpeg's arguments before the encoder options and the output. A cut chunk is picture
    // only: the join takes the sound from the video once.
    std::vector<std::string> chunkArgs(const danmuChunk& chunk, const std::string& assBase,
                                       bool cut, const spriteRun* sp = nullptr) const;
    std::string filterGraph(const danmuChunk& chunk, const std::string& assBase,
                            const spriteRun* sp = nullptr, bool cut = false) const;
    // Draws the sheet and packs the atlas; its files are added to `files`.
    Result<spriteRun> prepareSprites(const danmuChunk& chunk, const std::string& assBase,
                                     std::vector<std::string>& files);
    // The sprites when they are on, or none (the renderer then draws all the text).
    preparedChunk prepareChunk(const danmuChunk& chunk, const std::string& assBase);
    // slot: this run's span in the meter; ready: the chunk prepared beforehand, or none.
    Status renderChunk(const danmuChunk& chunk, const std::string& assBase, const std::string& out,
                       bool cut, size_t slot = 0, preparedChunk* ready = nullptr);
};

}  // namespace zl
