/*
 * Turns system-clock time points into local-time text and into a nanosecond count; both formatters
 * share localParts for the time-zone conversion.
 */
#include "core/clock.h"

#include <fmt/format.h>

#include <ctime>

namespace zl {
namespace {

// localtime_r fills the caller's own tm, so concurrent callers share no static buffer.
std::tm localParts(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

}  // namespace

std::string formatLogTime(std::chrono::system_clock::time_point t) {
    std::tm tm = localParts(t);
    // tm counts years from 1900 and months from 0: 124 and 4 print as 2024/05.
    return fmt::format("{}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string formatFileTime(std::chrono::system_clock::time_point t) {
    std::tm tm = localParts(t);
    return fmt::format("{}-{:02}-{:02} {:02}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string getTime() {
    return formatFileTime(std::chrono::system_clock::now());
}
std::string getLogTime() {
    return formatLogTime(std::chrono::system_clock::now());
}

// Follows the wall clock, so it can jump when the system time is set.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace zl
