#include "site/channel_list.h"

#include <charconv>
#include <cstring>
#include <system_error>

#include "core/gotext.h"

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

// First byte in [p, e) that a string scan must look at: '"', '\\', a control byte or a
// non-ASCII byte; e when there is none.
inline const char* findSpecial(const char* p, const char* e) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    // Signed compare: bytes 0x00-0x1F and 0x80-0xFF are both below 0x20.
    const __m128i low = _mm_set1_epi8(0x20);
    while (e - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                 _mm_cmplt_epi8(v, low));
        if (int bits = _mm_movemask_epi8(m)) return p + __builtin_ctz(static_cast<unsigned>(bits));
        p += 16;
    }
#endif
    while (p < e) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
        ++p;
    }
    return e;
}

// Length of the well-formed UTF-8 sequence at p (shortest form, no surrogates, at most
// U+10FFFF); 0 when there is none.
inline size_t utf8Length(const unsigned char* p, const unsigned char* e) {
    unsigned c = p[0];
    auto cont = [&](size_t i) { return (p[i] & 0xC0) == 0x80; };
    if (c < 0xC2) return 0;
    if (c < 0xE0) return e - p >= 2 && cont(1) ? 2 : 0;
    if (c < 0xF0) {
        if (e - p < 3 || !cont(1) || !cont(2)) return 0;
        if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0)) return 0;
        return 3;
    }
    if (c < 0xF5) {
        if (e - p < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90)) return 0;
        return 4;
    }
    return 0;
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

struct ScanError {
    const char* what = nullptr;
    const char* at = nullptr;
};

inline const char* failAt(ScanError& err, const char* at, const char* what) {
    err.what = what;
    err.at = at;
    return nullptr;
}

// The rest of a string from p, a byte findSpecial stopped at that is not the closing quote:
// checks escapes (surrogates must pair), control bytes and UTF-8. The closing quote, or null.
__attribute__((noinline)) const char* scanStringSlow(const char* p, const char* e, bool& escaped,
                                                     ScanError& err) {
    for (;;) {
        if (p == e) return failAt(err, p, "unterminated string");
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"') return p;
        if (c == '\\') {
            escaped = true;
            const char* at = p;
            if (e - p < 2) return failAt(err, at, "unterminated string");
            switch (p[1]) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    p = findSpecial(p + 2, e);
                    continue;
                case 'u':
                    break;
                default:
                    return failAt(err, at, "bad escape in a string");
            }
            int32_t u = hex4(p + 2, e);
            p += 6;
            if (u >= 0xD800 && u < 0xDC00) {
                int32_t lo = e - p >= 2 && p[0] == '\\' && p[1] == 'u' ? hex4(p + 2, e) : -1;
                if (lo < 0xDC00 || lo > 0xDFFF) u = -1;
                p += 6;
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                u = -1;
            }
            if (u < 0) return failAt(err, at, "bad \\u escape in a string");
            p = findSpecial(p, e);
            continue;
        }
        if (c < 0x20) return failAt(err, p, "unescaped control character in a string");
        // Non-ASCII: runs of it (CJK text) are checked here without going back to the scan.
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        const auto* ue = reinterpret_cast<const unsigned char*>(e);
        while (u < ue && *u >= 0x80) {
            size_t n = utf8Length(u, ue);
            if (n == 0)
                return failAt(err, reinterpret_cast<const char*>(u), "invalid UTF-8 in a string");
            u += n;
        }
        p = findSpecial(reinterpret_cast<const char*>(u), e);
    }
}

