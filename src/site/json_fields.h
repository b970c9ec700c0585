#pragma once
// Reading fields of site answers parsed with simdjson, with the rules every reader here shares.
#include <simdjson.h>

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

}  // namespace zl
