/*
 * Hands out the lines of a file as views into one growing buffer. next() searches the unread bytes
 * for a line end and, when there is none, has fill() drop the consumed bytes and append another
 * chunk. A view therefore dies with the following call. Once an error is stored, each later next()
 * returns false.
 */
#include "danmu/line_reader.h"

#include <cerrno>
#include <cstring>

#include "core/fsutil.h"

namespace zl {

namespace {
constexpr size_t kChunk = 64 * 1024;
}

LineReader::~LineReader() {
    if (f_) std::fclose(f_);
}

Status LineReader::open(const std::string& path) {
    f_ = std::fopen(path.c_str(), "rbe");
    if (!f_) return Error("open " + path + ": " + errnoText(errno));
    return std::nullopt;
}

// Moves the unread bytes to the front and appends one chunk; false at the end or on an error.
bool LineReader::fill() {
    if (eof_ || !f_) return false;
    if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    size_t old = buf_.size();
    // Grown by a full chunk for fread to write into, then cut back to what arrived.
    buf_.resize(old + kChunk);
    size_t n = std::fread(buf_.data() + old, 1, kChunk, f_);
    buf_.resize(old + n);
    if (n == 0) {
        eof_ = true;
        if (std::ferror(f_)) err_ = Error(std::string("read: ") + errnoText(errno));
        return false;
    }
    return true;
}

bool LineReader::next(std::string_view& line) {
    if (err_) return false;
    size_t scanned = pos_;  // bytes before this offset hold no line end
    for (;;) {
        const void* nl = std::memchr(buf_.data() + scanned, '\n', buf_.size() - scanned);
        if (nl) {
            size_t end = size_t(static_cast<const char*>(nl) - buf_.data());
            // The length counts a "\r" too; exactly 1048576 bytes still pass.
            if (end - pos_ > kMaxDanmuLine) break;
            size_t len = end - pos_;
            if (len > 0 && buf_[pos_ + len - 1] == '\r') --len;
            line = std::string_view(buf_.data() + pos_, len);
            pos_ = end + 1;
            return true;
        }
        if (buf_.size() - pos_ > kMaxDanmuLine) break;
        // With pos_ 65000 and 65536 bytes held, 536 are unread and move to the front, so the
        // search resumes at 536.
        scanned = buf_.size() - pos_;  // offsets after fill() moves the unread bytes forward
        if (!fill()) {
            // After a read error the partial tail is not delivered.
            if (err_ || buf_.size() == pos_) return false;
            size_t len = buf_.size() - pos_;
            if (buf_[pos_ + len - 1] == '\r') --len;
            line = std::string_view(buf_.data() + pos_, len);
            pos_ = buf_.size();
            return true;
        }
    }
    err_ = Error("文件里有一行超过 1 MiB，无法读取");
    return false;
}

}  // namespace zl
