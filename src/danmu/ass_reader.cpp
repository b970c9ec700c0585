#include "danmu/ass_reader.h"

#include <re2/re2.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "core/gotext.h"
#include "core/log.h"
#include "core/utf8.h"
#include "danmu/ass_lines.h"
#include "danmu/danmu_source.h"
#include "danmu/file_lines.h"

namespace zl {
namespace {

[[gnu::always_inline]] inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

const RE2& assSpeakerRe() {
    static const RE2 re = [] {
        RE2::Options o;
        o.set_encoding(RE2::Options::EncodingLatin1);
        o.set_log_errors(false);
        return RE2(R"(^(.*)\((\d+)\)$)", o);
    }();
    return re;
}
[[maybe_unused]] const bool compiledAtStart = (assSpeakerRe(), true);

// One number of \move: -?[\d.]+, then \s* and the expected byte.
// Byte classes of the move tag: RE2's \s ([\t\n\f\r ]) and [\d.].
enum : uint8_t { kReSpace = 1, kNumber = 2 };
constexpr auto kMoveClass = [] {
    std::array<uint8_t, 256> c{};
    for (unsigned char x : {'\t', '\n', '\f', '\r', ' '}) c[x] = kReSpace;
    for (unsigned char x = '0'; x <= '9'; ++x) c[x] = kNumber;
    c['.'] = kNumber;
    return c;
}();

[[gnu::always_inline]] inline uint8_t moveClass(char c) {
    return kMoveClass[static_cast<unsigned char>(c)];
}

// One number of \move: -?[\d.]+, then \s* and the expected byte.
[[gnu::always_inline]] inline bool moveNumber(std::string_view t, size_t& i, char end,
                                              std::string_view* out) {
    const size_t n = t.size();
    while (i < n && moveClass(t[i]) == kReSpace) ++i;
    const size_t b = i;
    if (i < n && t[i] == '-') ++i;
    const size_t digits = i;
    while (i < n && moveClass(t[i]) == kNumber) ++i;
    if (i == digits) return false;
    if (out) *out = std::string_view(t.data() + b, i - b);
    while (i < n && moveClass(t[i]) == kReSpace) ++i;
    if (i >= n || t[i] != end) return false;
    ++i;
    return true;
}

// One pass over an override block: whether it holds "\an7", and the start y of the first
// "\move(a, y, c, d)" that assMoveRe matches. Both start at a backslash.
struct OverrideScan {
    bool nick = false;
    bool moved = false;
    std::string_view y;
};

// scanOverride's pass over t; with untilBrace it ends at the first "}", whose place (t.size()
// when there is none) goes to close.
template <bool untilBrace>
[[gnu::always_inline]] inline OverrideScan scanTags(std::string_view t, size_t& close) {
    OverrideScan o;
    // A byte loop: the blocks are a few dozen bytes, too short for a library search to pay.
    size_t at = 0;
    for (; at < t.size() && !(untilBrace && t[at] == '}'); ++at) {
        if (t[at] != '\\') continue;
        const std::string_view after = t.substr(at + 1);
        if (after.starts_with("an7")) {
            o.nick = true;
        } else if (!o.moved && after.starts_with("move(")) {
            size_t i = at + 6;
            std::string_view second;
            o.moved = moveNumber(t, i, ',', nullptr) && moveNumber(t, i, ',', &second) &&
                      moveNumber(t, i, ',', nullptr) && moveNumber(t, i, ')', nullptr);
            if (o.moved) o.y = second;
        }
        if (o.nick && o.moved) {
            if (untilBrace) at = std::min(t.find('}', at), t.size());
            break;
        }
    }
    close = at;
    return o;
}

[[gnu::always_inline]] inline OverrideScan scanOverride(std::string_view t) {
    size_t end = 0;
    return scanTags<false>(t, end);
}

// splitAssOverride of a Dialogue text and scanOverride of its block, in one pass: no tag that
// scanOverride reads can hold a "}", so reading on past the block's end gives the same.
struct Block {
    std::string_view override, rest;
    OverrideScan scan;
    int64_t y = -1;  // scan.y's value when the writer's block gives it: 0..10^15 - 1
};

// -?\d+ then the byte end, from i: the writer's numbers, which moveNumber reads the same. Its
// value goes to whole (-1 when negative or over 15 digits).
[[gnu::always_inline]] inline bool writerNumber(const char* p, size_t n, size_t& i, char end,
                                                int64_t& whole) {
    const bool neg = i < n && p[i] == '-';
    if (neg) ++i;
    const size_t digits = i;
    uint64_t v = 0;  // wraps past 19 digits, and is then not used
    for (; i < n && isDigit(p[i]); ++i) v = v * 10 + uint64_t(p[i] - '0');
    if (i == digits || i >= n || p[i] != end) return false;
    whole = neg || i - digits > 15 ? -1 : int64_t(v);
    ++i;
    return true;
}

// The writer's blocks, {\an7\move(x,y,x,y)} and {\move(x,y,x,y)}: nothing else in them, so
// scanTags would find the tags where the writer put them and the block ending after ")".
[[gnu::always_inline]] inline bool writerBlock(std::string_view text, Block& out) {
    const char* p = text.data();
    const size_t n = text.size();
    size_t i = 0;
    bool nick = false;
    if (n > 11 && std::memcmp(p, "{\\an7\\move(", 11) == 0) {
        nick = true;
        i = 11;
    } else if (n > 7 && std::memcmp(p, "{\\move(", 7) == 0) {
        i = 7;
    } else {
        return false;
    }
    int64_t other = 0, y = 0;
    if (!writerNumber(p, n, i, ',', other)) return false;
    const size_t yAt = i;
    if (!writerNumber(p, n, i, ',', y)) return false;
    const size_t yEnd = i - 1;
    if (!writerNumber(p, n, i, ',', other) || !writerNumber(p, n, i, ')', other) || i >= n ||
        p[i] != '}')
        return false;
    out.override = std::string_view(p + 1, i - 1);
    out.rest = std::string_view(p + i + 1, n - i - 1);
    out.scan = {nick, true, std::string_view(p + yAt, yEnd - yAt)};
    out.y = y;
    return true;
}

[[gnu::always_inline]] inline Block scanBlock(std::string_view text) {
    if (Block b; writerBlock(text, b)) return b;
    if (text.empty() || text[0] != '{') return {{}, text, {}};
    const std::string_view t = text.substr(1);
    size_t close = 0;
    const OverrideScan o = scanTags<true>(t, close);
    if (close >= t.size()) return {{}, text, {}};  // no "}": no block
    return {t.substr(0, close), t.substr(close + 1), o};
}

// Eight bytes from p, the first in the lowest byte whatever the machine's order.
[[gnu::always_inline]] inline uint64_t loadWord(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w;
}

#ifndef __SSE2__
// 0x80 in each byte of w that equals c, nothing elsewhere (no carry crosses a byte).
[[gnu::always_inline]] inline uint64_t bytesEqual(uint64_t w, char c) {
    constexpr uint64_t lows = 0x7F7F7F7F7F7F7F7FULL;
    const uint64_t x = w ^ (0x0101010101010101ULL * uint8_t(c));
    return ~(((x & lows) + lows) | x | lows);
}
#endif

// The fields want[k] (-1: none) of assFields(line, count) into got[k], empty when the line
// has no such field; one pass that ends after the last field wanted. The commas of a block of
// bytes come out at once: the fields of a Dialogue line are mostly a few bytes long.
[[gnu::always_inline]] inline void pickFields(std::string_view line, int count,
                                              const std::array<int, 3>& want,
                                              std::array<std::string_view, 3>& got) {
    got = {};
    const int last = std::max({want[0], want[1], want[2]});
    if (last < 0) return;
    // The writer's lines have their key at the front; others are searched.
    size_t colon = line.starts_with("Dialogue:") ? 8 : line.find(':');
    std::string_view rest = colon == std::string_view::npos ? line : line.substr(colon + 1);
    size_t first = 0;
    while (first < rest.size() && (rest[first] == ' ' || rest[first] == '\t')) ++first;
    const char* p = rest.data();
    const size_t n = rest.size();
    // ends[k]: where field k ends, for the fields up to the last one wanted; field `found`
    // keeps the rest of the line.
    constexpr int kMost = 32;
    std::array<size_t, kMost> ends;
    int found = 0;
    const int most = std::min(last, kMost - 1);
    size_t left = count > 0 ? size_t(count - 1) : SIZE_MAX;
#ifdef __SSE2__
    // 64 bytes a step: the fields before the Text of a writer's line mostly fit in one, so the
    // loop taking the commas runs the same number of times on every line.
    const __m128i commas = _mm_set1_epi8(',');
    for (size_t i = first; left > 0 && found <= most && i < n; i += 64) {
        const char* q = p + i;
        char tail[64];
        if (n - i < 64) {
            std::memset(tail, 0, sizeof tail);  // a NUL is no comma
            std::memcpy(tail, q, n - i);
            q = tail;
        }
        uint64_t m = 0;
        for (int k = 0; k < 4; ++k)
            m |= uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * k)), commas))))
                 << (16 * k);
        const size_t take = std::min(left, size_t(most + 1 - found));
        size_t k = 0;
        for (; k < take && m != 0; ++k, m &= m - 1)
            ends[size_t(found++)] = i + size_t(__builtin_ctzll(m));
        left -= k;
    }
