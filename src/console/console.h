#pragma once
// The console: one command per line on standard input, run one after another on the reader
// task. Commands change streamers through the registry and start or stop a capture or a
// recording by hand; the list commands print on the standard-error logger. No lock of the
// registry or the live-information table is held while the site is asked for names or titles,
// so a slow command never holds up the monitoring cycles.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/liveinfo.h"
#include "registry/registry.h"
#include "site/live_status.h"

namespace zl {

// The help text, 13 lines, printed as is on standard output.
extern const char* const kConsoleHelp;

// The words of a line, split at runs of white space (Unicode spaces such as U+3000 included).
std::vector<std::string_view> splitFields(std::string_view line);

class Console {
  public:
    using NameFn = std::function<std::string(int64_t)>;
    // Pause before reading goes on after a failure; false ends the reader (shutdown).
    using Waiter = std::function<bool(std::chrono::milliseconds)>;

    // getName may ask the site.
    Console(Registry& reg, LiveInfoTable& lives, LiveStatus& site, NameFn getName,
            MainChan& mainCh);

    // The layer that starts and stops captures and recordings; unset, those commands refuse.
    void setCapture(CaptureControl* c) { capture_ = c; }
    void setWaiter(Waiter w) { wait_ = std::move(w); }

    // The reader task: reads fd until its end. A read error, an over-long line or a failing
    // command is logged, and reading goes on after a 2-second pause.
    void handleInput(int fd = 0);

    bool handleAllCmd(std::string_view line);
    bool handleCmd(const std::string& word);
    bool handleCmdUID(const std::string& word, int64_t uid);

    void listLive();
    void listDanmu();
    void listRecord();
    void printErr();
    void quitRun();

  private:
    bool manual(void (CaptureControl::*op)(int64_t), int64_t uid);
    // (uid, text) of the live records that pass `keep`, ascending by uid, taken under one
    // shared hold of the table.
    std::vector<std::pair<int64_t, std::string>> liveRecords(
        const std::function<bool(const liveInfo&)>& keep,
        const std::function<std::string(const liveInfo&)>& text) const;
    std::string siteLabel(int64_t uid);

    Registry& reg_;
    LiveInfoTable& lives_;
    LiveStatus& site_;
    NameFn getName_;
    MainChan& mainCh_;
    CaptureControl* capture_ = nullptr;
    Waiter wait_;
    std::map<std::string, std::function<void()>> listDispatch_;
    std::map<std::string, std::function<bool(int64_t)>> uidBoolDispatch_;
};

}  // namespace zl
