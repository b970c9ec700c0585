/*
 * Reads and writes the pieces of ASS subtitle lines. For reading, it splits lines into fields,
 * finds fields by name, turns clock text into seconds, and derives a lane from the \move in an
 * override block. For writing, it escapes outside text so that it stays on one line and opens no
 * override block, and it measures text in font units. The splitting functions return views into
 * the caller's text, which must outlive them.
 */
#include "danmu/ass_lines.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "core/utf8.h"

namespace zl {

const std::vector<std::string> defaultStyleFields = {
    "Name",       "Fontname", "Fontsize", "PrimaryColour", "SecondaryColour", "OutlineColour",
    "BackColour", "Bold",     "Italic",   "Underline",     "StrikeOut",       "ScaleX",
    "ScaleY",     "Spacing",  "Angle",    "BorderStyle",   "Outline",         "Shadow",
    "Alignment",  "MarginL",  "MarginR",  "MarginV",       "Encoding"};
// Positions count: Start is 1 and Text is 9. Text comes last because assFields leaves commas alone
// only in the last field.
const std::vector<std::string> defaultEventFields = {
    "Layer", "Start", "End", "Style", "Name", "MarginL", "MarginR", "MarginV", "Effect", "Text"};

namespace {

// The expressions only name ASCII, so they run on bytes: bad UTF-8 in a file cannot make them
// fail differently from good text.
RE2::Options byteOptions() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
}

const RE2& assClockRe() {
    // Minutes and seconds are limited to two digits but not to 59, so "0:75:00" matches and reads
    // as 4500 seconds.
    static const RE2 re(R"(^(\d+):(\d{1,2}):(\d{1,2})(?:[.,](\d{1,3}))?$)", byteOptions());
    return re;
}

const RE2& assMoveRe() {
    // [\d.]+ also matches "1.2.3"; parseFloat turns such text away later.
    static const RE2 re(
        R"(\\move\(\s*(-?[\d.]+)\s*,\s*(-?[\d.]+)\s*,\s*(-?[\d.]+)\s*,\s*(-?[\d.]+)\s*\))",
        byteOptions());
    return re;
}

// Compiled with the program, not on first use.
[[maybe_unused]] const bool compiledAtStart = (assClockRe(), assMoveRe(), true);

bool isSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Folds ASCII letters only; other bytes must be equal.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = x - 'A' + 'a';
        if (y >= 'A' && y <= 'Z') y = y - 'A' + 'a';
        if (x != y) return false;
    }
    return true;
}

std::optional<double> parseFloat(std::string_view s) {
    double d = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), d);
    // from_chars stops at the first character that does not fit, so the whole text must have been
    // used: "1.2.3" stops after "1.2" and gives nothing.
    if (res.ec != std::errc() || res.ptr != s.data() + s.size() || !std::isfinite(d))
        return std::nullopt;
    return d;
}

}  // namespace

std::string_view trimView(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && isSpace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && isSpace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Returns the first position of needle, or npos, in time linear in both lengths.
size_t findLinear(std::string_view text, std::string_view needle) {
    if (needle.empty()) return 0;
    if (needle.size() > text.size()) return std::string_view::npos;
    if (needle.size() <= 16) return text.find(needle);  // short: the plain search is linear
    // Knuth-Morris-Pratt.
    std::vector<uint32_t> fail(needle.size(), 0);
    // fail[i] is the length of the longest proper prefix of needle that also ends at i; for "abab"
    // the table is 0, 0, 1, 2.
    for (size_t i = 1, k = 0; i < needle.size(); ++i) {
        while (k > 0 && needle[i] != needle[k]) k = fail[k - 1];
        if (needle[i] == needle[k]) ++k;
        fail[i] = uint32_t(k);
    }
    // A mismatch lowers k through the table and never moves i back, which keeps the search linear.
    for (size_t i = 0, k = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != needle[k]) k = fail[k - 1];
        if (text[i] == needle[k]) ++k;
        // The match ends at i, so it began k - 1 bytes earlier.
        if (k == needle.size()) return i + 1 - k;
    }
    return std::string_view::npos;
}

// Takes an optional sign and then digits only; empty text, a lone sign, blanks and values outside
// int64_t give nothing.
std::optional<int64_t> parseDecimal(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    // The negative side reaches one further, so that the smallest int64_t can be read.
    const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                               : uint64_t(std::numeric_limits<int64_t>::max());
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = unsigned(c - '0');
        // Tested before the multiplication, so v never passes limit. With v at 922337203685477580
        // and a positive sign, a next digit of 7 still fits and 8 is refused.
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    // Negating while still unsigned avoids signed overflow for the smallest value.
    return neg ? int64_t(0 - v) : int64_t(v);
}

