/*
 * Writes JSON text straight into a string, without building a document first. JsonOut shares one
 * flag, first_, among its methods: when true, the next item takes no comma. Opening a container or
 * writing a key sets it, and writing a value or closing a container clears it. Nesting is not
 * checked, so callers must pair the begin and end calls and write one value after each key.
 */
#include "web/json_out.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace zl::web {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0.
size_t utf8Length(std::string_view s, size_t i) {
    // Needs i inside s. The ranges refuse overlong forms (C0, C1, E0 80, F0 80), surrogates (ED A0
    // and up) and code points above U+10FFFF (F4 90 and up); cont also refuses a sequence cut off
    // by the end of s.
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    size_t left = s.size() - i;
    auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return k < left && b(k) >= lo && b(k) <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

}  // namespace

namespace {

// True for bytes that can be copied unescaped. '<', '>' and '&' are valid in JSON but are escaped
// here as well.
bool plainByte(unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
    // Remembers where this string starts, so that the bad UTF-8 path can take back all it wrote,
    // the opening quote included.
    size_t mark = out.size();
    out += '"';
    // Unescaped bytes are copied in runs. For a"b, the quote at 1 first flushes "a", then the
    // escape is written and run becomes 2; the final append adds "b".
    size_t run = 0;  // start of the bytes not yet copied
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (plainByte(c)) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            size_t n = utf8Length(s, i);
            if (n == 0) {
                // Bad UTF-8: the library's replacement rules, whatever they are, apply.
                out.resize(mark);
                out += goJSON(nlohmann::ordered_json(std::string(s)));
                return;
            }
            // Other well-formed sequences join the run, even those that start with E2, such as the
            // euro sign (E2 82 AC).
            if (!(n == 3 && c == 0xE2 && s[i + 1] == '\x80' &&
                  (s[i + 2] == '\xa8' || s[i + 2] == '\xa9'))) {
                i += n;
                continue;
            }
        }
        out.append(s.data() + run, i - run);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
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
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            case 0xE2:  // U+2028 or U+2029
                out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
                // Skips two of the three bytes; the increment after the switch skips the third.
                i += 2;
                break;
            default: {
                static const char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        ++i;
        run = i;
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

void JsonOut::comma() {
    if (!first_) out_ += ',';
    first_ = false;
}

// comma runs before the flag is set, because the container is itself an item of its parent. An
// object with a = 1 and b = [2, 3] thus comes out as {"a":1,"b":[2,3]}.
JsonOut& JsonOut::beginObject() {
    comma();
    out_ += '{';
    first_ = true;
    return *this;
}
JsonOut& JsonOut::endObject() {
    out_ += '}';
    // The closed container was an item, so a following sibling needs a comma, even when the
    // container was empty.
    first_ = false;
    return *this;
}
JsonOut& JsonOut::beginArray() {
    comma();
    out_ += '[';
    first_ = true;
    return *this;
}
JsonOut& JsonOut::endArray() {
    out_ += ']';
    first_ = false;
    return *this;
}
JsonOut& JsonOut::key(std::string_view k) {
    if (!first_) out_ += ',';
    // Keys are the program's own names, plain ASCII: copied as they are.
    out_ += '"';
    out_.append(k);
    out_.append("\":", 2);
    first_ = true;  // the value that follows takes no comma
    return *this;
}
JsonOut& JsonOut::value(std::string_view s) {
    comma();
    appendJSONString(out_, s);
    return *this;
}
JsonOut& JsonOut::value(bool b) {
    comma();
    out_ += b ? "true" : "false";
    return *this;
}
JsonOut& JsonOut::value(int64_t n) {
    comma();
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room and ec needs no test.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, end);
    return *this;
}
JsonOut& JsonOut::value(double d) {
    comma();
    // The library's number format applies: 1.0 stays "1.0", and NaN or infinity is written as
    // null.
    out_ += nlohmann::ordered_json(d).dump();
    return *this;
}
JsonOut& JsonOut::null() {
    comma();
    out_ += "null";
    return *this;
}
// The text is copied unchecked, so it must be exactly one complete JSON value.
JsonOut& JsonOut::raw(std::string_view json) {
    comma();
    out_.append(json);
    return *this;
}

}  // namespace zl::web
