/*
 * Writes timestamped log lines to an installed sink or, without one, to stderr. One mutex covers
 * both the sink slot and the output, so lines from different threads do not mix and a sink is not
 * replaced while it runs.
 */
#include "zelvodanmu/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace zelvodanmu {
namespace {

std::mutex& logMutex() {
    static std::mutex m;
    return m;
}

LogSink& sinkSlot() {
    static LogSink s;
    return s;
}

std::string timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return buf;
}

}  // namespace

void logLine(std::string_view text) {
    std::string line = timestamp();
    line.append(text);
    // One trailing newline is dropped, so a sink gets the line without it and stderr ends up with
    // exactly one.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::lock_guard lock(logMutex());
    if (sinkSlot()) {
        // The sink runs with the mutex held, so it must not call logLine or setLogSink itself: the
        // mutex is not recursive.
        sinkSlot()(line);
        return;
    }
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

LogSink setLogSink(LogSink sink) {
    std::lock_guard lock(logMutex());
    LogSink old = std::move(sinkSlot());
    sinkSlot() = std::move(sink);
    return old;
}

// Rewrites "%v" to "%s" and copies the rest, including a lone '%' at the end. Only a 'v' directly
// after the '%' counts, so "%5v" is left as it is.
std::string goFormat(std::string_view format) {
    std::string out;
    out.reserve(format.size());
    for (size_t i = 0; i < format.size(); ++i) {
        out += format[i];
        if (format[i] != '%' || i + 1 == format.size()) continue;
        const char next = format[++i];
        out += next == 'v' ? 's' : next;  // "%%" is copied whole, so "%%v" stays literal
    }
    return out;
}

}  // namespace zelvodanmu
