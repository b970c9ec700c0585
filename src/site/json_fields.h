#pragma once
// Reading fields of site answers parsed with simdjson, with the rules every reader here shares.
#include <simdjson.h>

#include <cstddef>
#include <string_view>

namespace zl {

using JsonValue = simdjson::simdjson_result<simdjson::dom::element>;

// First value of key in obj (later duplicates are ignored); NO_SUCH_FIELD when absent.
inline JsonValue field(simdjson::dom::object obj, std::string_view key) {
    for (auto [k, v] : obj)
        if (k == key) return JsonValue(simdjson::dom::element(v));
    return JsonValue(simdjson::NO_SUCH_FIELD);
}

// The text of a string value; empty for anything else.
inline std::string_view stringOf(JsonValue v) {
    std::string_view s;
    if (v.get_string().get(s)) return {};
    return s;
}

// A DOM parser reused from answer to answer. Its buffers grow to the largest answer read, so
// once the caller is done with an outsized one they are given back.
class ReusedParser {
  public:
    static constexpr size_t kKeptCapacity = 1u << 20;

    // The parser for the next answer; elements read from it stay valid until done().
    simdjson::dom::parser& get() { return parser_; }
    void done() {
        if (parser_.capacity() > kKeptCapacity) parser_ = simdjson::dom::parser();
    }
    size_t capacity() const { return parser_.capacity(); }

  private:
    simdjson::dom::parser parser_;
};

}  // namespace zl
