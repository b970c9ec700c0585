/*
 * Reads protobuf wire format by hand and gives out views into the caller's bytes. Fields::next
 * takes one field per call off the front of p_ and passes over groups with skipGroup; the two
 * message readers loop on it, pick fields by number and wire type, and finish with ok() to tell a
 * clean end from malformed input. The views last only as long as the bytes they point into, and
 * what a reader has written to out counts only when it returns true.
 */
#include "wire_view.h"

#include <google/protobuf/stubs/common.h>

#include <climits>

namespace zelvodanmu::detail::wire {
namespace {

// A varint of at most maxBytes bytes; bits beyond 64 are dropped, as the parser does.
bool readVarint(std::string_view& p, uint64_t& v, size_t maxBytes) {
    v = 0;
    for (size_t i = 0; i < maxBytes && i < p.size(); ++i) {
        const auto b = uint8_t(p[i]);
        // Seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300.
        v |= uint64_t(b & 0x7f) << (7 * i);
        if (b < 0x80) {
            p.remove_prefix(i + 1);
            return true;
        }
    }
    return false;
}

// The parser's bounds: a tag is read from at most 5 bytes into 32 bits, a length stays
// clear of 2 GiB.
constexpr uint64_t kMaxLength = INT_MAX - 16;

bool readTag(std::string_view& p, uint64_t& tag) {
    if (!readVarint(p, tag, 5)) return false;
    // Five bytes carry 35 bits, and the three above 32 are dropped. Tag 0x22, for instance, is
    // field 4 (0x22 >> 3) of type kLength (0x22 & 7 = 2).
    tag = uint32_t(tag);
    return true;
}

bool skip(std::string_view& p, size_t n) {
    if (p.size() < n) return false;
    p.remove_prefix(n);
    return true;
}

}  // namespace

bool validUtf8(std::string_view s) {
    return google::protobuf::internal::IsStructurallyValidUTF8(s.data(), int(s.size()));
}

// Called with the start tag already consumed; reads fields until the end tag, which must carry the
// same number. Each nested group costs one depth and a negative depth fails, so the recursion is
// bounded: from the default depth, 100 nested groups pass and the 101st fails.
bool Fields::skipGroup(uint32_t number, int depth) {
    if (depth < 0) return false;
    for (;;) {
        uint64_t tag;
        if (!readTag(p_, tag) || tag == 0) return false;
        const uint32_t n = uint32_t(tag >> 3);
        uint64_t v;
        switch (tag & 7) {
            case kEndGroup:
                return n == number;
            case kVarint:
                if (n == 0 || !readVarint(p_, v, 10)) return false;
                break;
            case kFixed64:
                if (n == 0 || !skip(p_, 8)) return false;
                break;
            case kLength:
                if (n == 0 || !readVarint(p_, v, 5) || v > kMaxLength || !skip(p_, size_t(v)))
                    return false;
                break;
            case kStartGroup:
                if (n == 0 || !skipGroup(n, depth - 1)) return false;
                break;
            case kFixed32:
                if (n == 0 || !skip(p_, 4)) return false;
                break;
            default:
                return false;
        }
    }
}

bool Fields::next(Field& f) {
    if (!ok_ || p_.empty()) return false;
    uint64_t tag;
    // A zero tag or an end of group ends a message early, which fails its parse.
    if (!readTag(p_, tag) || tag == 0 || (tag & 7) == kEndGroup || tag >> 3 == 0) return fail();
    f.number = uint32_t(tag >> 3);
    f.type = WireType(tag & 7);
    // Reset for each field, since callers reuse one Field, and fixed-size fields and groups set
    // neither value.
    f.varint = 0;
    f.bytes = {};
    switch (f.type) {
        case kVarint:
            if (!readVarint(p_, f.varint, 10)) return fail();
            return true;
        case kFixed64:
            // fail() returns false, so a short field both ends the walk and clears ok_.
            return skip(p_, 8) || fail();
        case kLength: {
            uint64_t n;
            if (!readVarint(p_, n, 5) || n > kMaxLength || p_.size() < n) return fail();
            f.bytes = p_.substr(0, size_t(n));
            p_.remove_prefix(size_t(n));
            return true;
        }
        case kStartGroup:
            return skipGroup(f.number, depth_ - 1) || fail();
        case kFixed32:
            return skip(p_, 4) || fail();
        default:
            return fail();
    }
}

// When a field occurs more than once the last one wins, and a known number with another wire type
// is passed over as unknown.
bool readDownstream(std::string_view bytes, DownstreamView& out) {
    out = {};
    Fields fs(bytes);
    Field f;
    while (fs.next(f)) {
        if (f.type == kLength) {
            switch (f.number) {
                case 1:
                    if (!validUtf8(f.bytes)) return false;
                    out.command = f.bytes;
                    break;
                case 4:
                    out.payloadData = f.bytes;
                    break;
                case 5:
                    if (!validUtf8(f.bytes)) return false;
                    out.errorMsg = f.bytes;
                    break;
                case 6:
                    out.errorData = f.bytes;
                    break;
                case 7:  // subBiz
                    if (!validUtf8(f.bytes)) return false;
                    break;
            }
        } else if (f.type == kVarint && f.number == 3) {
            // A negative int32 travels as a 64-bit varint; its low 32 bits bring it back, so the
            // ten bytes of -1 give 0xFFFFFFFF and then -1.
            out.errorCode = int32_t(uint32_t(f.varint));
        }
    }
    return fs.ok();
}

bool readScMessage(std::string_view bytes, ScMessage& out) {
    out = {};
    Fields fs(bytes);
    Field f;
    while (fs.next(f)) {
        if (f.type == kLength) {
            switch (f.number) {
                case 1:
                    if (!validUtf8(f.bytes)) return false;
                    out.messageType = f.bytes;
                    break;
                case 3:
                    out.payload = f.bytes;
                    break;
                case 4:  // liveId
                case 5:  // ticket
                    if (!validUtf8(f.bytes)) return false;
                    break;
            }
        } else if (f.type == kVarint && f.number == 2) {
            out.compressionType = int32_t(uint32_t(f.varint));
        }
    }
    return fs.ok();
}

}  // namespace zelvodanmu::detail::wire
