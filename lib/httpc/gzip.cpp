/*
 * Unpacks gzip data in memory and settles the final bytes of an HTTP answer. answerBody calls
 * gunzip for a body marked gzip and uses the error kind to tell an oversized result, which fails,
 * from data that cannot be unpacked, which is passed on as received. pad reserves spare capacity
 * behind the text and does not change its size.
 */
#include "httpc/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace httpc {

std::optional<std::string> gunzip(std::string_view in, size_t limit, size_t pad, GunzipError* why) {
    if (why) *why = GunzipError::notGzip;
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    std::string out;
    out.reserve(std::min(limit, std::max<size_t>(in.size() * 4, 4096)) + pad);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    // zlib counts input in 32 bits, so a larger body is fed in pieces. next_in is set once, as
    // inflate moves it forward.
    zs.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT32_MAX));
    size_t inLeft = in.size() - zs.avail_in;
    bool ok = false, tooLarge = false;
    char chunk[64 * 1024];
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        int rc = inflate(&zs, Z_NO_FLUSH);
        size_t got = sizeof chunk - zs.avail_out;
        // out never exceeds limit, so the subtraction cannot wrap: with limit 100 and 90 bytes
        // kept, a step yielding 20 fails before anything is appended.
        if (got > limit - out.size()) {
            tooLarge = true;
            break;
        }
        out.append(chunk, got);
        if (zs.avail_in == 0 && inLeft > 0) {
            zs.avail_in = static_cast<uInt>(std::min<size_t>(inLeft, UINT32_MAX));
            inLeft -= zs.avail_in;
        }
        if (rc == Z_STREAM_END) {
            // Another member may follow; anything else after a member is not gzip.
            if (zs.avail_in == 0 && inLeft == 0) {
                ok = true;
                break;
            }
            if (inflateReset(&zs) != Z_OK) break;
            continue;
        }
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && inLeft == 0) break;  // truncated
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    }
    inflateEnd(&zs);
    if (!ok) {
        if (why && tooLarge) *why = GunzipError::tooLarge;
        return std::nullopt;
    }
    if (why) *why = GunzipError::none;
    if (pad) out.reserve(out.size() + pad);
    return out;
}

std::optional<std::string> answerBody(Response&& r, std::string& body, size_t limit, size_t pad) {
    if (r.header("Content-Encoding") == "gzip") {
        GunzipError why;
        if (auto out = gunzip(r.body, limit, pad, &why)) {
            body = std::move(*out);
            return std::nullopt;
        }
        if (why == GunzipError::tooLarge) return bodyTooLarge(limit) + " after unpacking";
    }
    // Reached by bodies not marked gzip and by those that failed to unpack.
    if (r.body.size() > limit) return bodyTooLarge(limit);
    body = std::move(r.body);
    if (pad) body.reserve(body.size() + pad);
    return std::nullopt;
}

}  // namespace httpc
