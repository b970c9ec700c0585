#pragma once
// The danmu files of one capture, written side by side while the live runs: the .ass file
// (comments scroll right to left in 100 lanes), the .nick.ass file (nickname, uid and comment,
// with room for the avatar on the left, lanes of its own) and the .jsonl file (one record per
// comment placed in the .nick.ass file). Used by one capture task; comments held back by a full
// disk are also tried by a timer thread of the writer's own, so its members lock.
//
// Lines are written whole, straight to the files after every batch, so a capture cut off at any
// point keeps every line written so far. Comments a full disk holds back are tried again every
// second (and with every batch) until written, so a kill loses at most the last second once
// space is back. Comment text is outside input: in both ASS files line
// breaks are written as blanks and braces are escaped, so a comment can neither break its line
// nor put override tags on the picture; the .jsonl file keeps the text exactly.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "core/context.h"
#include "zelvodanmu/danmu.h"
#include "zelvodanmu/sub_config.h"
#include "zelvodanmu/zelvodanmu.h"

namespace zl {

// The last comment placed in a lane, as offsets in nanoseconds from the capture start.
struct laneState {
    int64_t appear = 0;
    int64_t emerge = 0;     // its tail has fully entered at the right edge
    int64_t disappear = 0;  // it has left the picture
};

inline constexpr int kLanes = 100;
inline constexpr int64_t kOnScreenNs = 10'000'000'000;
using laneTable = std::array<laneState, kLanes>;

// An offset as ASS time "H:MM:SS.cc"; negative offsets print 0:00:00.00, hours keep counting
// past 24.
std::string assTime(int64_t offsetNs);
// The first lane where a comment of width w pixels, starting at rel, neither overlaps the
// previous one at the right edge nor catches it up before it has left; the lane is taken.
std::optional<int> placeLane(laneTable& lanes, int64_t rel, int64_t w, int64_t playResX);
// The .nick.ass and .jsonl paths beside an .ass path.
std::pair<std::string, std::string> nickJsonlFile(const std::string& assFile);

class danmuWriter {
  public:
    // Creates the three files (never replacing existing ones) and writes their headers.
    // Raises a Panic when a file cannot be created; files made before that stay.
    danmuWriter(const std::string& liveID, const std::string& streamName,
                const zelvodanmu::SubConfig& cfg, const std::string& assFile);
    ~danmuWriter();
    danmuWriter(const danmuWriter&) = delete;
    danmuWriter& operator=(const danmuWriter&) = delete;

    // Places and writes one comment.
    void write(const zelvodanmu::Comment& c);
    // Takes batches from the source until it has no more, writing every comment; other kinds
    // leave no trace. ctx is the session's token: once it is cancelled the session ends, and
    // what it had already received is still written.
    void consume(const Context& ctx, zelvodanmu::DanmuSource& live);
    // Comments waiting in memory for space (a full disk).
    bool backlogged() const;
    // Tries the backlog every poll until it is written or ctx is cancelled; true when written.
    // A capture whose live has ended waits here, files open, so nothing is lost to the end.
    bool waitForRoom(const Context& ctx, std::chrono::milliseconds poll);
    // Closes the files; later writes do nothing. Comments still waiting for space are counted
    // as lost in a warning.
    void close();

    // Comments that cannot be written (a full disk) wait in memory, up to this many bytes over
    // the three files, and are written once space returns; beyond it new comments are dropped
    // whole (from all three files alike) and counted in a warning.
    static constexpr size_t kBacklogMax = size_t(64) << 20;
    void setBacklogMax(size_t bytes);

    // How often the held-back comments are tried while no new ones come.
    static constexpr std::chrono::milliseconds kRetryEvery{1000};
    // The wait between two tries of the timer; false when stop is asked (the writer closes).
    // Tests drive it by hand; set before the first comment.
    using RetryTick = std::function<bool(std::stop_token)>;
    void setRetryTick(RetryTick t);

    const zelvodanmu::SubConfig& cfg() const { return cfg_; }

  private:
    struct Out {
        int fd = -1;
        int64_t good = 0;  // end of the last whole line on disk
        std::string pending;
    };
    void place(const zelvodanmu::Comment& c);
    void flush();  // mu_ held
    void retryLoop(std::stop_token st);
    // 0, or the errno of the write that failed; what was not written stays pending.
    static int flushOne(Out& o);
    size_t backlog() const;
    size_t backlogLines() const;
    void reportDropped();

    zelvodanmu::SubConfig cfg_;
    Out ass_, nick_, jsonl_;
    laneTable lastO_{}, lastN_{};
    std::string head_;
    std::string assFile_;
    size_t backlogMax_ = kBacklogMax;
    bool backlogged_ = false;  // a write failed and the backlog is not written yet
    int64_t dropped_ = 0;      // comments dropped and not yet reported
    bool closing_ = false;     // close() has begun: no timer starts any more

    mutable std::mutex mu_;  // everything above
    std::condition_variable_any backlogCv_;
    RetryTick tick_;
    std::jthread retry_;  // started at the first backlog, ended by close()
};

// Makes a writer for a capture (the name the capture uses).
std::unique_ptr<danmuWriter> newDanmuWriter(const std::string& liveID,
                                            const std::string& streamName,
                                            const zelvodanmu::SubConfig& cfg,
                                            const std::string& assFile);

}  // namespace zl
