/*
 * Formats text by the rules of Go's fmt package, and holds the quoting, trimming and escaping
 * helpers that go with it. goSprintfArgs parses each directive into a Spec and a verb, and
 * formatOne picks a formatter from the verb and the argument's variant index; pad applies the
 * width last. Mistakes in a format, such as a wrong type or a missing argument, become visible
 * "%!" text in the output and don't throw. decodeRune underlies width counting, precision cuts and
 * quoting, so all three agree on what one character is.
 */
#include "core/gotext.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace zl {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the rune and its length, or -1 and 1 when invalid.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {c, 1};
    // Lead bytes 0x80 to 0xC1 get 0: they are continuation bytes, or could only start an overlong
    // two-byte form.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || c > 0xF4 || i + n > s.size()) return {-1, 1};
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E4
    // BD A0 gives 4, then 0x13D, then U+4F60.
    int32_t r = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return {-1, 1};
        r = (r << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms, values above U+10FFFF and surrogates, which have the right bit
    // pattern but are not valid UTF-8.
    if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
        (r >= 0xD800 && r <= 0xDFFF))
        return {-1, 1};
    return {r, n};
}

// Refuses control characters and some invisible ones, such as the no-break space, soft hyphen,
// zero-width characters and byte order mark. goQuote writes those as escapes.
bool printableRune(int32_t r) {
    if (r < 0x20 || r == 0x7F) return false;
    if (r >= 0x80 && r <= 0xA0) return false;
    if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
    if (r >= 0x200B && r <= 0x200F) return false;
    return true;
}

// Counts characters, not bytes or screen columns; each invalid byte counts as one.
size_t runeCount(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); i += decodeRune(s, i).second) ++n;
    return n;
}

// One parsed directive. -1 means not given, which must stay distinct from an explicit 0: "%.0f"
// prints no decimals, while "%f" prints six.
struct Spec {
    bool minus = false, plus = false, zero = false, space = false, sharp = false;
    int width = -1, prec = -1;
};

// Widens body to sp.width characters and never shortens it. The minus flag wins over the zero
// flag.
std::string pad(std::string body, const Spec& sp, bool numeric) {
    if (sp.width < 0) return body;
    size_t len = runeCount(body);
    if (len >= size_t(sp.width)) return body;
    size_t fill = size_t(sp.width) - len;
    if (sp.minus) return body + std::string(fill, ' ');
    if (sp.zero && numeric) {
        // Zeros go between the sign and the digits: "-5" at width 4 becomes "-005".
        size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
        return body.substr(0, signLen) + std::string(fill, '0') + body.substr(signLen);
    }
    return std::string(fill, ' ') + body;
}

std::string formatFloatG(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    // Go's %v for floats: shortest representation, exponent form outside [1e-4, 1e21).
    double a = std::fabs(d);
    if (a != 0 && (a < 1e-4 || a >= 1e21)) {
        // shortest digits from fmt, reshaped into Go's e+XX form
        std::string s = fmt::format("{}", d);
        auto e = s.find('e');
        if (e == std::string::npos) return s;
        // Splits at the exponent so it can be given an explicit sign and at least two digits, as
        // in "1e+21".
        std::string mant = s.substr(0, e), ex = s.substr(e + 1);
        char sign = '+';
        if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) {
            sign = ex[0];
            ex = ex.substr(1);
        }
        if (ex.size() < 2) ex = "0" + ex;
        return mant + "e" + sign + ex;
    }
    std::string s = fmt::format("{}", d);
    // fmt switches to exponents from 1e16 on; those doubles are whole numbers
    if (s.find('e') != std::string::npos) s = fmt::format("{:.0f}", d);
    return s;
}

std::string typeName(const GoArg& a) {
    // The case numbers follow the order of the alternatives in GoArg's variant; goText and
    // formatOne depend on the same order.
    switch (a.v.index()) {
        case 0:
            return "int";
        case 1:
            return "uint";
        case 2:
            return "float64";
        case 3:
            return "bool";
        default:
            return "string";
    }
}

// The text for a verb that does not fit its argument: "%d" with the string "x" gives
// "%!d(string=x)".
std::string badVerb(char verb, const GoArg& a) {
    return std::string("%!") + verb + "(" + typeName(a) + "=" + goText(a) + ")";
}

