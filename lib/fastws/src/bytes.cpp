/*
 * Recycles frames and write buffers through two bounded pools, and reads a transport through a
 * fixed buffer. Taking from an empty pool allocates, and returning to a full one frees. The reader
 * serves the HTTP header block first and frames afterwards from the same buffer, so bytes that
 * arrive early are kept.
 */
#include "bytes.h"

#include <algorithm>
#include <cstring>

namespace fastws::detail {

namespace {

constexpr std::size_t kKeepFrames = 256;
constexpr std::size_t kKeepFramePayload = 64 * 1024;
constexpr std::size_t kKeepBuffers = 16;
constexpr std::size_t kKeepBufferSize = 512 * 1024;

// Leaked on purpose: tasks may still use the pools while static objects are destroyed.
Pool<Frame>& framePool() {
    static auto* p = new Pool<Frame>(kKeepFrames);
    return *p;
}

Pool<std::vector<std::uint8_t>>& bufferPool() {
    static auto* p = new Pool<std::vector<std::uint8_t>>(kKeepBuffers);
    return *p;
}

}  // namespace

FramePtr getFrame() {
    auto fr = framePool().get();
    // A pooled frame comes back with its old header and payload, since putFrame does not clear
    // them.
    fr->reset();
    fr->max = DefaultPayloadSize;
    return fr;
}

void putFrame(FramePtr fr) {
    if (!fr) return;
    if (fr->b.capacity() > kKeepFramePayload) {
        // Swapping with an empty vector releases the memory; clear() would keep the capacity.
        std::vector<std::uint8_t>().swap(fr->b);
        fr->b.reserve(128);
    }
    framePool().put(std::move(fr));
}

std::unique_ptr<std::vector<std::uint8_t>> getBuffer() {
    return bufferPool().get();
}

void putBuffer(std::unique_ptr<std::vector<std::uint8_t>> buf) {
    if (!buf || buf->capacity() > kKeepBufferSize) return;
    bufferPool().put(std::move(buf));
}

Error BufferedReader::fill() {
    // Both callers come here only once the buffer is drained. Without the rewind, w_ would reach
    // 4096 and leave readSome no room.
    if (r_ == w_) r_ = w_ = 0;
    auto n = t_.readSome(buf_.data() + w_, buf_.size() - w_, deadline_);
    if (!n) return n.error();
    w_ += *n;
    return {};
}

Error BufferedReader::readFull(std::uint8_t* p, std::size_t n, std::size_t& got) {
    got = 0;
    while (got < n) {
        if (r_ < w_) {
            const std::size_t k = std::min(n - got, w_ - r_);
            std::memcpy(p + got, buf_.data() + r_, k);
            r_ += k;
            got += k;
            continue;
        }
        // With 100 bytes buffered and n = 10000, those 100 are copied first and the other 9900 are
        // read straight into p.
        if (n - got >= buf_.size()) {
            // Large reads skip the buffer.
            auto k = t_.readSome(p + got, n - got, deadline_);
            if (!k) return k.error();
            got += *k;
            continue;
        }
        if (Error e = fill()) return e;
    }
    return {};
}

Result<std::string> BufferedReader::readHeaderBlock(std::size_t limit) {
    std::string out;
    for (;;) {
        while (r_ < w_) {
            out.push_back(static_cast<char>(buf_[r_++]));
            if (out.size() >= 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0) return out;
            // Tested after the terminator, so a block of exactly limit bytes still passes.
            if (out.size() >= limit)
                return Error(ErrorKind::Handshake, "cannot upgrade connection");
        }
        if (Error e = fill()) return e;
    }
}

}  // namespace fastws::detail
