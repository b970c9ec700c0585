/*
 * Builds one danmu file out of several captures by shifting each later capture's times onto the
 * first one's timeline. Records stream from a reader through a memory buffer to the output, so no
 * capture is held whole. A failure in the first capture or in the output fails the join, while one
 * in a later capture only gives a warning.
 */
#include "merge/danmu_join.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/fsutil.h"
#include "core/log.h"
#include "danmu/jsonl.h"

namespace zl {
namespace {

constexpr size_t kFlushBytes = size_t(1) << 20;

class Sink {
  public:
    explicit Sink(const std::string& path)
        : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
        if (fd_ < 0) err_ = Error("open " + path + ": " + errnoText(errno));
    }
    ~Sink() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::string buf;
    void flushIfLarge() {
        if (buf.size() >= kFlushBytes) flush();
    }
    Status finish() {
        flush();
        if (!err_ && ::close(fd_) != 0) err_ = Error("close " + path_ + ": " + errnoText(errno));
        fd_ = -1;
        return err_;
    }

  private:
    // Continues after short writes and EINTR. Once an error is set nothing more is written, but
    // the buffer is still emptied so it cannot grow; finish() reports that error.
    void flush() {
        for (size_t off = 0; !err_ && off < buf.size();) {
            ssize_t n = ::write(fd_, buf.data() + off, buf.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) err_ = Error("write " + path_ + ": " + errnoText(n < 0 ? errno : ENOSPC));
            if (n > 0) off += size_t(n);
        }
        buf.clear();
    }
    std::string path_;
    int fd_;
    Status err_;
};

// Copies the records of one file, shifted by shift seconds; the reader's error, if any.
Status copyRecords(JsonlReader& in, double shift, Sink& out) {
    danmuRecord r;
    while (in.next(r)) {
        r.t += shift;
        if (appendDanmuRecord(out.buf, r)) out.buf += '\n';
        out.flushIfLarge();
    }
    return in.error();
}

}  // namespace

Status joinDanmuParts(const danmuPart& firstPart, const std::vector<danmuPart>& later,
                      const std::string& out, std::vector<std::string>* whole) {
    JsonlReader first;
    if (auto err = first.open(firstPart.jsonl)) return err;
    // Created only after the first header was read, so an unreadable first capture does not
    // truncate out.
    Sink sink(out);
    // The merge counts the first capture's times from its given start: so do the later ones.
    const danmuMeta meta = first.meta();
    const int64_t base = firstPart.startNs != 0 ? firstPart.startNs : meta.startTime;
    sink.buf = encodeDanmuMeta(meta) + "\n";
    if (auto err = copyRecords(first, 0, sink)) return err;
    for (const danmuPart& p : later) {
        JsonlReader in;
        Status err = in.open(p.jsonl);
        if (!err) {
            // The file's own start is what its times count from; the journal's is the fallback.
            int64_t start = in.meta().startTime != 0 ? in.meta().startTime : p.startNs;
            // With base at 1000 s and start at 1060 s the shift is 60, so a comment at 5 s lands
            // at 65 s. Subtracting as integers first keeps the nanoseconds that a double would
            // lose on a full Unix time.
            err = copyRecords(in, double(start - base) / 1e9, sink);
        }
        if (err)
            lPrintWarnf("读取弹幕文件 %s 失败（%v），成片里没有这部分弹幕", p.jsonl,
                        err->message());
        else if (whole)
            whole->push_back(p.jsonl);
    }
    return sink.finish();
}

}  // namespace zl
