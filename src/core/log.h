#pragma once
// The program's log: one line format on standard output, mirrored into a bounded in-memory
// buffer that the web UI reads by offset. Thread-safe; any task may log at any time.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/gotext.h"

namespace zl {

// Holds the most recent log text. Invariant: str holds exactly the bytes of the log stream at
// offsets total-len(str) .. total. Past 1,000,000 bytes it is dropped whole, never trimmed.
class LogBuffer {
  public:
    static constexpr size_t kMaxBytes = 1000000;

    void append(std::string_view line);
    struct Snapshot {
        std::string str;
        int64_t total = 0;
    };
    Snapshot snapshot() const;
    // Text after offset `since` that the buffer still holds (all of it when the offset is older),
    // and the current total.
    Snapshot since(int64_t since) const;
    void reset();

  private:
    mutable std::mutex mu_;
    std::string str_;
    int64_t total_ = 0;
};

// The process-wide log buffer.
LogBuffer& logBuffer();

// Writes a pre-joined line: console first, then the buffer.
void logLine(const std::string& text);
// Standard-error logger: same timestamp, never enters the buffer.
void errLogLine(const std::string& text);

template <class... A>
void lPrintln(A&&... values) {
    logLine(goJoin(std::vector<GoArg>{GoArg(std::forward<A>(values))...}));
}
template <class... A>
void lPrintf(std::string_view format, A&&... args) {
    logLine(goSprintf(format, std::forward<A>(args)...));
}
template <class... A>
void lPrintWarn(A&&... values) {
    lPrintln("[WARN]", std::forward<A>(values)...);
}
template <class... A>
void lPrintErr(A&&... values) {
    lPrintln("[ERROR]", std::forward<A>(values)...);
}
template <class... A>
void lPrintWarnf(std::string_view format, A&&... args) {
    lPrintln("[WARN]", goSprintf(format, std::forward<A>(args)...));
}
template <class... A>
void lPrintErrf(std::string_view format, A&&... args) {
    lPrintln("[ERROR]", goSprintf(format, std::forward<A>(args)...));
}
template <class... A>
void errPrintln(A&&... values) {
    errLogLine(goJoin(std::vector<GoArg>{GoArg(std::forward<A>(values))...}));
}

}  // namespace zl