#else
    for (size_t i = first; left > 0 && found <= most && i < n; i += 8) {
        uint64_t w = 0;
        if (i + 8 <= n) {
            w = loadWord(p + i);
        } else {
            char tail[8] = {};  // a NUL is no comma
            std::memcpy(tail, p + i, n - i);
            w = loadWord(tail);
        }
        for (uint64_t m = bytesEqual(w, ','); m != 0 && left > 0 && found <= most;
             m &= m - 1, --left)
            ends[size_t(found++)] = i + size_t(__builtin_ctzll(m)) / 8;
    }
#endif
    if (found > most && last > most) {  // a field wanted beyond the table: the slow way
        auto f = assFields(line, count);
        for (size_t k = 0; k < want.size(); ++k)
            if (want[k] >= 0 && size_t(want[k]) < f.size()) got[k] = f[size_t(want[k])];
        return;
    }
    for (size_t k = 0; k < want.size(); ++k) {
        const int j = want[k];
        if (j < 0 || j > found) continue;
        const size_t b = j == 0 ? first : ends[size_t(j - 1)] + 1;
        const size_t e = j < found ? ends[size_t(j)] : n;
        got[k] = std::string_view(p + b, e - b);
    }
}

// trimView, here where the compiler can fold it into the loops that call it.
[[gnu::always_inline]] inline std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t b = 0, e = s.size();
    while (b < e && space(s[b])) ++b;
    while (e > b && space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// A decimal of at most 18 digits (no sign), which cannot overflow.
[[gnu::always_inline]] inline int64_t shortDecimal(std::string_view d) {
    int64_t v = 0;
    for (char c : d) v = v * 10 + (c - '0');
    return v;
}

// assLane's arithmetic on the start y: y / fontSize rounded (halves away from zero), one less
// for a plain line, within 0..99.
[[gnu::always_inline]] inline int64_t roundLane(double y, int64_t fontSize, bool nick) {
    double lane = std::round(y / double(fontSize));
    if (!nick) lane -= 1;
    if (!(lane > 0)) return 0;
    if (lane > 99) return 99;
    return int64_t(lane);
}

// The same for a whole y of at most 15 digits: exact in a double, as from_chars reads it.
[[gnu::always_inline]] inline int64_t wholeLane(int64_t whole, int64_t fontSize, bool nick) {
    if (fontSize > INT32_MAX) return roundLane(double(whole), fontSize, nick);
    // Below 2^52 the quotient in doubles is never rounded onto or off a half, so rounding it
    // is rounding the exact quotient: floor(y / size + 1/2).
    const int64_t num = 2 * whole + fontSize, den = 2 * fontSize;
    int64_t lane =
        (num <= UINT32_MAX ? int64_t(uint32_t(num) / uint32_t(den)) : num / den) - (nick ? 0 : 1);
    return std::clamp<int64_t>(lane, 0, 99);
}

[[gnu::always_inline]] inline int64_t laneFromY(std::string_view ys, int64_t fontSize, bool nick) {
    const bool neg = ys.starts_with('-');
    const std::string_view mag = ys.substr(neg ? 1 : 0);
    if (!mag.empty() && mag.size() <= 15 &&
        std::all_of(mag.begin(), mag.end(), [](char c) { return isDigit(c); }))
        return neg ? 0 : wholeLane(shortDecimal(mag), fontSize, nick);  // at most -0 lanes
    double y = 0;
    auto res = std::from_chars(ys.data(), ys.data() + ys.size(), y);
    if (res.ec != std::errc() || res.ptr != ys.data() + ys.size() || !std::isfinite(y)) return 0;
    return roundLane(y, fontSize, nick);
}

std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// The Name field has the commas of a nickname as blanks while the .nick.ass text keeps them.
bool startsWithSpeaker(std::string_view text, std::string_view speaker) {
    if (text.size() < speaker.size() + 1 || text[speaker.size()] != ':') return false;
    for (size_t i = 0; i < speaker.size(); ++i)
        if (text[i] != speaker[i] && !(speaker[i] == ' ' && text[i] == ',')) return false;
    return true;
}

// Adds the characters of text to the count of wide ones (U+2E80 on) and narrow ones.
[[gnu::always_inline]] inline void countChars(std::string_view text, int64_t& wide,
                                              int64_t& narrow) {
    const char* p = text.data();
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        if (i + 8 <= n && (loadWord(p + i) & 0x8080808080808080ULL) == 0) {
            narrow += 8;
            i += 8;
            continue;
        }
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x80) {
            ++narrow;
            ++i;
            continue;
        }
        // Leads E3..EF start U+3000..U+FFFF, all wide: most CJK text, checked as decodeRune does.
        if (c >= 0xE3 && c <= 0xEF && i + 2 < n) {
            const auto c1 = static_cast<unsigned char>(p[i + 1]),
                       c2 = static_cast<unsigned char>(p[i + 2]);
            if (c1 >= 0x80 && c1 <= (c == 0xED ? 0x9F : 0xBF) && c2 >= 0x80 && c2 <= 0xBF) {
                ++wide;
                i += 3;
                continue;
            }
        }
        Rune r = decodeRune(text, i);
        i += r.len;
        ++(r.r >= 0x2E80 ? wide : narrow);
    }
}

