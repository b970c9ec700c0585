#pragma once
// Reads a file line by line with a bounded line length, the way every danmu file reader here
// needs it: "\n" ends a line, one "\r" before it is dropped, a last line without "\n" counts.
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zl {

inline constexpr size_t kMaxDanmuLine = 1 << 20;

class LineReader {
  public:
    LineReader() = default;
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // "open <path>: <reason>" on failure.
    Status open(const std::string& path);
    // The next line (valid until the next call), or false at the end of the file or on an error;
    // error() tells which.
    bool next(std::string_view& line);
    const Status& error() const { return err_; }

  private:
    bool fill();

    std::FILE* f_ = nullptr;
    std::string buf_;
    size_t pos_ = 0;  // start of the unread bytes in buf_
    bool eof_ = false;
    Status err_;
};

}  // namespace zl
