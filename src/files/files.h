#pragma once
// The two output folders as the file API sees them: which folder a kind names, which names
// address a file in it, what it lists and how full its disk is.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zl::files {

// The folders of the current settings; asked on every request so a reload applies at once.
struct FileFolders {
    std::function<std::string()> recordSaveDir;
    std::function<std::string()> mergeSaveDir;
    std::function<std::string()> saveRootDir;
};

inline constexpr const char* kMissingName = "缺少文件名";
inline constexpr const char* kBadName = "文件名不合法";

// mergeSaveDir for exactly "merge", the save folder for anything else.
std::string fileDir(const FileFolders& f, std::string_view kind);

// The full path of a bare file name in the folder of `kind`.
Result<std::string> resolveFile(const FileFolders& f, std::string_view kind, std::string_view name);

struct fileEntry {
    std::string name;
    std::string dir;  // filled by the caller
    int64_t size = 0;
    int64_t modTime = 0;  // Unix seconds
    bool inUse = false;
};

// The files of dir in name order. Folders are left out, and so is anything whose real path
// lies outside dir (a symlink pointing elsewhere) or that is not a regular file.
std::vector<fileEntry> listFiles(const std::string& dir);

// Sorts newest first, equal seconds by name.
void sortEntries(std::vector<fileEntry>& entries);

// The extension after the last dot of the last element, lower-cased, is one a browser plays.
bool playableFile(std::string_view name);

struct DiskSpace {
    uint64_t free = 0;
    uint64_t total = 0;
};
Result<DiskSpace> diskSpace(const std::string& path);

}  // namespace zl::files
