/*
 * Turns JSON trees and single strings into text by two routes that share one set of escapes. A
 * tree is dumped by nlohmann::json and then passed over once by escapeHTML. A single string is
 * written straight into the caller's buffer by appendJSONString, which drops its work and takes
 * the tree route when it meets bad UTF-8 in replace mode. A change to the escape set therefore has
 * to be made in both routes.
 */
#include "core/json_text.h"

#include <algorithm>

#include "core/utf8.h"

namespace zl {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that JSON strings here write as they are.
struct PlainBytes {
    // Control characters below 0x20 stay false, so appendJSONString stops at them as it does at
    // the five characters cleared below.
    bool ok[128] = {};
    constexpr PlainBytes() {
        for (int c = 0x20; c < 0x80; ++c) ok[c] = true;
        for (char c : {'"', '\\', '<', '>', '&'}) ok[size_t(c)] = false;
    }
};
constexpr PlainBytes kPlain;

// The characters only occur inside strings once dumped, so a plain pass is safe.
std::string escapeHTML(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xe2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
                   (in[i + 2] == '\xa8' || in[i + 2] == '\xa9')) {
            // E2 80 A8 and E2 80 A9 are the UTF-8 bytes of U+2028 and U+2029; the two bytes after
            // the first are skipped.
            out += in[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s, BadUTF8 bad) {
    const size_t mark = out.size();
    bool replaced = false;
    // Written through one pointer into room for the worst case (six bytes per input byte):
    // large replies append thousands of these, and per-piece appends cost most of their time.
    out.resize_and_overwrite(mark + 2 + 6 * s.size(), [&](char* base, size_t) {
        char* p = base + mark;
        auto put = [&p](std::string_view t) { p = std::copy(t.begin(), t.end(), p); };
        *p++ = '"';
        size_t start = 0;
        auto flush = [&](size_t i) { put(s.substr(start, i - start)); };
        for (size_t i = 0; i < s.size();) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c < 0x80) {
                if (kPlain.ok[c]) {
                    // start stays where it is, so a run of plain bytes is copied in one go by the
                    // next flush.
                    ++i;
                    continue;
                }
                flush(i);
                switch (c) {
                    case '"':
                        put("\\\"");
                        break;
                    case '\\':
                        put("\\\\");
                        break;
                    case '\b':
                        put("\\b");
                        break;
                    case '\f':
                        put("\\f");
                        break;
                    case '\n':
                        put("\\n");
                        break;
                    case '\r':
                        put("\\r");
                        break;
                    case '\t':
                        put("\\t");
                        break;
                    case '<':
                        put("\\u003c");
                        break;
                    case '>':
                        put("\\u003e");
                        break;
                    case '&':
                        put("\\u0026");
                        break;
                    default:
                        put("\\u00");
                        *p++ = kHex[c >> 4];
                        *p++ = kHex[c & 0xF];
                }
                start = ++i;
                continue;
            }
            Rune r = decodeRune(s, i);
            // A real U+FFFD in the input decodes with length 3 and is copied as it is; only length
            // 1 marks a bad byte.
            if (r.r == kRuneError && r.len == 1) {
                if (bad == BadUTF8::replace) {
                    replaced = true;
                    // Returning the old size drops the half-written string, so the tree writer's
                    // version lands right after what out held before.
                    return mark;
                }
                flush(i);
                put("\\ufffd");
                start = ++i;
                continue;
            }
            if (r.r == 0x2028 || r.r == 0x2029) {
                flush(i);
                put(r.r == 0x2028 ? "\\u2028" : "\\u2029");
                i += r.len;
                start = i;
                continue;
            }
            i += r.len;
        }
        flush(s.size());
        *p++ = '"';
        // Cuts off the unused room: "ab" reserves 14 bytes but keeps 4, the two letters and their
        // quotes.
        return static_cast<size_t>(p - base);
    });
    // The tree writer's replacement rules, whatever they are, apply.
    if (replaced) out += goJSON(nlohmann::ordered_json(std::string(s)));
}

std::string goJSON(const nlohmann::ordered_json& j, int indent) {
    // With the replace handler dump puts U+FFFD for bad UTF-8, where the default handler would
    // throw.
    return escapeHTML(j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string goJSON(const nlohmann::json& j, int indent) {
    return escapeHTML(j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace zl
