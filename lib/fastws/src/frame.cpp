/*
 * Encodes, masks and decodes WebSocket frames and joins them into messages. readFrame pulls
 * header, extended length, mask key and payload from a ByteSource in wire order, and
 * MessageAssembler::feed then judges the frame and moves its payload into the caller's buffer.
 * Length faults are found while reading, sequence and content faults while assembling, and
 * closeStatusFor maps the kind of either to a close status. The sending side needs only
 * encodeHeader and maskBytes, which keep no state between calls beyond the chosen mask routine.
 */
#include "fastws/frame.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace fastws {

namespace {

// Payload buffers grow by at least this much at a time.
constexpr std::size_t kPayloadStep = 64 * 1024;

// Whether a read error should keep its own identity instead of a field-specific text.
bool passesThrough(const Error& err) {
    // Callers branch on kinds such as Timeout or Interrupted, so those stay as they are. Only
    // end-of-stream is reworded, because inside a frame it means the frame was cut.
    return !err.is(ErrorKind::Eof);
}

bool reservedOpcode(std::uint8_t code) {
    // Rejects 3 to 7 and 11 to 15; code() cannot give more than 15.
    return (code > CodeBinary && code < CodeClose) || code > CodePong;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        // i stands at the start of a character here, so eight bytes without a high bit are eight
        // ASCII characters. Otherwise the code below advances by one character and this test is
        // tried again.
        if (n - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const std::uint8_t c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint8_t lo = 0x80, hi = 0xbf;  // range of the second byte
        // 0xc0 and 0xc1 could only start overlong forms, so they fall through to the rejection, as
        // does a stray continuation byte.
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            // After 0xe0 a lower second byte would be overlong; after 0xed a higher one would be a
            // surrogate. For example, ED A0 80 (U+D800) fails because 0xa0 is above 0x9f.
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        } else {
            return false;
        }
        // The length test comes first so that p[i + 1] stays in bounds; it also rejects a
        // character cut off at the end.
        if (n - i < len || p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if ((p[i + k] & 0xc0) != 0x80) return false;
        i += len;
    }
    return true;
}

}  // namespace

void Frame::reset() {
    op.fill(0);
    mask.fill(0);
    status.fill(0);
    b.clear();
}

std::uint64_t Frame::declaredLength() const {
    const std::uint8_t code7 = op[1] & 0x7f;
    if (code7 < 126) return code7;
    // Bytes 0x01 0x2c give 300. The extended bytes must already be in op, or this returns a wrong
    // length.
    if (code7 == 126) return static_cast<std::uint64_t>(op[2]) << 8 | op[3];
    std::uint64_t n = 0;
    for (int i = 2; i < 10; ++i) n = n << 8 | op[i];
    return n;
}

// The shortest length form is chosen. A masked frame of 300 bytes gets 0xfe, 0x01, 0x2c and the
// key after its first byte, 8 bytes in all. out needs room for 14.
std::size_t encodeHeader(std::uint8_t* out, bool fin, std::uint8_t code,
                         const std::uint8_t* maskKey, std::uint64_t length) {
    std::size_t n = 0;
    out[n++] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | (code & 0x0f));
    const std::uint8_t maskBit = maskKey ? 0x80 : 0;
    if (length < 126) {
        out[n++] = static_cast<std::uint8_t>(maskBit | length);
    } else if (length < 65536) {
        out[n++] = static_cast<std::uint8_t>(maskBit | 126);
        out[n++] = static_cast<std::uint8_t>(length >> 8);
        out[n++] = static_cast<std::uint8_t>(length);
    } else {
        out[n++] = static_cast<std::uint8_t>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out[n++] = static_cast<std::uint8_t>(length >> shift);
    }
    if (maskKey) {
        std::memcpy(out + n, maskKey, 4);
        n += 4;
    }
    return n;
}