// Gives seconds from h:mm:ss with an optional fraction: "0:01:02.50" is 60 + 2 + 50/100 = 62.5.
std::optional<double> parseAssClock(std::string_view text) {
    re2::StringPiece hp, mp, sp, fp;
    std::string_view t = trimView(text);
    if (!RE2::FullMatch(re2::StringPiece(t.data(), t.size()), assClockRe(), &hp, &mp, &sp, &fp))
        return std::nullopt;
    std::string_view h(hp.data(), hp.size()), m(mp.data(), mp.size()), s(sp.data(), sp.size()),
        frac(fp.data(), fp.size());
    auto hours = parseDecimal(h);
    // Only the hours can be too long for int64_t; the pattern holds the other groups to three
    // digits, so they are dereferenced unchecked.
    if (!hours) return std::nullopt;
    double v = double(*hours) * 3600 + double(*parseDecimal(m)) * 60 + double(*parseDecimal(s));
    // Dividing by the number of digits written keeps leading zeros meaningful: ".5" is 0.5 and
    // ".05" is 0.05.
    if (!frac.empty()) v += double(*parseDecimal(frac)) / std::pow(10.0, double(frac.size()));
    return v;
}

// Splits what follows the first colon at commas. With count above 0 the last field keeps its
// commas: "Dialogue: 0,a,b,c" with count 3 gives "0", "a" and "b,c". Fewer commas give fewer
// fields than count, so check the size before indexing.
std::vector<std::string_view> assFields(std::string_view line, int count) {
    size_t colon = line.find(':');
    std::string_view rest = colon == std::string_view::npos ? line : line.substr(colon + 1);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    std::vector<std::string_view> out;
    for (;;) {
        if (count > 0 && int(out.size()) == count - 1) break;
        size_t comma = rest.find(',');
        if (comma == std::string_view::npos) break;
        out.push_back(rest.substr(0, comma));
        rest.remove_prefix(comma + 1);
    }
    out.push_back(rest);
    return out;
}

bool isAssKey(std::string_view line, std::string_view key) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    return equalFold(trimView(line.substr(0, colon)), key);
}

// Gives the position of the first field with that name, blanks and ASCII case aside, or -1.
int assFieldIndex(const std::vector<std::string_view>& format, std::string_view name) {
    for (size_t i = 0; i < format.size(); ++i)
        if (equalFold(trimView(format[i]), name)) return int(i);
    return -1;
}

int assFieldIndex(const std::vector<std::string>& format, std::string_view name) {
    for (size_t i = 0; i < format.size(); ++i)
        if (equalFold(trimView(format[i]), name)) return int(i);
    return -1;
}

// Separates a leading override block from the text: "{\an8}hi" gives "\an8" and "hi". Later blocks
// stay in the text, and a brace that is never closed counts as text.
std::pair<std::string_view, std::string_view> splitAssOverride(std::string_view text) {
    if (text.empty() || text[0] != '{') return {{}, text};
    size_t close = text.find('}');
    if (close == std::string_view::npos) return {{}, text};
    return {text.substr(1, close - 1), text.substr(close + 1)};
}

// Divides the first y of the first well-formed \move by the font size, rounds it, and takes one
// off when nick is false. With y 100 and size 50 the lane is 2, or 1 without nick. The result is
// held to 0..99, and 0 also stands for no usable \move.
int64_t assLane(std::string_view override, int64_t fontSize, bool nick) {
    if (fontSize <= 0) return 0;
    // Every match starts at a "\\move(": trying those places in order finds the leftmost match
    // without an unanchored search over the whole text.
    re2::StringPiece text(override.data(), override.size()), groups[3];
    bool found = false;
    for (size_t at = 0; !found;) {
        size_t pos = findLinear(override.substr(at), "\\move(");
        if (pos == std::string_view::npos) break;
        at += pos;
        found = assMoveRe().Match(text, at, text.size(), RE2::ANCHOR_START, groups, 3);
        // Steps past a \move( that did not match, so the next search finds a later one.
        ++at;
    }
    if (!found) return 0;
    // Group 2 is the second number, the y at which the move starts.
    auto y = parseFloat(std::string_view(groups[2].data(), groups[2].size()));
    if (!y) return 0;
    double lane = std::round(*y / double(fontSize));
    if (!nick) lane -= 1;
    if (!(lane > 0)) return 0;
    // Capping before the cast matters, because a double too large for int64_t has no defined
    // conversion.
    if (lane > 99) return 99;
    return int64_t(lane);
}