// Characters of the decimal text of v.
[[gnu::always_inline]] inline int64_t decimalLength(int64_t v) {
    const uint64_t u = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
    int64_t len = v < 0 ? 2 : 1;
    // Compares against powers of ten, which do not wait on each other as divisions would.
    for (uint64_t ten = 10; len < 20 + (v < 0) && u >= ten; ten *= 10) ++len;
    return len;
}

// The width of name "(" uid "):" content, the uid's text idLen characters long.
[[gnu::always_inline]] inline int64_t speakerWidth(std::string_view name, int64_t idLen,
                                                   std::string_view content, int64_t fontSize) {
    // No character runs across the parts: "(" and ":" cannot continue one. Every term has the
    // sign of fontSize, so the total overflows exactly where textWidth's running sum would.
    int64_t wide = 0, narrow = idLen + 3;
    countChars(name, wide, narrow);
    countChars(content, wide, narrow);
    int64_t a = 0, b = 0, w = 0;
    if (__builtin_mul_overflow(wide, fontSize, &a) ||
        __builtin_mul_overflow(narrow, fontSize / 2, &b) || __builtin_add_overflow(a, b, &w))
        return fontSize >= 0 ? std::numeric_limits<int64_t>::max()
                             : std::numeric_limits<int64_t>::min();
    return w;
}

