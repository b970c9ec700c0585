#pragma once
// Reads a file line by line with a bounded line length, the way every danmu file reader here
// needs it: "\n" ends a line, one "\r" before it is dropped, a last line without "\n" counts.
#include <cstddef>
#include <cstdio>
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
    bool next(std::string_view& line);
    const Status& error() const { return err_; }

  private:
    bool fill();

    std::FILE* f_ = nullptr;
    std::unique_ptr<char[]> buf_;  // not zero-filled: only [0, len_) is ever read
    size_t cap_ = 0, len_ = 0;
    size_t pos_ = 0;  // start of the unread bytes
    bool eof_ = false;
    Status err_;
};

}  // namespace zl
