/*
 * Serves exact-length reads and HTTP header blocks from one fixed buffer refilled from the
 * transport. Both drain the span from r_ to w_ before asking for more, so frame bytes that arrive
 * right behind a header block are decoded next, in order.
 */
#include "bytes.h"

#include <algorithm>
#include <cstring>

namespace fastws::detail {

Error BufferedReader::fill() {
    // Both callers get here only with the buffer drained, so the rewind gives readSome the whole
    // buffer and never a zero length.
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
            // Tested before the limit, so a block of exactly limit bytes still succeeds.
            if (out.size() >= 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0) return out;
            if (out.size() >= limit)
                return Error(ErrorKind::Handshake, "cannot upgrade connection");
        }
        if (Error e = fill()) return e;
    }
}

}  // namespace fastws::detail
