#pragma once
// Reading an ASS danmu file back into danmu records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "danmu/jsonl.h"

namespace zl {

struct assParse {
    danmuMeta meta;  // startTime from the file name (nameStartNs), 0 when it has none
    std::vector<danmuRecord> records;  // sorted by t, equal times in file order
};

// Reads the layout (PlayResX/Y, the Danmu style's size) and every Dialogue line. Lines of more
// than 1 MiB end the read with an error. errNoDanmu when the file holds no dialogue at all.
Result<assParse> parseAssFile(const std::string& path);

// The reader's three expressions written out by hand for the lines the writer makes (hand...),
// and the forms the reader uses (fast...): the hand-written one, and the expression itself
// only where that finds no match. A hand form that answers gives exactly what the expression
// gives, and it finds no match only where the expression finds none (the fuzz target
// fuzz_danmu_ass_fast holds them to it).
//   clock:   parseAssClock
//   speaker: "name(uid)" split as assSpeakerRe does; false when it does not match
//   lane:    assLane; the hand form answers only where a \move tag matches
std::optional<double> fastAssClock(std::string_view text);
std::optional<double> handAssClock(std::string_view text);
bool fastAssSpeaker(std::string_view speaker, std::string_view& name, std::string_view& uid);
bool handAssSpeaker(std::string_view speaker, std::string_view& name, std::string_view& uid);
bool regexAssSpeaker(std::string_view speaker, std::string_view& name, std::string_view& uid);
int64_t fastAssLane(std::string_view override, int64_t fontSize, bool nick);
std::optional<int64_t> handAssLane(std::string_view override, int64_t fontSize, bool nick);
// textWidth(speakerText(name, uid, content), fontSize) without building the text.
int64_t nickTextWidth(std::string_view name, int64_t uid, std::string_view content,
                      int64_t fontSize);

}  // namespace zl
