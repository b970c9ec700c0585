#pragma once
// Reads lines from a file descriptor with a fixed cap on the line length. An over-long line is
// reported once and its remainder skipped, so neither its tail nor the lines after it are lost
// or misread. Bytes already read stay buffered across calls. Not thread-safe: one reader task.
#include <cstddef>
#include <string>

namespace zl {

class LineReader {
  public:
    // A line and its line end must fit in this many bytes.
    static constexpr size_t kMaxLine = 64 * 1024;

    explicit LineReader(int fd, size_t maxLine = kMaxLine);

    enum class Result { line, eof, tooLong, error };
    // line: `out` holds the line without its line end (a final line may lack one);
    // error: `out` holds the error text; eof: nothing more will come.
    Result next(std::string& out);

  private:
    // Reads more bytes into buf_; false at end of input or on error (err_ set).
    bool fill();

    int fd_;
    size_t max_;
    std::string buf_;
    size_t pos_ = 0;         // start of the unread bytes in buf_
    bool skipping_ = false;  // inside an over-long line: drop bytes up to its line end
    bool eof_ = false;
    std::string err_;
};

}  // namespace zl