namespace {

// The key repeated over a 64-bit word, starting at the offset's place in it; words are
// loaded and stored through memcpy, so any alignment and dst == src are fine.
__attribute__((always_inline)) inline void maskWords(std::uint8_t* dst, const std::uint8_t* src,
                                                     std::size_t n,
                                                     const std::array<std::uint8_t, 4>& key,
                                                     std::size_t offset) {
    std::uint8_t k8[8];
    // Rotates the key to the offset: with offset 2 the word holds key bytes 2, 3, 0, 1, 2, 3, 0,
    // 1. A payload masked in pieces therefore continues the same key sequence, and as 8 and 64 are
    // multiples of 4 one word serves every step.
    for (std::size_t j = 0; j < 8; ++j) k8[j] = key[(offset + j) & 3];
    std::uint64_t k;
    std::memcpy(&k, k8, 8);
    std::size_t i = 0;
    using V = std::uint64_t __attribute__((vector_size(32)));
    const V kv = {k, k, k, k};
    for (; i + 64 <= n; i += 64) {
        V a, b;
        std::memcpy(&a, src + i, 32);
        std::memcpy(&b, src + i + 32, 32);
        a ^= kv;
        b ^= kv;
        std::memcpy(dst + i, &a, 32);
        std::memcpy(dst + i + 32, &b, 32);
    }
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, src + i, 8);
        w ^= k;
        std::memcpy(dst + i, &w, 8);
    }
    // i is a multiple of 8 when this loop starts, so i & 7 picks up the key at the right place.
    for (; i < n; ++i) dst[i] = src[i] ^ k8[i & 7];
}

using MaskFn = void (*)(std::uint8_t*, const std::uint8_t*, std::size_t,
                        const std::array<std::uint8_t, 4>&, std::size_t);

#if defined(__x86_64__)
// Twice the width where the processor has it; picked at the first call, not by the loader,
// so sanitizer builds work as well.
__attribute__((target("avx2"))) void maskWide(std::uint8_t* dst, const std::uint8_t* src,
                                              std::size_t n, const std::array<std::uint8_t, 4>& key,
                                              std::size_t offset) {
    // maskWords is forced inline, so its loop is compiled here with AVX2 enabled. This must run
    // only after the processor check in pickMask.
    maskWords(dst, src, n, key, offset);
}
#endif

void maskNarrow(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
                const std::array<std::uint8_t, 4>& key, std::size_t offset) {
    maskWords(dst, src, n, key, offset);
}

MaskFn pickMask() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) return maskWide;
#endif
    return maskNarrow;
}

}  // namespace

void maskBytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
               const std::array<std::uint8_t, 4>& key, std::size_t offset) {
    // Initialised once, even when several threads make the first call together.
    static const MaskFn mask = pickMask();
    mask(dst, src, n, key, offset);
}

Error MemorySource::readFull(std::uint8_t* p, std::size_t n, std::size_t& got) {
    got = std::min(n, data_.size() - pos_);
    // Skipping the empty copy keeps a null pointer from an empty span out of memcpy.
    if (got) std::memcpy(p, data_.data() + pos_, got);
    pos_ += got;
    return got == n ? Error{} : Error::eof();
}

Error readFrame(ByteSource& src, Frame& fr) {
    std::size_t got = 0;
    if (Error err = src.readFull(fr.op.data(), 2, got)) {
        // Nothing read at all is an ordinary end between frames and stays Eof; one byte of the two
        // is a cut header and becomes Protocol.
        if (got == 0 || passesThrough(err)) return err;
        return {ErrorKind::Protocol, "error reading frame header"};
    }
    const std::uint8_t code7 = fr.op[1] & 0x7f;
    // The extra bytes go to op[2] onwards, where declaredLength looks for them.
    const std::size_t extra = code7 == 126 ? 2 : code7 == 127 ? 8 : 0;
    if (extra) {
        if (Error err = src.readFull(fr.op.data() + 2, extra, got)) {
            if (passesThrough(err)) return err;
            return {ErrorKind::Protocol, "error reading b length"};
        }
    }
    if (fr.masked()) {
        if (Error err = src.readFull(fr.mask.data(), 4, got)) {
            if (passesThrough(err)) return err;
            return {ErrorKind::Protocol, "error reading mask"};
        }
    }
    const std::uint64_t len = fr.declaredLength();
    if ((fr.max > 0 && len > fr.max) || len > MaxFrameLength)
        return {ErrorKind::FrameTooBig, "message length is bigger than expected"};
    if (fr.code() == CodeClose && len == 1)
        return {ErrorKind::BadStatusLength, "length of the status must be = 2"};
    // Checked before the payload is read, so a control frame never buffers more than this.
    if (fr.isControl() && len > 125)
        return {ErrorKind::BadFrame, "control frame payload over 125 bytes"};

    fr.b.clear();
    std::size_t have = 0;
    while (have < len) {
        // Each step at most doubles what has arrived: a 200 KiB payload is read as 64, 64 and 72
        // KiB.
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(len - have, std::max(kPayloadStep, have)));
        fr.b.resize(have + want);
        Error err = src.readFull(fr.b.data() + have, want, got);
        have += got;
        if (err) {
            // Drops the zero bytes that resize added beyond what arrived.
            fr.b.resize(have);
            if (passesThrough(err)) return err;
            // Not Eof, so that a payload cut short is not taken for an ordinary end of the
            // connection.
            return {ErrorKind::Io, "unexpected EOF"};
        }
    }
    return {};
}

