#pragma once
// One followed streamer, held and passed by value, and the control messages of its cycle.
#include <cstdint>
#include <string>

#include "core/gotext.h"

namespace zl {

struct streamer {
    int64_t UID = 0;
    std::string Name;
    bool Danmu = false;
    bool Record = false;
    int64_t Bitrate = 0;
    // What a stop of the whole streamer switched off, so that a restart can bring it back;
    // forgotten once a flag is on again.
    bool StoppedDanmu = false;
    bool StoppedRecord = false;
    bool operator==(const streamer&) const = default;

    // "name（uid）" with full-width parentheses: the label of most per-streamer messages.
    std::string longID() const { return goSprintf("%s（%d）", Name, UID); }
};

enum class control : int { startCycle = 0, stopCycle = 1, quit = 2 };

struct controlMsg {
    streamer s;
    control c = control::startCycle;
    std::string liveID;
};

}  // namespace zl
