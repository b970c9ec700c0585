#pragma once
// The library's own diagnostics: one line each on standard error, prefixed by the
// local time as "2006/01/02 15:04:05 ". Thread-safe. Tests may divert the lines.
#include <fmt/printf.h>

#include <functional>
#include <string>
#include <string_view>

namespace zelvodanmu {

// Writes one line (a line end is added unless text ends with one).
void logLine(std::string_view text);

// printf verbs, plus Go's %v for a value's plain text (given here as text).
std::string goFormat(std::string_view format);

template <class... Args>
void logPrintf(std::string_view format, const Args&... args) {
    try {
        logLine(fmt::sprintf(goFormat(format), args...));
    } catch (const fmt::format_error&) {
        logLine(format);  // a wrong verb must not take the task down
    }
}

// Receives each finished line (timestamp included, no trailing line end).
// An empty function restores standard error. Returns the previous sink.
using LogSink = std::function<void(std::string_view line)>;
LogSink setLogSink(LogSink sink);

}  // namespace zelvodanmu
