#pragma once
#include <string>

#include "config/config_data.h"
#include "core/error.h"

namespace zl {

// Validates and completes the settings (defaults for empty subfolders, a valid record format,
// an unusable ffmpegPath cleared with a warning) and creates the output folders.
// Returns the one error line for the first bad value; the caller decides what follows.
Status checkConfig(configData& c, const std::string& recordDir);

}  // namespace zl
