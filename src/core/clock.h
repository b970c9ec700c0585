#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace zl {

// Local time as "2024-05-01 20-30-05": used in file names.
std::string getTime();
// Local time as "2024/05/01 20:30:05": the log timestamp.
std::string getLogTime();
// Formats a time point with the pattern of getLogTime / getTime.
std::string formatLogTime(std::chrono::system_clock::time_point t);
std::string formatFileTime(std::chrono::system_clock::time_point t);
// Nanoseconds since 1970 (UTC).
int64_t nowNs();

}  // namespace zl
