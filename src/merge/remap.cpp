/*
 * Rewrites danmu times, counted from the start of capture, into times on a video made by joining
 * segments end to end. The segment lists become a timeline once, then the source is read in a
 * single pass: each record is decoded, mapped, encoded again and handed to a small write buffer.
 * Read, write and close failures all come back as errors, so a result with counts means the whole
 * copy was written.
 */
#include "merge/remap.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/fsutil.h"
#include "core/gotext.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "danmu/file_lines.h"
#include "danmu/jsonl.h"

namespace zl {

segmentTimeline::segmentTimeline(const std::vector<int64_t>& starts,
                                 const std::vector<double>& durations, int64_t danmuStartNs) {
    double joined = 0;
    // The shorter list sets the number of segments; extra entries in the other are ignored.
    for (size_t i = 0; i < starts.size() && i < durations.size(); ++i) {
        // Subtracting as integers first keeps precision: Unix nanoseconds are too large for a
        // double to hold exactly. The result is negative for a segment launched before the
        // capture.
        s_.push_back(double(starts[i] - danmuStartNs) / 1e9);
        j_.push_back(joined);
        d_.push_back(durations[i]);
        joined += durations[i];
    }
}

remappedTime segmentTimeline::map(double t) const {
    for (size_t i = 0; i < s_.size(); ++i)
        if (s_[i] <= t && t < s_[i] + d_[i]) return {remappedTime::kept, t - s_[i] + j_[i]};
    // Before the first segment nothing was recorded to show them on.
    for (size_t i = 1; i < s_.size(); ++i)
        if (t < s_[i]) {
            // In the same example t = 95 moves to 60, while t = 80 is more than 10 s early and is
            // dropped.
            if (t >= s_[i] - kGapCarrySeconds) return {remappedTime::moved, j_[i]};
            break;
        }
    return {remappedTime::dropped, 0};
}

namespace {

// Buffered writes to a file descriptor; the first failure sticks.
class bufferedOut {
  public:
    explicit bufferedOut(int fd) : fd_(fd) { buf_.reserve(kSize); }
    void write(std::string_view s) {
        if (err_) return;
        // What is already buffered must go out before a large piece is written directly, or the
        // output would be out of order.
        if (buf_.size() + s.size() > kSize) flush();
        if (s.size() >= kSize) {
            err_ = writeAllFd(fd_, s);
            return;
        }
        buf_.append(s);
    }
    int flush() {
        if (!err_ && !buf_.empty()) err_ = writeAllFd(fd_, buf_);
        buf_.clear();
        return err_;
    }

  private:
    static constexpr size_t kSize = 4096;
    int fd_;
    int err_ = 0;
    std::string buf_;
};

}  // namespace

Result<remapCounts> remapJsonlTimes(const std::string& src, const std::string& dst,
                                    const std::vector<int64_t>& starts,
                                    const std::vector<double>& durations, int64_t danmuStartNs) {
    segmentTimeline timeline(starts, durations, danmuStartNs);
    FileLineReader in;
    if (auto err = in.open(src)) return *err;
    UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out) return Error(goSprintf("open %s: %s", dst, errnoText(errno)));
    bufferedOut w(out.get());

    remapCounts counts;
    std::string_view line;
    std::string encoded;
    bool header = true;
    while (in.next(line)) {
        if (header) {
            header = false;
            w.write(line);
            w.write("\n");
            continue;
        }
        auto rec = decodeDanmuRecord(line);
        if (!rec || rec->content.empty()) continue;
        auto m = timeline.map(rec->t);
        if (m.kind == remappedTime::dropped) {
            ++counts.dropped;
            continue;
        }
        if (m.kind == remappedTime::moved) ++counts.moved;
        rec->t = m.t;
        encoded.clear();
        if (!appendDanmuRecord(encoded, *rec)) continue;
        encoded += '\n';
        w.write(encoded);
    }
    if (in.error()) return *in.error();
    if (int e = w.flush()) return Error(goSprintf("write %s: %s", dst, errnoText(e)));
    // Closed by hand because close can still report a failed write; release keeps the destructor
    // from closing the descriptor again.
    if (::close(out.release()) != 0) return Error(goSprintf("close %s: %s", dst, errnoText(errno)));
    if (counts.moved > 0 || counts.dropped > 0)
        lPrintf(
            "弹幕时间轴已对齐拼接后的视频：%d 条落在断流空档里（挪到下一段开头），%d "
            "条超出视频（丢弃）",
            counts.moved, counts.dropped);
    return counts;
}

}  // namespace zl