// c / 100 for the two fraction digits, the same doubles the division gives.
constexpr auto kHundredths = [] {
    std::array<double, 100> t{};
    for (int c = 0; c < 100; ++c) t[size_t(c)] = double(c) / 100;
    return t;
}();

// The writer's clocks, H...:MM:SS.CC (nothing to trim), with handAssClock's arithmetic.
[[gnu::always_inline]] inline std::optional<double> writerClock(std::string_view text) {
    const char* p = text.data();
    const size_t n = text.size();
    if (n < 10 || n > 27 || p[n - 9] != ':') return std::nullopt;
    // "MM:SS.CC" in one word, less '0' from each byte: a digit is then 0..9, any other byte more.
    const uint64_t x = loadWord(p + n - 8) ^ 0x3030303030303030ULL;
    constexpr uint64_t lows = 0x7F7F7F7F7F7F7F7FULL, digits = 0x8080008080008080ULL;
    const auto at = [x](int k) { return unsigned(x >> (8 * k)) & 0xFF; };
    if (((((x & lows) + 0x7676767676767676ULL) | x) & digits) != 0 || at(2) != (':' ^ '0') ||
        (at(5) != ('.' ^ '0') && at(5) != (',' ^ '0')) ||
        !std::all_of(p, p + n - 9, [](char c) { return isDigit(c); }))
        return std::nullopt;
    const auto two = [&at](int k) { return double(at(k) * 10 + at(k + 1)); };
    double v = double(shortDecimal({p, n - 9})) * 3600 + two(0) * 60 + two(3);
    return v + kHundredths[at(6) * 10 + at(7)];
}

