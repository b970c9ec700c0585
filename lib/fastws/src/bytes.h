// The buffered reader over a transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fastws/frame.h"
#include "transport.h"

namespace fastws::detail {

// Buffered reading over a transport. The deadline is set by the one thread that reads.
class BufferedReader final : public ByteSource {
  public:
    // One TLS record's worth, so a record is handed over in one read.
    static constexpr std::size_t kSize = 16384;

    explicit BufferedReader(Transport& t) : t_(t), buf_(kSize) {}

    void setDeadline(Deadline d) { deadline_ = d; }
    Error readFull(std::uint8_t* p, std::size_t n, std::size_t& got) override;
    // Received bytes not yet read, here or in the transport.
    bool hasBuffered() const { return r_ < w_ || t_.hasBuffered(); }

    // Reads up to and including the blank line ending an HTTP header block, at most limit
    // bytes; bytes after it stay buffered for the frame reader.
    Result<std::string> readHeaderBlock(std::size_t limit);

  private:
    Error fill();

    Transport& t_;
    std::vector<std::uint8_t> buf_;
    std::size_t r_ = 0, w_ = 0;
    Deadline deadline_ = kNoDeadline;
};

}  // namespace fastws::detail
