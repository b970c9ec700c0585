#pragma once
#include <string>

namespace zl {

// The version the build was made from, e.g. "0.1.0".
std::string versionNumber();
// What -version prints: "zelvolive 0.1.0", with " (git <commit>)" when the build knew it.
std::string versionText();

}  // namespace zl