// Takes only arguments with index 0 or 1; std::get throws for any other. Sign and magnitude are
// kept apart, so negative numbers in hex print as "-ff" and not as two's complement.
std::string formatInt(const GoArg& a, char verb, const Spec& sp) {
    bool neg = false;
    uint64_t mag = 0;
    if (a.v.index() == 0) {
        int64_t i = std::get<0>(a.v);
        neg = i < 0;
        // Negating in unsigned arithmetic avoids overflow for the smallest int64_t, whose
        // magnitude does not fit in int64_t.
        mag = neg ? uint64_t(0) - uint64_t(i) : uint64_t(i);
    } else {
        mag = std::get<1>(a.v);
    }
    std::string digits;
    switch (verb) {
        case 'x':
            digits = fmt::format("{:x}", mag);
            break;
        case 'X':
            digits = fmt::format("{:X}", mag);
            break;
        case 'o':
            digits = fmt::format("{:o}", mag);
            break;
        case 'b':
            digits = fmt::format("{:b}", mag);
            break;
        default:
            digits = fmt::format("{}", mag);
            break;
    }
    // Precision is a minimum number of digits: "%.3d" with 7 gives "007". The 0x prefix is added
    // afterwards and so is not counted.
    if (sp.prec >= 0 && digits.size() < size_t(sp.prec))
        digits = std::string(size_t(sp.prec) - digits.size(), '0') + digits;
    if (sp.sharp && (verb == 'x' || verb == 'X')) digits = (verb == 'x' ? "0x" : "0X") + digits;
    std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
    // An explicit precision turns off zero padding: "%06.3d" with 7 gives three spaces and "007".
    return pad(sign + digits, sp, sp.prec < 0);
}

std::string formatFloat(double d, char verb, const Spec& sp) {
    if (verb == 'v') return pad(formatFloatG(d), sp, true);
    // The default of 6 serves 'e' and 'f'; 'g' without a precision takes the shortest form
    // instead.
    int prec = sp.prec < 0 ? 6 : sp.prec;
    std::string s;
    if (std::isnan(d)) {
        s = "NaN";
    } else if (std::isinf(d)) {
        s = d > 0 ? "+Inf" : "-Inf";
    } else if (verb == 'e') {
        s = fmt::sprintf("%.*e", prec, d);
    } else if (verb == 'g') {
        s = sp.prec < 0 ? formatFloatG(d) : fmt::sprintf("%.*g", prec, d);
    } else {
        s = fmt::sprintf("%.*f", prec, d);
    }
    if (sp.plus && d >= 0) s = "+" + s;
    return pad(s, sp, true);
}

std::string formatOne(const GoArg& a, char verb, const Spec& sp) {
    const auto idx = a.v.index();
    if (verb == 'v') {
        // A non-empty plusText replaces the normal text for "%+v", whatever type the argument has.
        if (sp.plus && !a.plusText.empty()) return pad(a.plusText, sp, false);
        if (idx == 2) return formatFloat(std::get<2>(a.v), 'v', sp);
        if (idx <= 1) return formatInt(a, 'd', sp);
        return pad(goText(a), sp, false);
    }
    switch (verb) {
        case 'd':
        case 'x':
        case 'X':
        case 'o':
        case 'b':
            if (idx <= 1) return formatInt(a, verb, sp);
            // A string in hex is written byte by byte, two digits each: "AB" gives "4142".
            if (idx == 4 && (verb == 'x' || verb == 'X')) {
                std::string out;
                for (unsigned char c : std::get<4>(a.v))
                    out += verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
                return pad(out, sp, false);
            }
            return badVerb(verb, a);
        case 's':
            if (idx == 4) {
                std::string s = std::get<4>(a.v);
                // Precision on a string limits characters, not bytes, so the cut never splits a
                // valid UTF-8 sequence.
                if (sp.prec >= 0) {
                    size_t i = 0, n = 0;
                    while (i < s.size() && n < size_t(sp.prec)) i += decodeRune(s, i).second, ++n;
                    s.resize(i);
                }
                return pad(s, sp, false);
            }
            return badVerb(verb, a);
        case 'q':
            if (idx == 4) return pad(goQuote(std::get<4>(a.v)), sp, false);
            return badVerb(verb, a);
        case 'f':
        case 'F':
        case 'e':
        case 'g':
            // 'F' is folded into 'f' here, so formatFloat needs no case for it.
            if (idx == 2) return formatFloat(std::get<2>(a.v), verb == 'F' ? 'f' : verb, sp);
            return badVerb(verb, a);
        case 't':
            if (idx == 3) return pad(std::get<3>(a.v) ? "true" : "false", sp, false);
            return badVerb(verb, a);
        case 'c':
            if (idx <= 1) {
                // An unsigned value too large for int64_t turns negative here, and the range check
                // below replaces it.
                int64_t r = idx == 0 ? std::get<0>(a.v) : int64_t(std::get<1>(a.v));
                std::string out;
                // Values that are no valid code point become U+FFFD, so the encoder below always
                // writes valid UTF-8.
                if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
                if (r < 0x80) {
                    out += char(r);
                } else if (r < 0x800) {
                    out += char(0xC0 | (r >> 6));
                    out += char(0x80 | (r & 0x3F));
                } else if (r < 0x10000) {
                    // Six bits go into each continuation byte: U+4F60 gives E4 BD A0, the reverse
                    // of decodeRune.
                    out += char(0xE0 | (r >> 12));
                    out += char(0x80 | ((r >> 6) & 0x3F));
                    out += char(0x80 | (r & 0x3F));
                } else {
                    out += char(0xF0 | (r >> 18));
                    out += char(0x80 | ((r >> 12) & 0x3F));
                    out += char(0x80 | ((r >> 6) & 0x3F));
                    out += char(0x80 | (r & 0x3F));
                }
                return pad(out, sp, false);
            }
            return badVerb(verb, a);
        default:
            return badVerb(verb, a);
    }
}

}  // namespace