// For a word of bytes less '0' (the first in the lowest), the digits at its end: a byte that
// is no digit has bit 7 set after the sum.
[[gnu::always_inline]] inline size_t digitRun(uint64_t x) {
    const uint64_t other =
        (((x & 0x7F7F7F7F7F7F7F7FULL) + 0x7676767676767676ULL) | x) & 0x8080808080808080ULL;
    return other == 0 ? 8 : size_t(__builtin_clzll(other)) / 8;
}

// The value of 8 digits less '0', the first in the lowest byte: pairs, then fours, then all.
[[gnu::always_inline]] inline int64_t eightDigits(uint64_t x) {
    x = (x * 10 + (x >> 8)) & 0x00FF00FF00FF00FFULL;
    x = (x * 100 + (x >> 16)) & 0x0000FFFF0000FFFFULL;
    return int64_t((x * 10000 + (x >> 32)) & 0xFFFFFFFFULL);
}

// The writer's speakers, name(uid), as handAssSpeaker splits them, with the uid's value when it
// has at most 18 digits. A line of a file holds no line feed: oneLine skips the search for one.
template <bool oneLine = false>
[[gnu::always_inline]] inline bool splitSpeaker(std::string_view speaker, std::string_view& name,
                                                std::string_view& uid, int64_t* value = nullptr) {
    static constexpr auto kPowers = [] {
        std::array<int64_t, 18> t{};
        for (int64_t k = 0, v = 1; k < 18; ++k, v *= 10) t[size_t(k)] = v;
        return t;
    }();
    // ^(.*)\((\d+)\)$: the "(" is the one before the last run of digits; "." is no line feed.
    const size_t n = speaker.size();
    if (n >= 3 && speaker[n - 1] == ')') {
        size_t j = n - 1;
        int64_t v = 0;
        // The 8 bytes before the ")": a run of up to 7 digits and what comes before it.
        const uint64_t x = n >= 9 ? loadWord(speaker.data() + n - 9) ^ 0x3030303030303030ULL : 0;
        const size_t run = n >= 9 ? digitRun(x) : 8;
        if (run < 8) {
            j -= run;
            v = eightDigits(run > 0 ? x & ~uint64_t(0) << (8 * (8 - run)) : 0);
        } else {
            for (; j > 0 && isDigit(speaker[j - 1]); --j)
                if (n - 1 - j < 18) v += (speaker[j - 1] - '0') * kPowers[n - 1 - j];
        }
        if (value) *value = v;
        if (j < n - 1 && j > 0 && speaker[j - 1] == '(' &&
            (oneLine || std::memchr(speaker.data(), '\n', j - 1) == nullptr)) {
            name = speaker.substr(0, j - 1);
            uid = speaker.substr(j, n - 1 - j);
            return true;
        }
    }
    return false;
}

