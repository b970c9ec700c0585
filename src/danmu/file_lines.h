#pragma once
// Reads a file line by line with a bounded line length, the way every danmu file reader here
// needs it: "\n" ends a line, one "\r" before it is dropped, a last line without "\n" counts.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zl {

inline constexpr size_t kMaxDanmuLine = 1 << 20;

class FileLineReader {
  public:
    FileLineReader() = default;
    ~FileLineReader();
    FileLineReader(const FileLineReader&) = delete;
    FileLineReader& operator=(const FileLineReader&) = delete;

    // "open <path>: <reason>" on failure.
    Status open(const std::string& path);
    // The next line (valid until the next call), or false at the end of the file or on an error;
    // error() tells which.
    bool next(std::string_view& line) {
        // A line already whole in the buffer (all but the last of each chunk), found inline.
        if (const void* nl = !err_ && len_ > pos_
                                 ? std::memchr(buf_.get() + pos_, '\n', len_ - pos_)
                                 : nullptr) {
            size_t len = size_t(static_cast<const char*>(nl) - (buf_.get() + pos_));
            if (len <= kMaxDanmuLine) {
                const size_t end = pos_ + len;
                if (len > 0 && buf_[end - 1] == '\r') --len;
                line = std::string_view(buf_.get() + pos_, len);
                pos_ = end + 1;
                return true;
            }
        }
        return nextSlow(line);
    }
    const Status& error() const { return err_; }

  private:
    bool fill();
    bool nextSlow(std::string_view& line);

    std::FILE* f_ = nullptr;
    std::unique_ptr<char[]> buf_;  // not zero-filled: only [0, len_) is ever read
    size_t cap_ = 0, len_ = 0;
    size_t pos_ = 0;  // start of the unread bytes
    bool eof_ = false;
    Status err_;
};

}  // namespace zl
