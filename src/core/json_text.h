#pragma once
// JSON text the way the program's stored and served documents are written: <, > and & as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, bad UTF-8 replaced instead of failing.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zl {

// What the string writer does with bytes that are not UTF-8.
enum class BadUTF8 {
    escape,   // each bad byte as \ufffd (the stored JSONL files)
    replace,  // replaced as goJSON does it, so direct replies match tree-written ones
};

// Appends s as a JSON string: <, > and & as \u003c \u003e \u0026, U+2028/U+2029 and
// control characters escaped, everything else as it is.
void appendJSONString(std::string& out, std::string_view s, BadUTF8 bad);

// indent < 0: compact.
std::string goJSON(const nlohmann::ordered_json& j, int indent = -1);
std::string goJSON(const nlohmann::json& j, int indent = -1);

}  // namespace zl
