// Reuse pools for frames and write buffers, and the buffered reader over a transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fastws/frame.h"
#include "transport.h"

namespace fastws::detail {

// A bounded free list. Objects beyond the bound are simply freed.
template <typename T>
class Pool {
  public:
    explicit Pool(std::size_t keep) : keep_(keep) {}

    std::unique_ptr<T> get() {
        {
            std::lock_guard lk(mu_);
            if (!free_.empty()) {
                auto p = std::move(free_.back());
                free_.pop_back();
                return p;
            }
        }
        return std::make_unique<T>();
    }

    void put(std::unique_ptr<T> p) {
        if (!p) return;
        std::lock_guard lk(mu_);
        if (free_.size() < keep_) free_.push_back(std::move(p));
    }

  private:
    std::mutex mu_;
    std::vector<std::unique_ptr<T>> free_;
    std::size_t keep_;
};

using FramePtr = std::unique_ptr<Frame>;

// Frames for the read task and the readers; a frame whose payload grew large gives the
// memory back before it is kept.
FramePtr getFrame();
void putFrame(FramePtr fr);

// Scratch buffers that the writer masks payloads into.
std::unique_ptr<std::vector<std::uint8_t>> getBuffer();
void putBuffer(std::unique_ptr<std::vector<std::uint8_t>> buf);

// Buffered reading over a transport. The deadline is set by the one thread that reads.
class BufferedReader final : public ByteSource {
  public:
    static constexpr std::size_t kSize = 4096;

    explicit BufferedReader(Transport& t) : t_(t), buf_(kSize) {}

    void setDeadline(Deadline d) { deadline_ = d; }
    Error readFull(std::uint8_t* p, std::size_t n, std::size_t& got) override;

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
