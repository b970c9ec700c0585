#pragma once
// Turning a danmu file a user names (JSONL or ASS) into a JSONL source for merging and burning,
// and the names of a danmu file's companions.
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/path_names.h"  // fileNameOf
#include "danmu/jsonl.h"

namespace zl {

struct danmuSource {
    std::string jsonlPath;  // the JSONL file to render from
    danmuMeta meta;
    int64_t count = 0;
    double first = 0;
    double last = 0;
    bool hasAvatar = false;
    std::string source;  // where the data came from, for the user; empty unless read from ASS
    // jsonlPath is a file of its own in the temporary folder; the caller removes it when done.
    bool temporary = false;
};

// The JSONL source of path. write false only reads (preview); write true converts an ASS file
// to its sibling JSONL file, or to a fresh file in the temporary folder when that fails.
Result<danmuSource> prepareDanmuSource(const std::string& path, bool write);

// "x.nick.ass" / "x.ass" -> "x.jsonl" (ignoring case, the rest kept); "" for other files.
std::string assSiblingJsonl(const std::string& path);
// The file name without folder and without ".nick.ass", ".ass" or ".jsonl".
std::string danmuBaseName(const std::string& path);
// The local time "YYYY-MM-DD hh-mm-ss" at the front of the file name, in Unix nanoseconds, or 0.
int64_t nameStartNs(const std::string& path);

}  // namespace zl