// Puts s in double quotes with Go-style escapes. Valid printable characters are copied with their
// original bytes.
std::string goQuote(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        auto [r, n] = decodeRune(s, i);
        if (r < 0) {
            // An invalid byte is shown as \x and two digits, and only that byte is skipped, so
            // decoding resumes at the next one.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            i += 1;
            continue;
        }
        switch (r) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (printableRune(r)) {
                    out.append(s.substr(i, n));
                } else if (r < 0x80) {
                    out += fmt::format("\\x{:02x}", r);
                } else if (r < 0x10000) {
                    out += fmt::format("\\u{:04x}", r);
                } else {
                    out += fmt::format("\\U{:08x}", r);
                }
        }
        i += n;
    }
    out += '"';
    return out;
}

// The plain text of a value without width or flags; goJoin, "%v" for strings and bools, and the
// "%!" notes use it.
std::string goText(const GoArg& a) {
    switch (a.v.index()) {
        case 0:
            return std::to_string(std::get<0>(a.v));
        case 1:
            return std::to_string(std::get<1>(a.v));
        case 2:
            return formatFloatG(std::get<2>(a.v));
        case 3:
            return std::get<3>(a.v) ? "true" : "false";
        default:
            return std::get<4>(a.v);
    }
}

// Walks the format once, with argi as the next unused argument. For example, "%05.1f|%s" with only
// 3.14159 gives "003.1|%!s(MISSING)".
std::string goSprintfArgs(std::string_view f, const std::vector<GoArg>& args) {
    std::string out;
    size_t argi = 0;
    for (size_t i = 0; i < f.size();) {
        if (f[i] != '%') {
            size_t j = f.find('%', i);
            if (j == std::string_view::npos) j = f.size();
            out.append(f.substr(i, j - i));
            i = j;
            continue;
        }
        ++i;
        if (i >= f.size()) {
            out += "%!(NOVERB)";
            break;
        }
        Spec sp;
        // Flags may come in any order and repeat. A leading 0 is taken here, so it is never read
        // as part of the width.
        for (; i < f.size(); ++i) {
            char c = f[i];
            if (c == '-')
                sp.minus = true;
            else if (c == '+')
                sp.plus = true;
            else if (c == '0')
                sp.zero = true;
            else if (c == ' ')
                sp.space = true;
            else if (c == '#')
                sp.sharp = true;
            else
                break;
        }
        // Reads a width or precision, either as digits or, for '*', from the next argument. With
        // neither, dst keeps its value.
        auto readNum = [&](int& dst) {
            if (i < f.size() && f[i] == '*') {
                ++i;
                if (argi < args.size() && args[argi].v.index() == 0)
                    dst = int(std::clamp<int64_t>(std::get<0>(args[argi].v), -1000000, 1000000));
                // The argument is used up even when it is not a signed integer; dst then stays as
                // it was.
                ++argi;
                return;
            }
            int n = -1;
            while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
                n = (n < 0 ? 0 : n) * 10 + (f[i] - '0');
                // The cap applies after each digit, so n * 10 cannot overflow an int however long
                // the number is.
                if (n > 1000000) n = 1000000;
                ++i;
            }
            if (n >= 0) dst = n;
        };
        readNum(sp.width);
        if (i < f.size() && f[i] == '.') {
            ++i;
            // A bare "." therefore means precision 0, not the default.
            sp.prec = 0;
            readNum(sp.prec);
        }
        if (i >= f.size()) {
            out += "%!(NOVERB)";
            break;
        }
        char verb = f[i++];
        // "%%" uses no argument, so it is handled before the check for missing ones.
        if (verb == '%') {
            out += '%';
            continue;
        }
        if (argi >= args.size()) {
            out += std::string("%!") + verb + "(MISSING)";
            continue;
        }
        out += formatOne(args[argi++], verb, sp);
    }
    // Unused arguments are listed at the end: "a" with a spare 7 gives "a%!(EXTRA int=7)".
    if (argi < args.size()) {
        out += "%!(EXTRA ";
        for (size_t k = argi; k < args.size(); ++k) {
            if (k > argi) out += ", ";
            out += typeName(args[k]) + "=" + goText(args[k]);
        }
        out += ")";
    }
    return out;
}

