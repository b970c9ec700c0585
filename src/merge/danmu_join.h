#pragma once
// The comments of a live captured in several parts (a run that resumed the live after a restart
// starts a capture of its own) put on the first part's timeline in one working JSONL file, so
// that one merge holds them all.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "merge/auto_merge.h"

namespace zl {

// Writes out: the header of first (located at first.jsonl), its comments, then those of every
// part of later (located paths) with their times moved by the distance between the captures'
// starts (first.startNs, else its file's; a later file's own, else the part's). A later part that
// cannot be read to its end is left out with a warning; the first must read. whole, when given,
// gets the later parts read to their end: only their files may go with the merge's sources.
Status joinDanmuParts(const danmuPart& first, const std::vector<danmuPart>& later,
                      const std::string& out, std::vector<std::string>* whole = nullptr);

}  // namespace zl
