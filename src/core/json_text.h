#pragma once
// JSON text the way the program's stored and served documents are written: <, > and & as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, bad UTF-8 replaced instead of failing.
#include <nlohmann/json.hpp>
#include <string>

namespace zl {

// indent < 0: compact.
std::string goJSON(const nlohmann::ordered_json& j, int indent = -1);
std::string goJSON(const nlohmann::json& j, int indent = -1);

}  // namespace zl
