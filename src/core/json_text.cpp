/*
 * Dumps a JSON value with the library's own writer, then rewrites the finished text in one byte
 * pass, so both overloads share the same escaping.
 */
#include "core/json_text.h"

namespace zl {
namespace {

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
            out += in[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            // Skips the other two bytes of the matched three-byte sequence; left in, they would
            // follow the escape as stray UTF-8.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string goJSON(const nlohmann::ordered_json& j, int indent) {
    // The false keeps non-ASCII text as raw UTF-8, which is the form the pass above looks for.
    return escapeHTML(j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string goJSON(const nlohmann::json& j, int indent) {
    return escapeHTML(j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace zl
