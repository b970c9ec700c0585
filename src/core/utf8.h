#pragma once
// UTF-8 decoding with the usual rule for bad input: an invalid byte reads as U+FFFD, one byte
// long, so every text has a character count and width whatever it holds.
#include <cstddef>
#include <string_view>

namespace zl {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
    char32_t r;
    size_t len;  // bytes taken, at least 1
};

// The character at s[i] (i < s.size()).
inline Rune decodeRune(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (c < 0x80) return {c, 1};
    size_t left = s.size() - i;
    auto cont = [&](size_t k, unsigned char lo, unsigned char hi) {
        return k < left && b(k) >= lo && b(k) <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) {
        if (cont(1, 0x80, 0xBF)) return {char32_t(c & 0x1F) << 6 | (b(1) & 0x3F), 2};
    } else if (c >= 0xE0 && c <= 0xEF) {
        unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        if (cont(1, lo, hi) && cont(2, 0x80, 0xBF))
            return {char32_t(c & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F), 3};
    } else if (c >= 0xF0 && c <= 0xF4) {
        unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        if (cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF))
            return {char32_t(c & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 |
                        char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F),
                    4};
    }
    return {kRuneError, 1};
}

// Number of characters, bad bytes counted one each.
inline size_t runeCount(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++n) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        i += decodeRune(s, i).len;
    }
    return n;
}

}  // namespace zl
