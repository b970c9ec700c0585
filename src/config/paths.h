#pragma once
// Folders derived from the settings, record-format helpers and the subfolder-name rule.
#include <string>

#include "config/config_data.h"

namespace zl {

// Empty for an empty path; else the absolute form, or the path itself when that fails.
std::string absOrSelf(const std::string& path);

std::string saveRootDir(const configData& c, const std::string& recordDir);
std::string recordingDir(const configData& c, const std::string& recordDir);
std::string recordSaveDir(const configData& c, const std::string& recordDir);
std::string mergeSaveDir(const configData& c, const std::string& recordDir);

// Lower-cased trimmed format; empty gives "mp4"; an unsupported one warns and gives "mp4".
// With `warning` given, the warning's text is stored there instead of logged.
std::string normalizeRecordFormat(const std::string& format, std::string* warning = nullptr);
// "." + the format when supported, else ".mp4", silently.
std::string recordFileExt(const std::string& recordFormat);

// True for names that cannot be one plain subfolder on every system we write to.
bool isBadSubdir(const std::string& name);

}  // namespace zl
