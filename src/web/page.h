#pragma once
#include <string_view>

namespace zl::web {

// The web page, embedded from page.html at build time, byte for byte.
std::string_view pageHTML();

}  // namespace zl::web