// The closing quote of the string whose contents start at p, or null (err says why);
// escaped is set when the contents hold a backslash.
inline const char* scanString(const char* p, const char* e, bool& escaped, ScanError& err) {
    p = findSpecial(p, e);
    if (p < e && *p == '"') [[likely]]
        return p;
    return scanStringSlow(p, e, escaped, err);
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

// Decodes string contents [s, q) that scanString accepted.
std::string_view decode(const char* s, const char* q, std::string& buf) {
    buf.clear();
    while (s < q) {
        const char* bs = static_cast<const char*>(std::memchr(s, '\\', size_t(q - s)));
        if (!bs) {
            buf.append(s, q);
            break;
        }
        buf.append(s, bs);
        s = bs;
        char c = s[1];
        s += 2;
        switch (c) {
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
            case 'u': {
                uint32_t cp = static_cast<uint32_t>(hex4(s, q));
                s += 4;
                if (cp >= 0xD800 && cp < 0xDC00) {
                    uint32_t lo = static_cast<uint32_t>(hex4(s + 2, q));
                    s += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                appendUTF8(buf, cp);
                break;
            }
            default:  // '"', '\\', '/'
                buf += c;
                break;
        }
    }
    return buf;
}

struct NumberScan {
    const char* end = nullptr;  // null when the text is not a number in range
    bool isInt64 = false;       // an integer that fits int64 (in `value`)
    int64_t value = 0;
};

// A JSON number at p. Integers must fit int64 when negative and uint64 otherwise; other
// numbers must not overflow a double (underflow to zero is fine).
NumberScan scanNumber(const char* p, const char* e) {
    NumberScan n;
    const char* q = p;
    bool neg = false;
    if (*q == '-') {
        neg = true;
        ++q;
    }
    if (q == e || !isDigit(*q)) return n;
    const char* intStart = q;
    uint64_t mag = 0;
    bool overflow = false;
    if (*q == '0') {
        ++q;
        if (q < e && isDigit(*q)) return n;  // leading zero
    } else {
        while (q < e && isDigit(*q)) {
            overflow |= __builtin_mul_overflow(mag, 10u, &mag);
            overflow |= __builtin_add_overflow(mag, uint64_t(*q - '0'), &mag);
            ++q;
        }
    }
    const char* intEnd = q;
    const char* fracStart = q;
    const char* fracEnd = q;
    bool isFloat = false;
    if (q < e && *q == '.') {
        ++q;
        fracStart = q;
        if (q == e || !isDigit(*q)) return n;
        while (q < e && isDigit(*q)) ++q;
        fracEnd = q;
        isFloat = true;
    }
    int64_t exp = 0;
    if (q < e && (*q == 'e' || *q == 'E')) {
        ++q;
        bool eneg = false;
        if (q < e && (*q == '+' || *q == '-')) eneg = *q++ == '-';
        if (q == e || !isDigit(*q)) return n;
        while (q < e && isDigit(*q)) {
            // Saturates far beyond any decimal point shift an answer of real size can make.
            if (exp < 100000000000000000) exp = exp * 10 + (*q - '0');
            ++q;
        }
        if (eneg) exp = -exp;
        isFloat = true;
    }
    if (!isFloat) {
        if (overflow) return n;
        if (neg) {
            if (mag > (uint64_t(1) << 63)) return n;
            n.isInt64 = true;
            n.value = static_cast<int64_t>(0 - mag);
        } else if (mag <= uint64_t(INT64_MAX)) {
            n.isInt64 = true;
            n.value = static_cast<int64_t>(mag);
        }
        n.end = q;
        return n;
    }
    // Decimal exponent of the first significant digit; only values near the top of the
    // double range need a real conversion.
    int64_t power;
    if (*intStart != '0') {
        power = (intEnd - intStart) - 1;
    } else {
        const char* f = fracStart;
        while (f < fracEnd && *f == '0') ++f;
        if (f == fracEnd) {  // zero, whatever the exponent
            n.end = q;
            return n;
        }
        power = -((f - fracStart) + 1);
    }
    int64_t e10 = power + exp;
    if (e10 > 308) return n;
    if (e10 == 308) {
        double d;
        auto r = std::from_chars(p, q, d);
        if (r.ec == std::errc::result_out_of_range) return n;
    }
    n.end = q;
    return n;
}

inline bool atom(const char* p, const char* e, const char* word, size_t len) {
    return size_t(e - p) >= len && std::memcmp(p, word, len) == 0;
}

}  // namespace

ChannelListOutcome ChannelListReader::fail(const char* at, const char* what) {
    reason_ = goSprintf("invalid JSON at byte %d: %s", int64_t(at - begin_), what);
    return ChannelListOutcome::malformed;
}

ChannelListOutcome ChannelListReader::read(std::string_view body, RoomTable& out) {
    out.clear();
    reason_.clear();
    ChannelListOutcome o = walk(body, out);
    // Lives read before the answer turned out bad or incomplete are not kept.
    if (o != ChannelListOutcome::complete) out.clear();
    return o;
}

ChannelListOutcome ChannelListReader::walk(std::string_view body, RoomTable& out) {
    const char* p = body.data();
    const char* const e = p + body.size();
    begin_ = p;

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
        r.name.assign(name);
        r.title.assign(title);
        r.liveID.assign(liveID);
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
            ScanError err;
            const char* q = scanString(s, e, esc, err);
            if (!q) return fail(err.at, err.what);
            p = q + 1;
            switch (target) {
                case tCursor:
                    noMore = (esc ? decode(s, q, cursor_) : std::string_view(s, size_t(q - s))) ==
                             "no_more";
                    break;
                case tTitle:
                    title = esc ? decode(s, q, title_) : std::string_view(s, size_t(q - s));
                    break;
                case tLiveID:
                    liveID = esc ? decode(s, q, liveID_) : std::string_view(s, size_t(q - s));
                    break;
                case tName:
                    name = esc ? decode(s, q, name_) : std::string_view(s, size_t(q - s));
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
            NumberScan n = scanNumber(p, e);
            if (!n.end) return fail(p, "bad or out-of-range number");
            p = n.end;
            if (target == tUID && n.isInt64)
                uid = n.value;
            else if (target == tResult)
                resultZero = n.isInt64 && n.value == 0;
            goto after;
        }
    }

key : {
    p = skipWs(p, e);
    if (p == e || *p != '"') return fail(p, "expected a key");
    const char* s = p + 1;
    bool esc = false;
    ScanError err;
    const char* q = scanString(s, e, esc, err);
    if (!q) return fail(err.at, err.what);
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