std::string goJoin(const std::vector<GoArg>& values) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        // One space goes between each pair of values, strings included; an empty list gives an
        // empty string.
        if (i) out += ' ';
        out += goText(values[i]);
    }
    return out;
}

namespace {

// Length of the UTF-8 encoded space at s[i] (Go's unicode.IsSpace), or 0.
size_t spaceAt(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The range from tab to carriage return also covers line feed, vertical tab and form feed.
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    // C2 85 and C2 A0 encode U+0085 and U+00A0. at() does no bounds check, so the length is tested
    // before each use.
    if (c == 0xC2 && i + 1 < s.size() && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (i + 2 >= s.size()) return 0;
    // cp stays 0 unless the three bytes form a sequence, and 0 matches no space below. E3 80 80
    // gives U+3000.
    uint32_t cp = 0;
    if ((c & 0xF0) == 0xE0 && (at(1) & 0xC0) == 0x80 && (at(2) & 0xC0) == 0x80)
        cp = (uint32_t(c & 0x0F) << 12) | (uint32_t(at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                 cp == 0x202F || cp == 0x205F || cp == 0x3000;
    return space ? 3 : 0;
}

// Length of the space that ends at s[e-1], or 0.
size_t spaceBefore(std::string_view s, size_t e) {
    // Tries each encoded length, and accepts one only if the space fills exactly the last n bytes.
    // For a trailing U+3000, n = 1 and 2 land on continuation bytes and fail; n = 3 matches.
    for (size_t n = 1; n <= 3 && n <= e; ++n)
        if (spaceAt(s, e - n) == n) return n;
    return 0;
}

}  // namespace

std::string trimSpace(std::string_view s) {
    size_t b = 0, e = s.size();
    // b and e close in from both ends. Text made only of spaces leaves b equal to e, and the
    // result is empty.
    while (b < e) {
        size_t n = spaceAt(s.substr(0, e), b);
        if (n == 0) break;
        b += n;
    }
    while (e > b) {
        size_t n = spaceBefore(s.substr(0, e), e);
        if (n == 0 || e - n < b) break;
        e -= n;
    }
    return std::string(s.substr(b, e - b));
}

std::string toLower(std::string_view s) {
    std::string out(s);
    // Works on single bytes, so in the "C" locale only ASCII letters change and UTF-8 text passes
    // through. The cast matters because tolower is undefined for negative values other than EOF.
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string toUpper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Makes control characters and Unicode line separators visible, so the result stays on one line.
// Backslashes are not escaped, so the original cannot always be recovered from it.
std::string escapeControls(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else if (c == 0xC2 && i + 1 < s.size() &&
                   (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0x80) {
            unsigned char d = static_cast<unsigned char>(s[++i]);  // U+0080..U+009F
            out += "\\u00";
            out += hex[d >> 4];
            out += hex[d & 15];
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            // E2 80 A8 and E2 80 A9 are the line and paragraph separators; other sequences
            // starting with E2 are copied byte by byte below.
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += char(c);
        }
    }
    return out;
}

}  // namespace zl
