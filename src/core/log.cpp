#include "core/log.h"

#include <cstdio>

#include "core/clock.h"

namespace zl {

void LogBuffer::append(std::string_view line) {
    std::lock_guard lk(mu_);
    if (str_.size() > kMaxBytes) str_.clear();
    str_.append(line);
    total_ += int64_t(line.size());
}

LogBuffer::Snapshot LogBuffer::snapshot() const {
    std::lock_guard lk(mu_);
    return {str_, total_};
}

LogBuffer::Snapshot LogBuffer::since(int64_t since) const {
    std::lock_guard lk(mu_);
    int64_t start = total_ - int64_t(str_.size());
    if (since <= start || since > total_) return {str_, total_};
    return {str_.substr(size_t(since - start)), total_};
}

void LogBuffer::reset() {
    std::lock_guard lk(mu_);
    str_.clear();
    total_ = 0;
}

LogBuffer& logBuffer() {
    // Never destroyed: detached tasks may still log while the process ends.
    static auto* buf = new LogBuffer;
    return *buf;
}

namespace {

std::mutex& outMu() {
    static auto* mu = new std::mutex;
    return *mu;
}

void writeLine(FILE* f, const std::string& text) {
    std::string line = getLogTime() + " " + text + "\n";
    std::lock_guard lk(outMu());
    // A closed or full console (a reader that went away) must not stop the program: errors are
    // dropped, and cleared so that a console that recovers gets the later lines.
    if (std::fwrite(line.data(), 1, line.size(), f) != line.size() || std::fflush(f) != 0)
        std::clearerr(f);
}

}  // namespace

// Our own messages are one line each; what outside text brings in (titles, names, comments,
// server messages) is shown escaped, so nothing can forge a line or steer the terminal.
void logLine(const std::string& text) {
    std::string shown = escapeControls(text);
    writeLine(stdout, shown);
    logBuffer().append(getLogTime() + " " + shown + "\n");
}

void errLogLine(const std::string& text) {
    writeLine(stderr, escapeControls(text));
}

}  // namespace zl