std::uint16_t closeStatusFor(const Error& err) {
    switch (err.kind()) {
        case ErrorKind::FrameTooBig:
            return StatusTooBig;
        case ErrorKind::BadStatusLength:
        case ErrorKind::BadUtf8:
            return StatusNotConsistent;
        case ErrorKind::FragmentedControl:
        case ErrorKind::BetweenFragments:
        case ErrorKind::BadFrame:
            return StatusProtocolError;
        // Network failures land here, but so do MaskedContent and Protocol: Conn::failRead then
        // closes without sending a close frame for the error.
        default:
            return 0;
    }
}

void MessageAssembler::reset() {
    size_ = 0;
    start_ = 0;
    inMessage_ = false;
    mode_ = ModeText;
    err_ = {};
}

MessageAssembler::Step MessageAssembler::fail(ErrorKind k, std::string text) {
    // Size and fragment state stay as they were, and msg may hold part of a message, so reset()
    // must come before any further feed.
    err_ = Error(k, std::move(text));
    return Step::Fail;
}

// Control frames return before any message state is touched, so a ping between two fragments
// leaves the message in progress intact. For data frames the state changes only after the sequence
// and size checks pass; UTF-8 has to wait for the whole message.
MessageAssembler::Step MessageAssembler::feed(Frame& fr, std::vector<std::uint8_t>& msg) {
    if (fr.masked()) return fail(ErrorKind::MaskedContent, "Server sent masked content");
    // No extension is ever negotiated, so no reserved bit may be set.
    if (fr.op[0] & 0x70) return fail(ErrorKind::BadFrame, "RSV bits set without an extension");
    const std::uint8_t code = fr.code();
    if (reservedOpcode(code))
        return fail(ErrorKind::BadFrame,
                    "received frame with reserved opcode " + std::to_string(code));

    if (fr.isControl()) {
        if (!fr.fin())
            return fail(ErrorKind::FragmentedControl, "control frames must not be fragmented");
        if (fr.b.size() > 125)
            return fail(ErrorKind::BadFrame, "control frame payload over 125 bytes");
        switch (code) {
            case CodePing:
                return Step::Pong;
            case CodeClose:
                if (fr.b.size() >= 2) {
                    // Kept in network order, so 0x03 0xe8 reads back as 1000 through statusCode().
                    // What remains in b is the reason text; with an empty payload the status stays
                    // zero from reset().
                    fr.status = {fr.b[0], fr.b[1]};
                    fr.b.erase(fr.b.begin(), fr.b.begin() + 2);
                }
                return Step::Close;
            default:
                return Step::Ignore;
        }
    }

    if (!inMessage_ && code == CodeContinuation)
        return fail(ErrorKind::BadFrame, "continuation frame without a message in progress");
    if (inMessage_ && code != CodeContinuation)
        return fail(ErrorKind::BetweenFragments,
                    "received frame between continuation frames. Got " + std::to_string(code));

    // A message of many fragments is held to the same limit as one frame.
    const std::uint64_t limit = limit_ ? limit_ : MaxFrameLength;
    // size_ never exceeds the limit, so the subtraction cannot wrap, whereas adding the sizes
    // might. With a limit of 1000 and 900 bytes held, 100 more pass and 101 fail.
    if (fr.b.size() > limit - size_)
        return fail(ErrorKind::FrameTooBig, "message length is bigger than expected");
    if (!inMessage_) {
        mode_ = code == CodeBinary ? ModeBinary : ModeText;
        // msg may already hold bytes from the caller; they are neither counted nor checked as part
        // of this message.
        start_ = msg.size();
    }
    size_ += fr.b.size();

    // All three conditions matter: a swap with earlier content or fragments in msg would lose
    // them. After the swap fr.b owns the caller's old, empty buffer and can reuse its capacity.
    if (msg.empty() && !inMessage_ && fr.fin()) {
        msg.swap(fr.b);  // whole message in one frame: hand the buffer over
    } else {
        msg.insert(msg.end(), fr.b.begin(), fr.b.end());
    }
    if (!fr.fin()) {
        inMessage_ = true;
        return Step::More;
    }
    inMessage_ = false;
    // Checked over the joined message because a character may span fragments: E2 82 followed by AC
    // is valid only once joined.
    if (mode_ == ModeText && !validUtf8(msg.data() + start_, msg.size() - start_))
        return fail(ErrorKind::BadUtf8, "text message is not valid UTF-8");
    return Step::Complete;
}

}  // namespace fastws
