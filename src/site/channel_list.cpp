#include "site/channel_list.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <simdjson.h>

#include "core/gotext.h"
#include "zelvodanmu/site_api.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zl {

namespace {

// What the value about to be read is, for the extraction.
enum Target : uint8_t {
    tNone,
    tTop,
    tData,
    tResult,
    tCursor,
    tList,
    tLive,
    tUID,
    tTitle,
    tLiveID,
    tUser,
    tName,
};

// What an open container is; kObject marks objects on the stack.
enum Role : uint8_t { rNone, rTop, rData, rList, rLive, rUser };
constexpr uint8_t kObject = 0x80;

inline bool isWs(unsigned char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

inline const char* skipWs(const char* p, const char* e) {
    while (p < e && isWs(static_cast<unsigned char>(*p))) ++p;
    return p;
}

inline bool isDigit(char c) {
    return static_cast<unsigned char>(c - '0') < 10;
}

// Where the '"' and '\\' bytes of an answer are, worked out 64 bytes at a time and once per
// block: nothing else in a string changes where it ends, and most strings are short, so
// finding an end costs a few bit operations instead of a vector scan of its own.
class QuoteIndex {
  public:
    QuoteIndex(const char* begin, const char* end)
        : begin_(begin), end_(end), size_(size_t(end - begin)) {}

    // The first '"' or '\\' at or after p; the end when there is none.
    const char* next(const char* p) {
        size_t off = size_t(p - begin_);
        while (off < size_) {
            const size_t block = off & ~size_t(63);
            if (block != block_) {
                block_ = block;
                bits_ = maskAt(block);
            }
            if (uint64_t m = bits_ & (~uint64_t(0) << (off - block)))
                return begin_ + block + __builtin_ctzll(m);
            off = block + 64;
        }
        return end_;
    }

  private:
    uint64_t maskAt(size_t block) const {
        const char* p = begin_ + block;
#if defined(__SSE2__)
        if (size_ - block >= 64) {
            const __m128i quote = _mm_set1_epi8('"');
            const __m128i slash = _mm_set1_epi8('\\');
            uint64_t m = 0;
            for (int i = 0; i < 4; ++i) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
                m |= uint64_t(unsigned(_mm_movemask_epi8(
                         _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)))))
                     << (16 * i);
            }
            return m;
        }
#endif
        uint64_t m = 0;
        for (size_t i = 0; i < 64 && block + i < size_; ++i)
            if (p[i] == '"' || p[i] == '\\') m |= uint64_t(1) << i;
        return m;
    }

    const char* begin_;
    const char* end_;
    size_t size_;
    size_t block_ = SIZE_MAX;
    uint64_t bits_ = 0;
};

// The closing quote of the string whose contents start at p, or null when it never ends. A
// backslash takes the byte after it along, whatever that byte is; escaped is set when the
// contents hold one.
inline const char* stringEnd(const char* p, const char* e, QuoteIndex& quotes, bool& escaped) {
    for (;;) {
        p = quotes.next(p);
        if (p == e) return nullptr;
        if (*p == '"') [[likely]]
            return p;
        escaped = true;
        if (e - p < 2) return nullptr;
        p += 2;
    }
}

inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(c | 0x20);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The four hex digits at p as a code unit; -1 when they are not four hex digits.
inline int32_t hex4(const char* p, const char* e) {
    if (e - p < 4) return -1;
    int32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        int h = hexValue(p[i]);
        if (h < 0) return -1;
        v = v << 4 | h;
    }
    return v;
}