std::string speakerText(std::string_view name, int64_t uid, std::string_view content) {
    std::string out;
    // An int64_t takes up to 20 characters and the punctuation 3, so 24 spare bytes save a second
    // allocation.
    out.reserve(name.size() + content.size() + 24);
    out.append(name);
    out += '(';
    out += std::to_string(uid);
    out += "):";
    out.append(content);
    return out;
}

// Counts characters from U+2E80 up as one font size and the others as half, rounded down: "a中" at
// size 25 is 12 + 25 = 37. A bad byte decodes to U+FFFD and so counts as wide.
int64_t textWidth(std::string_view text, int64_t fontSize) {
    int64_t w = 0, half = fontSize / 2;
    for (size_t i = 0; i < text.size();) {
        Rune r = static_cast<unsigned char>(text[i]) < 0x80 ? Rune{char32_t(text[i]), 1}
                                                            : decodeRune(text, i);
        i += r.len;
        // On overflow the sum stops at the limit on its side instead of wrapping.
        if (__builtin_add_overflow(w, r.r >= 0x2E80 ? fontSize : half, &w))
            return fontSize >= 0 ? std::numeric_limits<int64_t>::max()
                                 : std::numeric_limits<int64_t>::min();
    }
    return w;
}

namespace {

// Bytes that need a change: line breaks always, plus extra.
struct ByteSet {
    bool has[256] = {};
    constexpr explicit ByteSet(std::string_view extra) {
        has[size_t('\r')] = has[size_t('\n')] = true;
        for (char c : extra) has[static_cast<unsigned char>(c)] = true;
    }
};
// A NUL would end the text where the renderer reads it.
constexpr ByteSet kEscaped(std::string_view("{}\\\0", 4)), kField(",");

// Written after every backslash of outside text so that none starts an escape (\N, \h, ...);
// a zero-width word joiner, which the renderer draws as nothing.
constexpr std::string_view kBackslashGuard = "\xE2\x81\xA0";

// Copies text to out, turning line breaks into one blank each (CR LF as one) and handing the
// other bytes of the set to fn.
template <class Fn>
void appendReplacing(std::string& out, std::string_view text, const ByteSet& set, Fn fn) {
    // start is the first byte not yet copied; unchanged runs go out in one append.
    size_t start = 0;
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (!set.has[static_cast<unsigned char>(c)]) continue;
        out.append(text.data() + start, i - start);
        if (c == '\r' || c == '\n') {
            out += ' ';
            // Skips the LF of a CR LF pair, which would otherwise give a second blank.
            if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
        } else {
            fn(out, c);
        }
        start = i + 1;
    }
    out.append(text.data() + start, n - start);
}

}  // namespace

void appendAssEscaped(std::string& out, std::string_view text) {
    appendReplacing(out, text, kEscaped, [](std::string& o, char c) {
        if (c == '\0') {
            // U+FFFD stands in for a NUL.
            o += "\xEF\xBF\xBD";
        } else if (c == '\\') {
            o += '\\';
            // With the guard after the backslash, an outside "\N" no longer reads as a line break.
            o += kBackslashGuard;
        } else {
            o += '\\';
            o += c;
        }
    });
}

// A comma inside a field would end it early and shift the fields after it, so it becomes a blank
// like a line break.
void appendAssField(std::string& out, std::string_view text) {
    appendReplacing(out, text, kField, [](std::string& o, char) { o += ' '; });
}

std::string assEscapeText(std::string_view text) {
    std::string out;
    appendAssEscaped(out, text);
    return out;
}

// Undoes the backslash and brace escapes of appendAssEscaped; line breaks turned into blanks and
// replaced NULs do not come back. Other backslashes are kept.
std::string assUnescapeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && text.substr(i + 1, kBackslashGuard.size()) == kBackslashGuard) {
            out += '\\';
            // Skips the guard's three bytes; the loop's own step passes the backslash.
            i += kBackslashGuard.size();
            continue;
        }
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '{' || text[i + 1] == '}'))
            ++i;
        out += text[i];
    }
    return out;
}

std::string assFieldText(std::string_view text) {
    std::string out;
    appendAssField(out, text);
    return out;
}

}  // namespace zl
