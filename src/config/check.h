#pragma once
#include <string>
#include <vector>

#include "config/config_data.h"
#include "core/error.h"

namespace zl {

// The checks alone, with no side effect: completes `c` (defaults for empty subfolders, a valid
// record format, an unusable ffmpegPath cleared) and returns the line for the first bad value.
// The warnings about replaced values are added to `warnings`, to be shown only if `c` is used.
Status validateConfig(configData& c, std::vector<std::string>& warnings);

// validateConfig, then, once every value passed, its warnings logged and the output folders
// created. Returns the one error line; the caller decides what follows.
Status checkConfig(configData& c, const std::string& recordDir);

}  // namespace zl
