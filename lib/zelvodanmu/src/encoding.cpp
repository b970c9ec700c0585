/*
 * Converts bytes to and from text: base64 in the standard and the URL alphabet, and MD5 as
 * lowercase hex. Both base64 encoders share one routine and differ only in alphabet and padding.
 * Decoding covers the padded standard form alone and reports the byte offset at which the input
 * stopped being valid. Nothing here keeps state between calls.
 */
#include "zelvodanmu/encoding.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>

namespace zelvodanmu {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes become four symbols of 6 bits each. A remainder of 1 byte gives 2 symbols and one of
// 2 bytes gives 3, filled up with '=' only when pad is set: "M" becomes "TQ==" padded and "TQ"
// unpadded.
std::string encode(std::string_view in, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    // Goes through uint8_t because char may be signed, and a byte of 0x80 or above would otherwise
    // spread its sign bits over the whole group.
    auto u = [&](size_t k) { return uint32_t(uint8_t(in[k])); };
    for (; i + 3 <= in.size(); i += 3) {
        uint32_t v = u(i) << 16 | u(i + 1) << 8 | u(i + 2);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    size_t rest = in.size() - i;
    if (rest == 1) {
        uint32_t v = u(i) << 16;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        uint32_t v = u(i) << 16 | u(i + 1) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        if (pad) out += '=';
    }
    return out;
}

// Maps a byte to its 6-bit value, with -1 marking bytes outside the alphabet. It is built at
// compile time, so lookups need no initialisation.
constexpr std::array<int8_t, 256> stdTable() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[uint8_t(kStd[i])] = int8_t(i);
    return t;
}

Error illegalAt(size_t pos) {
    return Error(fmt::format("illegal base64 data at input byte {}", pos));
}

}  // namespace

std::string base64Std(std::string_view bytes) {
    return encode(bytes, kStd, true);
}
std::string base64RawURL(std::string_view bytes) {
    return encode(bytes, kURL, false);
}

// Collects symbols in groups of four and writes three bytes per full group. CR and LF are skipped
// anywhere, even between padding signs, but they still count in reported offsets. Empty input
// gives an empty string.
Result<std::string> decodeBase64Std(std::string_view text) {
    static constexpr auto table = stdTable();
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t quantum[4];
    size_t n = 0;     // symbols in the current quantum
    size_t pads = 0;  // '=' seen so far
    size_t lastPos = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') continue;
        lastPos = i;
        if (c == '=') {
            // Padding may only complete a quantum that already holds 2 or 3 symbols.
            if (n + pads < 2) return illegalAt(i);
            ++pads;
            // With 3 symbols a second '=' makes 5 and is refused here; with 2 symbols the third
            // one is.
            if (n + pads > 4) return illegalAt(i);
            continue;
        }
        if (pads > 0) return illegalAt(i);  // data after padding
        int8_t v = table[uint8_t(c)];
        if (v < 0) return illegalAt(i);
        quantum[n++] = uint32_t(v);
        if (n == 4) {
            uint32_t w = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
            out += char(w >> 16);
            out += char(w >> 8 & 0xff);
            out += char(w & 0xff);
            n = 0;
        }
    }
    if (n == 0 && pads == 0) return out;
    // A group left open fails at the position after the last character that was not a line break:
    // "TQ=" holds 2 + 1 and is reported at byte 3.
    if (n + pads != 4) return illegalAt(text.empty() ? 0 : lastPos + 1);
    // Two symbols carry 12 bits, of which the top 8 are the byte; the 4 left over are dropped
    // unchecked, so "TQ==" and "TR==" both give "M".
    if (n == 2) {
        uint32_t w = quantum[0] << 18 | quantum[1] << 12;
        out += char(w >> 16);
    } else if (n == 3) {
        uint32_t w = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6;
        out += char(w >> 16);
        out += char(w >> 8 & 0xff);
    }
    return out;
}

std::string md5Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

}  // namespace zelvodanmu
