#pragma once
// Opening and removing a file of an output folder so that what is used is what was checked:
// the folder and the file are opened first and their real paths judged on the open
// descriptors, so a symlink or a rename cannot lead outside the folder.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "core/unique_fd.h"

namespace zl::files {

// The canonical path of a folder; empty when it cannot be resolved.
std::string realFolder(const std::string& dir);
// realPath lies beneath realDir.
bool insideFolder(const std::string& realDir, const std::string& realPath);

enum class Refusal {
    none,
    outside,  // the real path lies outside the folder: refused like a bad name
    missing,  // absent, a folder, or not a regular file
    failed,   // any other failure; `error` says what
};

struct Outcome {
    Refusal refusal = Refusal::none;
    std::string error;
};

struct OpenedFile : Outcome {
    UniqueFd fd;
    struct stat st {};
};
// Opens `full` (a path from resolveFile) for reading.
OpenedFile openInFolder(const std::string& full);

struct Removal : Outcome {
    int64_t size = 0;  // of the removed file
};
// Removes the entry `full` from its folder. A symlink is removed itself, and only when it
// points at a regular file inside the folder.
Removal removeInFolder(const std::string& full);

}  // namespace zl::files
