#pragma once
// Reading an ASS danmu file back into danmu records.
#include <string>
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

}  // namespace zl
