/*
 * Slides a growing buffer over a regular file and hands out lines as views into it. nextSlow()
 * takes over when the inline next() finds no acceptable line in the buffered bytes, calling fill()
 * until a line end, the end of the file, the length limit or an error turns up. The first error
 * sticks and ends all later reading.
 */
#include "danmu/file_lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/fsutil.h"

namespace zl {

namespace {
constexpr size_t kChunk = 64 * 1024;
}

FileLineReader::~FileLineReader() {
    if (f_) std::fclose(f_);
}

Status FileLineReader::open(const std::string& path) {
    std::string err;
    int fd = openRegularFile(path, err);
    if (fd < 0) return Error(err);
    f_ = ::fdopen(fd, "rb");
    if (!f_) {
        // Saved first, since close() may change errno. A failed fdopen leaves the descriptor to be
        // closed here.
        int e = errno;
        ::close(fd);
        return Error("open " + path + ": " + errnoText(e));
    }
    return std::nullopt;
}

// Moves the unread bytes to the front and appends one chunk; false at the end or on an error.
bool FileLineReader::fill() {
    if (eof_ || !f_) return false;
    if (pos_ > 0) {
        std::memmove(buf_.get(), buf_.get() + pos_, len_ - pos_);
        len_ -= pos_;
        pos_ = 0;
    }
    if (cap_ - len_ < kChunk) {
        // Doubling keeps the copying cheap for long lines. With 10 unread bytes in a 64 KiB
        // buffer, a whole chunk no longer fits, so it grows to 128 KiB.
        size_t cap = std::max(cap_ * 2, len_ + kChunk);
        std::unique_ptr<char[]> grown(new char[cap]);
        if (len_ > 0) std::memcpy(grown.get(), buf_.get(), len_);
        buf_ = std::move(grown);
        cap_ = cap;
    }
    size_t n = std::fread(buf_.get() + len_, 1, kChunk, f_);
    len_ += n;
    if (n == 0) {
        eof_ = true;
        if (std::ferror(f_)) err_ = Error(std::string("read: ") + errnoText(errno));
        return false;
    }
    return true;
}

bool FileLineReader::nextSlow(std::string_view& line) {
    if (err_) return false;
    size_t scanned = pos_;  // bytes before this offset hold no line end
    for (;;) {
        const void* nl =
            len_ > scanned ? std::memchr(buf_.get() + scanned, '\n', len_ - scanned) : nullptr;
        if (nl) {
            size_t end = size_t(static_cast<const char*>(nl) - buf_.get());
            // A line of exactly 1 MiB still passes; a "\r" before the line end counts towards the
            // limit.
            if (end - pos_ > kMaxDanmuLine) break;
            size_t len = end - pos_;
            if (len > 0 && buf_[pos_ + len - 1] == '\r') --len;
            line = std::string_view(buf_.get() + pos_, len);
            pos_ = end + 1;
            return true;
        }
        // Stops a file without line ends from being buffered whole.
        if (len_ - pos_ > kMaxDanmuLine) break;
        scanned = len_ - pos_;  // offsets after fill() moves the unread bytes forward
        if (!fill()) {
            if (err_ || len_ == pos_) return false;
            // The last line has no "\n". It has at least one byte here, so the index below is
            // valid.
            size_t len = len_ - pos_;
            if (buf_[pos_ + len - 1] == '\r') --len;
            line = std::string_view(buf_.get() + pos_, len);
            pos_ = len_;
            return true;
        }
    }
    err_ = Error("文件里有一行超过 1 MiB，无法读取");
    return false;
}

}  // namespace zl
