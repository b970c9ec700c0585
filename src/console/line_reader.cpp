/*
 * Cuts the bytes of a descriptor into lines. next() searches the unread part of the buffer for a
 * line end and calls fill() only when that gives no result, then searches again, so buffered lines
 * go out before the end of input is reported. The buffer, the read position and the skipping flag
 * carry over between calls. A read error is handed out once and cleared, so the following call
 * tries the descriptor again.
 */
#include "console/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "core/fsutil.h"
#include "core/gotext.h"

namespace zl {

LineReader::LineReader(int fd, size_t maxLine) : fd_(fd), max_(maxLine < 2 ? 2 : maxLine) {}

bool LineReader::fill() {
    if (pos_ > 0 && pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    } else if (pos_ >= 4096 && pos_ * 2 >= buf_.size()) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) {
            buf_.append(chunk, size_t(n));
            return true;
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // an inherited non-blocking descriptor: wait for input instead of failing
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        if (errno == EBADF) {
            // no standard input at all: nothing will ever come
            eof_ = true;
            return false;
        }
        err_ = "读取命令行输入失败：" + errnoText(errno);
        return false;
    }
}

LineReader::Result LineReader::next(std::string& out) {
    for (;;) {
        size_t nl = buf_.find('\n', pos_);
        if (skipping_) {
            if (nl != std::string::npos) {
                pos_ = nl + 1;
                skipping_ = false;
                continue;
            }
            pos_ = buf_.size();
        } else if (nl != std::string::npos) {
            // The line end counts: with max_ 8, seven bytes and '\n' pass, eight bytes and '\n'
            // make 9 and are refused.
            if (nl + 1 - pos_ > max_) {
                // the line end came in the same read as the overflow: report, then skip it
                pos_ = nl + 1;
                out = goSprintf("输入的一行超过 %d 字节，已丢弃这一行", max_);
                return Result::tooLong;
            }
            size_t end = nl;
            if (end > pos_ && buf_[end - 1] == '\r') --end;
            out.assign(buf_, pos_, end - pos_);
            pos_ = nl + 1;
            // Here max_ bytes are waiting without a line end, so even an immediate '\n' would
            // exceed the cap.
            return Result::line;
        } else if (buf_.size() - pos_ >= max_) {
            pos_ = buf_.size();
            skipping_ = true;
            out = goSprintf("输入的一行超过 %d 字节，已丢弃这一行", max_);
            return Result::tooLong;
        }
        if (eof_ || !err_.empty() || !fill()) {
            if (!err_.empty()) {
                out = std::move(err_);
                err_.clear();
                return Result::error;
            }
            // The tail of an over-long line must not come out as a last line when the input ends
            // inside it.
            if (!skipping_ && pos_ < buf_.size()) {
                // a last line without its line end
                out.assign(buf_, pos_, buf_.size() - pos_);
                if (!out.empty() && out.back() == '\r') out.pop_back();
                pos_ = buf_.size();
                return Result::line;
            }
            skipping_ = false;
            return Result::eof;
        }
    }
}

}  // namespace zl