// A record made where it stays: the compilers build emplace_back's element straight from the
// conversion's result, each member set once (value-initialising it first clears it whole).
struct NewRecord {
    double t;
    int64_t uid;
    std::string_view name, content;
    int64_t lane, width;
    operator danmuRecord() const {
        danmuRecord r;
        r.t = t;
        r.uid = uid;
        r.name.assign(name);
        r.content.assign(content);
        r.lane = lane;
        r.width = width;
        return r;
    }
};

struct Parser {
    enum class Section { other, scriptInfo, styles, events };
    danmuMeta meta;
    std::vector<danmuRecord> records;
    int bad = 0;
    Section section = Section::other;
    std::vector<std::string> styleFormat = defaultStyleFields;
    std::vector<std::string> eventFormat = defaultEventFields;
    // Field indices of the current formats.
    int styleName = 0, styleSize = 2;
    int evStart = 1, evName = 4, evText = 9;
    bool sorted = true;  // records in time order so far
    // Reused for every line, so a line costs no allocation of its own.
    std::string unescaped, key;

    static std::string_view at(const std::vector<std::string_view>& f, int i) {
        return i >= 0 && size_t(i) < f.size() ? f[size_t(i)] : std::string_view();
    }

    static std::vector<std::string> owned(const std::vector<std::string_view>& v) {
        return std::vector<std::string>(v.begin(), v.end());
    }

    void line(std::string_view l) {
        if (l.size() >= 2 && l.front() == '[' && l.back() == ']') {
            size_t b = l.find_first_not_of("[]"), e = l.find_last_not_of("[]");
            const std::string name =
                b == std::string_view::npos ? "" : lowerASCII(l.substr(b, e - b + 1));
            section = name == "script info"                         ? Section::scriptInfo
                      : name == "v4 styles" || name == "v4+ styles" ? Section::styles
                      : name == "events"                            ? Section::events
                                                                    : Section::other;
            return;
        }
        switch (section) {
            case Section::scriptInfo:
                return scriptInfo(l);
            case Section::styles:
                return style(l);
            case Section::events:
                return event(l);
            case Section::other:
                return;
        }
    }

    void scriptInfo(std::string_view l) {
        size_t colon = l.find(':');
        if (colon == std::string_view::npos) return;
        std::string key = lowerASCII(trimView(l.substr(0, colon)));
        if (key != "playresx" && key != "playresy") return;
        // A size below 1 is no layout at all.
        int64_t v = parseDecimal(trimView(l.substr(colon + 1))).value_or(0);
        if (v < 1) v = 0;
        (key == "playresx" ? meta.playResX : meta.playResY) = v;
    }

    void style(std::string_view l) {
        if (isAssKey(l, "Format")) {
            styleFormat = owned(assFields(l, 0));
            styleName = assFieldIndex(styleFormat, "Name");
            styleSize = assFieldIndex(styleFormat, "Fontsize");
            return;
        }
        if (!isAssKey(l, "Style")) return;
        auto f = assFields(l, int(styleFormat.size()));
        auto size = parseDecimal(trimView(at(f, styleSize)));
        if (!size || *size < 1) return;
        if (meta.fontSize == 0 || equalsDanmu(trimView(at(f, styleName)))) meta.fontSize = *size;
    }

    static bool equalsDanmu(std::string_view name) { return lowerASCII(name) == "danmu"; }

    // Escaped braces and guarded backslashes read back as written: the text itself when it
    // has no backslash, else the unescaped copy.
    std::string_view unescape(std::string_view text) {
        if (text.find('\\') == std::string_view::npos) return text;
        unescaped = assUnescapeText(text);
        return unescaped;
    }