void appendUTF8(std::string& out, uint32_t cp) {
    char b[4];
    size_t n;
    if (cp < 0x80) {
        b[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        b[0] = static_cast<char>(0xC0 | cp >> 6);
        b[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        b[0] = static_cast<char>(0xE0 | cp >> 12);
        b[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        b[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        b[0] = static_cast<char>(0xF0 | cp >> 18);
        b[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        b[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        b[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    out.append(b, n);
}

constexpr uint32_t kReplacement = 0xFFFD;

// Decodes string contents [s, q) that stringEnd accepted. What no escape can mean becomes
// U+FFFD: a \u escape of an unpaired surrogate, and a backslash that starts no escape (the
// byte after it is then read as text).
std::string_view decode(const char* s, const char* q, std::string& buf) {
    buf.clear();
    while (s < q) {
        const char* bs = static_cast<const char*>(std::memchr(s, '\\', size_t(q - s)));
        if (!bs) {
            buf.append(s, q);
            break;
        }
        buf.append(s, bs);
        s = bs + 1;
        switch (*s) {
            case 'b':
                buf += '\b';
                break;
            case 'f':
                buf += '\f';
                break;
            case 'n':
                buf += '\n';
                break;
            case 'r':
                buf += '\r';
                break;
            case 't':
                buf += '\t';
                break;
            case '"':
            case '\\':
            case '/':
                buf += *s;
                break;
            case 'u': {
                int32_t u = hex4(s + 1, q);
                if (u < 0) {
                    appendUTF8(buf, kReplacement);
                    continue;  // the 'u' is text
                }
                s += 5;
                if (u >= 0xD800 && u < 0xDC00) {
                    int32_t lo = q - s >= 6 && s[0] == '\\' && s[1] == 'u' ? hex4(s + 2, q) : -1;
                    if (lo >= 0xDC00 && lo <= 0xDFFF) {
                        appendUTF8(buf, 0x10000 + ((uint32_t(u) - 0xD800) << 10) +
                                            (uint32_t(lo) - 0xDC00));
                        s += 6;
                    } else {
                        appendUTF8(buf, kReplacement);
                    }
                } else {
                    appendUTF8(buf, u >= 0xDC00 && u <= 0xDFFF ? kReplacement : uint32_t(u));
                }
                continue;
            }
            default:
                appendUTF8(buf, kReplacement);
                continue;  // the byte after the backslash is text
        }
        ++s;
    }
    return buf;
}

// The end of the run of ASCII digits at q, eight bytes a step.
inline const char* skipDigits(const char* q, const char* e) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    while (e - q >= 8) {
        uint64_t v;
        std::memcpy(&v, q, 8);
        // Digits become 0..9, and adding 0x76 leaves their top bit clear; every other byte has
        // it set either way. A carry can only come out of such a byte, so the lowest flagged
        // byte is the first one that is not a digit.
        const uint64_t x = v ^ 0x3030303030303030ull;
        const uint64_t flagged = (x | (x + 0x7676767676767676ull)) & 0x8080808080808080ull;
        if (flagged) return q + (__builtin_ctzll(flagged) >> 3);
        q += 8;
    }
#endif
    while (q < e && isDigit(*q)) ++q;
    return q;
}

struct NumberScan {
    const char* end = nullptr;  // null when the text is not a JSON number
    bool isInt64 = false;       // a wanted integer that fits int64 (in `value`)
    int64_t value = 0;
};

// A JSON number at p. Its range matters only where the value is wanted (a uid, a result):
// there anything but an integer that fits int64 reads as unusable; elsewhere any size will do.
NumberScan scanNumber(const char* p, const char* e, bool want) {
    NumberScan n;
    const char* q = p;
    bool neg = false;
    if (*q == '-') {
        neg = true;
        ++q;
    }
    if (q == e || !isDigit(*q)) return n;
    const char* intStart = q;
    if (*q == '0') {
        ++q;
        if (q < e && isDigit(*q)) return n;  // leading zero
    } else {
        q = skipDigits(q, e);
    }
    const char* intEnd = q;
    bool isFloat = false;
    if (q < e && *q == '.') {
        ++q;
        if (q == e || !isDigit(*q)) return n;
        q = skipDigits(q, e);
        isFloat = true;
    }
    if (q < e && (*q == 'e' || *q == 'E')) {
        ++q;
        if (q < e && (*q == '+' || *q == '-')) ++q;
        if (q == e || !isDigit(*q)) return n;
        q = skipDigits(q, e);
        isFloat = true;
    }
    n.end = q;
    if (!want || isFloat) return n;
    uint64_t mag = 0;
    bool overflow = false;
    const char* d = intStart;
    for (const char* safe = intStart + std::min<ptrdiff_t>(intEnd - intStart, 19); d < safe; ++d)
        mag = mag * 10 + uint64_t(*d - '0');  // 19 digits never overflow
    for (; d < intEnd; ++d) {
        overflow |= __builtin_mul_overflow(mag, 10u, &mag);
        overflow |= __builtin_add_overflow(mag, uint64_t(*d - '0'), &mag);
    }
    if (overflow) return n;
    if (neg) {
        if (mag > (uint64_t(1) << 63)) return n;
        n.isInt64 = true;
        n.value = static_cast<int64_t>(0 - mag);
    } else if (mag <= uint64_t(INT64_MAX)) {
        n.isInt64 = true;
        n.value = static_cast<int64_t>(mag);
    }
    return n;
}

// dst = v. A reused record often holds a text of the same length (the same live two passes
// ago), which then needs no more than the copy.
inline void setText(std::string& dst, std::string_view v) {
    if (dst.size() != v.size())
        dst.assign(v);
    else if (!v.empty())
        std::memcpy(dst.data(), v.data(), v.size());
}

inline bool atom(const char* p, const char* e, const char* word, size_t len) {
    return size_t(e - p) >= len && std::memcmp(p, word, len) == 0;
}

}  // namespace

ChannelListOutcome ChannelListReader::fail(const char* at, const char* what) {
    reason_ = goSprintf("invalid JSON at byte %d: %s", int64_t(at - begin_), what);
    return ChannelListOutcome::malformed;
}

std::string_view ChannelListReader::kept(const char* s, const char* q, bool escaped,
                                         std::string& buf) {
    std::string_view v = escaped ? decode(s, q, buf) : std::string_view(s, size_t(q - s));
    if (!bodyValid_ && !simdjson::validate_utf8(v.data(), v.size())) {
        repaired_ = zelvodanmu::toValidUTF8(v);
        buf.swap(repaired_);
        v = buf;
    }
    return v;
}

ChannelListOutcome ChannelListReader::read(std::string_view body, RoomTable& out) {
    // An empty table was cleared by its owner, who judged then which spare records to keep;
    // clearing it again would see no lives and release them all.
    if (!out.empty()) out.clear();
    reason_.clear();
    // Checked once for the whole answer (fast); only when it fails are the kept texts looked at
    // one by one, and repaired.
    bodyValid_ = simdjson::validate_utf8(body.data(), body.size());
    ChannelListOutcome o = walk(body, out);
    // Lives read before the answer turned out bad or incomplete are not kept.
    if (o != ChannelListOutcome::complete) out.clear();
    return o;
}

ChannelListOutcome ChannelListReader::walk(std::string_view body, RoomTable& out) {
    const char* p = body.data();
    const char* const e = p + body.size();
    begin_ = p;
    QuoteIndex quotes(p, e);

    size_t depth = 0;  // open non-empty containers; stack_[1..depth]
    Target target = tTop;
    // The answer's envelope; the first of each key counts.
    bool topObject = false, dataSeen = false, dataObject = false, resultSeen = false,
         resultZero = false, cursorSeen = false, noMore = false, listSeen = false;
    // The live being read.
    int64_t uid = 0;
    bool uidSeen = false, titleSeen = false, idSeen = false, userSeen = false, nameSeen = false;
    std::string_view title, liveID, name;

    auto closeObject = [&](uint8_t role) {
        if (role != rLive || uid <= 0) return;
        liveRoom& r = out.upsert(uid);
        setText(r.name, name);
        setText(r.title, title);
        setText(r.liveID, liveID);
    };

value:
    p = skipWs(p, e);
    if (p == e) return fail(p, depth == 0 && target == tTop ? "empty answer" : "unexpected end");
    switch (*p) {
        case '{': {
            ++p;
            uint8_t role = rNone;
            if (target == tTop) {
                role = rTop;
                topObject = true;
            } else if (target == tData) {
                role = rData;
                dataObject = true;
            } else if (target == tLive) {
                role = rLive;
                uid = 0;
                uidSeen = titleSeen = idSeen = userSeen = nameSeen = false;
                title = liveID = name = {};
            } else if (target == tUser) {
                role = rUser;
            }
            p = skipWs(p, e);
            if (p < e && *p == '}') {
                ++p;
                closeObject(role);
                goto after;
            }
            if (++depth >= kMaxDepth) return fail(p, "nesting too deep");
            stack_[depth] = role | kObject;
            goto key;
        }
        case '[': {
            ++p;
            uint8_t role = target == tList ? rList : rNone;
            p = skipWs(p, e);
            if (p < e && *p == ']') {
                ++p;
                goto after;
            }
            if (++depth >= kMaxDepth) return fail(p, "nesting too deep");
            stack_[depth] = role;
            target = role == rList ? tLive : tNone;
            goto value;
        }
        case '"': {
            const char* s = p + 1;
            bool esc = false;
            const char* q = stringEnd(s, e, quotes, esc);
            if (!q) return fail(e, "unterminated string");
            p = q + 1;
            switch (target) {
                case tCursor:
                    noMore = (esc ? decode(s, q, cursor_) : std::string_view(s, size_t(q - s))) ==
                             "no_more";
                    break;
                case tTitle:
                    title = kept(s, q, esc, title_);
                    break;
                case tLiveID:
                    liveID = kept(s, q, esc, liveID_);
                    break;
                case tName:
                    name = kept(s, q, esc, name_);
                    break;
                default:
                    break;
            }
            goto after;
        }
        case 't':
            if (!atom(p, e, "true", 4)) return fail(p, "bad literal");
            p += 4;
            goto after;
        case 'f':
            if (!atom(p, e, "false", 5)) return fail(p, "bad literal");
            p += 5;
            goto after;
        case 'n':
            if (!atom(p, e, "null", 4)) return fail(p, "bad literal");
            p += 4;
            goto after;
        default: {
            if (*p != '-' && !isDigit(*p)) return fail(p, "unexpected character");
            NumberScan n = scanNumber(p, e, target == tUID || target == tResult);
            if (!n.end) return fail(p, "bad number");
            p = n.end;
            if (target == tUID && n.isInt64) {
                uid = n.value;
                out.prefetch(uid);  // the live's record is stored once its object ends

            } else if (target == tResult)
                resultZero = n.isInt64 && n.value == 0;
            goto after;
        }
    }

key : {
    p = skipWs(p, e);
    if (p == e || *p != '"') return fail(p, "expected a key");
    const char* s = p + 1;
    bool esc = false;
    const char* q = stringEnd(s, e, quotes, esc);
    if (!q) return fail(e, "unterminated string");
    p = q + 1;
    target = tNone;
    uint8_t role = stack_[depth] & ~kObject;
    if (role != rNone) {
        std::string_view k = esc ? decode(s, q, key_) : std::string_view(s, size_t(q - s));
        switch (role) {
            case rTop:
                if (!dataSeen && k == "channelListData") {
                    dataSeen = true;
                    target = tData;
                }
                break;
            case rData:
                if (!resultSeen && k == "result") {
                    resultSeen = true;
                    target = tResult;
                } else if (!cursorSeen && k == "pcursor") {
                    cursorSeen = true;
                    target = tCursor;
                } else if (!listSeen && k == "liveList") {
                    listSeen = true;
                    target = tList;
                }
                break;
            case rLive:
                if (!uidSeen && k == "authorId") {
                    uidSeen = true;
                    target = tUID;
                } else if (!titleSeen && k == "title") {
                    titleSeen = true;
                    target = tTitle;
                } else if (!idSeen && k == "liveId") {
                    idSeen = true;
                    target = tLiveID;
                } else if (!userSeen && k == "user") {
                    userSeen = true;
                    target = tUser;
                }
                break;
            case rUser:
                if (!nameSeen && k == "name") {
                    nameSeen = true;
                    target = tName;
                }
                break;
            default:
                break;
        }
    }
    p = skipWs(p, e);
    if (p == e || *p != ':') return fail(p, "expected ':'");
    ++p;
    goto value;
}

after:
    p = skipWs(p, e);
    if (depth == 0) {
        if (p != e) return fail(p, "trailing characters");
        goto done;
    }
    if (p == e) return fail(p, "unexpected end");
    {
        uint8_t frame = stack_[depth];
        if (frame & kObject) {
            if (*p == ',') {
                ++p;
                goto key;
            }
            if (*p == '}') {
                ++p;
                --depth;
                closeObject(frame & ~kObject);
                goto after;
            }
            return fail(p, "expected ',' or '}'");
        }
        if (*p == ',') {
            ++p;
            target = frame == rList ? tLive : tNone;
            goto value;
        }
        if (*p == ']') {
            ++p;
            --depth;
            goto after;
        }
        return fail(p, "expected ',' or ']'");
    }

done:
    if (!topObject || !dataObject || !resultZero) return ChannelListOutcome::refused;
    return noMore ? ChannelListOutcome::complete : ChannelListOutcome::incomplete;
}

}  // namespace zl
