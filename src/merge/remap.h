#pragma once
// Moving danmu times from the danmu timeline onto a video joined from several segments.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace zl {

// Comments sent this long before a segment starts are still news when it does.
inline constexpr double kGapCarrySeconds = 10;

// Where one comment lands on the joined video.
struct remappedTime {
    enum Kind { kept, moved, dropped } kind = kept;
    double t = 0;  // the new time (unset when dropped)
};

// The segments of a join: starts are launch times (Unix ns), durations in seconds.
class segmentTimeline {
  public:
    segmentTimeline(const std::vector<int64_t>& starts, const std::vector<double>& durations,
                    int64_t danmuStartNs);
    // A comment inside a segment keeps its place in it; one sent in the last seconds of a gap
    // (kGapCarrySeconds) moves to the start of the next segment; one sent earlier in a gap,
    // before the first segment or after the last is dropped.
    remappedTime map(double t) const;

  private:
    std::vector<double> s_, j_, d_;
};

struct remapCounts {
    int64_t moved = 0, dropped = 0;
};

// Writes a copy of the JSONL file src to dst with every comment's time remapped; the header is
// copied unchanged, unreadable lines and empty comments are left out. Logs the moved and
// dropped counts when there are any.
Result<remapCounts> remapJsonlTimes(const std::string& src, const std::string& dst,
                                    const std::vector<int64_t>& starts,
                                    const std::vector<double>& durations, int64_t danmuStartNs);

}  // namespace zl
