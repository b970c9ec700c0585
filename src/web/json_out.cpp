/*
 * Builds JSON text by appending to a string the caller owns, with no tree in between. The flag
 * first_ settles the commas: an opening bracket or a key sets it, so the next item takes none, and
 * a value or closing bracket clears it.
 */
#include "web/json_out.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace zl::web {

void appendJSONString(std::string& out, std::string_view s) {
    zl::appendJSONString(out, s, BadUTF8::replace);
}

void JsonOut::comma() {
    if (!first_) out_ += ',';
    first_ = false;
}

JsonOut& JsonOut::beginObject() {
    comma();
    out_ += '{';
    first_ = true;
    return *this;
}
JsonOut& JsonOut::endObject() {
    out_ += '}';
    // The closed object is itself an element of its parent, so a sibling after it gets a comma, as
    // in {"a":{},"b":1}.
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
    // The longest int64_t text is 20 characters, sign included, so to_chars cannot run out of
    // room.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, end);
    return *this;
}
JsonOut& JsonOut::value(double d) {
    comma();
    // The library chooses the number's text, as it does for a tree; NaN and infinities come out as
    // null.
    out_ += nlohmann::ordered_json(d).dump();
    return *this;
}
JsonOut& JsonOut::null() {
    comma();
    out_ += "null";
    return *this;
}
JsonOut& JsonOut::raw(std::string_view json) {
    comma();
    out_.append(json);
    return *this;
}

}  // namespace zl::web