    // Flattened: the helpers of one line cost more in calls than in work.
    [[gnu::flatten]] void event(std::string_view l) {
        if (!l.starts_with("Dialogue:") && isAssKey(l, "Format")) {
            eventFormat = owned(assFields(l, 0));
            evStart = assFieldIndex(eventFormat, "Start");
            evName = assFieldIndex(eventFormat, "Name");
            evText = assFieldIndex(eventFormat, "Text");
            return;
        }
        // The writer's lines start so; anything else is judged by the key rules.
        if (!l.starts_with("Dialogue:") && !isAssKey(l, "Dialogue")) return;
        std::array<std::string_view, 3> f;
        pickFields(l, int(eventFormat.size()), {evStart, evName, evText}, f);
        auto start = writerClock(f[0]);
        if (!start) start = fastAssClock(f[0]);
        if (!start) {
            ++bad;
            return;
        }
        const auto [override, restRaw, scan, y] = scanBlock(f[2]);
        const bool nick = scan.nick;
        std::string_view speaker = trim(f[1]);
        std::string_view name = speaker;
        int64_t uid = 0, idLen = 0;  // idLen: length of the uid's text when known
        std::string_view n, u;
        int64_t digits = 0;
        const bool split = splitSpeaker<true>(speaker, n, u, &digits);
        if (split || regexAssSpeaker(speaker, n, u)) {
            if (auto id = u.size() > 18 ? parseDecimal(u)
                          : split       ? std::optional(digits)
                                        : shortDecimal(u)) {
                name = n;
                uid = *id;
                // without leading zeros the digits are the uid's text
                if (u[0] != '0' || u.size() == 1) idLen = int64_t(u.size());
            }
        }
        const std::string_view rest = unescape(restRaw);
        size_t skip = 0;
        if (nick && !speaker.empty()) {
            size_t pos = std::string_view::npos;
            if (rest.size() > speaker.size() && rest[speaker.size()] == ':' &&
                rest.starts_with(speaker)) {
                pos = 0;
            } else {
                key.assign(speaker);
                key += ':';
                pos = findLinear(rest, key);
            }
            if (pos != std::string::npos) {
                skip = pos + speaker.size() + 1;
            } else if (startsWithSpeaker(rest, speaker)) {
                // the nickname as the line shows it, with its commas
                name = rest.substr(0, name.size());
                skip = speaker.size() + 1;
            }
        }
        std::string_view content = trim(rest.substr(skip));
        if (content.empty()) {
            ++bad;
            return;
        }
        if (!records.empty() && *start < records.back().t) sorted = false;
        const int64_t lane = meta.fontSize <= 0 || !scan.moved
                                 ? assLane(override, meta.fontSize, nick)
                             : y >= 0 ? wholeLane(y, meta.fontSize, nick)
                                      : laneFromY(scan.y, meta.fontSize, nick);
        const int64_t width =
            speakerWidth(name, idLen ? idLen : decimalLength(uid), content, meta.fontSize);
        records.emplace_back(NewRecord{*start, uid, name, content, lane, width});
    }
};

}  // namespace

int64_t nickTextWidth(std::string_view name, int64_t uid, std::string_view content,
                      int64_t fontSize) {
    return speakerWidth(name, decimalLength(uid), content, fontSize);
}

std::optional<double> fastAssClock(std::string_view text) {
    if (auto v = handAssClock(text)) return v;
    return parseAssClock(text);
}

std::optional<double> handAssClock(std::string_view text) {
    // ^(\d+):(\d{1,2}):(\d{1,2})(?:[.,](\d{1,3}))?$ of the trimmed text
    if (auto v = writerClock(text)) return v;
    const std::string_view t = trimView(text);
    const char* p = t.data();
    const size_t n = t.size();
    size_t i = 0;
    // Up to most digits from i; their count.
    auto digits = [&](size_t most) {
        const size_t b = i;
        while (i < n && i - b < most && isDigit(p[i])) ++i;
        return i - b;
    };
    const size_t hLen = digits(n);
    if (hLen == 0 || i >= n || p[i++] != ':') return std::nullopt;
    const size_t mAt = i, mLen = digits(2);
    if (mLen == 0 || i >= n || p[i++] != ':') return std::nullopt;
    const size_t sAt = i, sLen = digits(2);
    if (sLen == 0) return std::nullopt;
    size_t fAt = 0, fLen = 0;
    if (i < n && (p[i] == '.' || p[i] == ',')) {
        fAt = ++i;
        fLen = digits(3);
        if (fLen == 0) return std::nullopt;
    }
    if (i != n) return std::nullopt;
    const std::string_view h(p, hLen);
    std::optional<int64_t> hours = hLen <= 18 ? shortDecimal(h) : parseDecimal(h);
    if (!hours) return std::nullopt;
    double v = double(*hours) * 3600 + double(shortDecimal({p + mAt, mLen})) * 60 +
               double(shortDecimal({p + sAt, sLen}));
    static constexpr double kTens[] = {1, 10, 100, 1000};  // exactly what pow gives for them
    if (fLen > 0) v += double(shortDecimal({p + fAt, fLen})) / kTens[fLen];
    return v;
}

bool regexAssSpeaker(std::string_view speaker, std::string_view& name, std::string_view& uid) {
    re2::StringPiece n, u;
    if (!RE2::FullMatch(re2::StringPiece(speaker.data(), speaker.size()), assSpeakerRe(), &n, &u))
        return false;
    name = std::string_view(n.data(), n.size());
    uid = std::string_view(u.data(), u.size());
    return true;
}

bool fastAssSpeaker(std::string_view speaker, std::string_view& name, std::string_view& uid) {
    return handAssSpeaker(speaker, name, uid) || regexAssSpeaker(speaker, name, uid);
}

bool handAssSpeaker(std::string_view speaker, std::string_view& name, std::string_view& uid) {
    return splitSpeaker(speaker, name, uid);
}

int64_t fastAssLane(std::string_view override, int64_t fontSize, bool nick) {
    if (auto lane = handAssLane(override, fontSize, nick)) return *lane;
    return assLane(override, fontSize, nick);
}

std::optional<int64_t> handAssLane(std::string_view override, int64_t fontSize, bool nick) {
    if (fontSize <= 0) return std::nullopt;
    const OverrideScan o = scanOverride(override);
    if (!o.moved) return std::nullopt;
    return laneFromY(o.y, fontSize, nick);
}

Result<assParse> parseAssFile(const std::string& path) {
    FileLineReader lines;
    if (auto err = lines.open(path)) return *err;
    Parser p;
    // Room for every record a file of the writer's lines this size can hold, within reason.
    std::error_code ec;
    if (auto size = std::filesystem::file_size(path, ec); !ec)
        p.records.reserve(size_t(std::min<uintmax_t>(size / 64, 1 << 18)));
    std::string_view l;
    while (lines.next(l)) {
        l = trim(l);  // trailing CRs with the rest of the white space
        if (l.empty() || l[0] == ';') continue;
        p.line(l);
    }
    if (lines.error()) return *lines.error();
    if (p.meta.playResX == 0 || p.meta.playResY == 0)
        return Error("ASS 文件里没有 PlayResX / PlayResY，可能不是弹幕文件");
    if (p.meta.fontSize == 0) return Error("ASS 文件里没找到字幕字号（Style: Danmu）");
    if (p.records.empty()) {
        if (p.bad == 0) return errNoDanmu;
        return Error(goSprintf("ASS 里的 %d 行弹幕都没能解析出来", p.bad));
    }
    auto byTime = [](const danmuRecord& a, const danmuRecord& b) { return a.t < b.t; };
    // The writer's files are in time order already.
    if (!p.sorted) std::stable_sort(p.records.begin(), p.records.end(), byTime);
    p.meta.startTime = nameStartNs(path);
    std::string file = fileNameOf(path);
    if (p.bad > 0) lPrintWarnf("%s 里有 %d 行弹幕没能解析出来，已跳过", file, p.bad);
    lPrintf("已从 %s 还原出 %d 条弹幕（%dx%d，字号 %d，弹幕到 %s）", file, p.records.size(),
            p.meta.playResX, p.meta.playResY, p.meta.fontSize,
            goSprintf("%.3f", p.records.back().t));
    return assParse{p.meta, std::move(p.records)};
}

}  // namespace zl
