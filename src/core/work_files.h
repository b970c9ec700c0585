#pragma once
// Names of the working files that burns and merges leave beside the user's recordings while
// they run. They are never the user's files: listings hide them and clean-ups may remove them.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zl {

// The prefixes every burn and merge working file starts with.
inline constexpr std::string_view kChunkWorkPrefix = "zelvolive_chunk_";
inline constexpr std::string_view kBurnOutputPrefix = ".zelvolive_burn_";

// Whether a bare file name (no folder) is a burn or merge working file.
bool isWorkFileName(std::string_view name);

// The process id a working file name carries right after its prefix ("zelvolive_chunk_123_…",
// "zelvolive_chunk_joined_123_…", ".zelvolive_burn_123_…"); nothing when it names none.
std::optional<pid_t> workFilePid(std::string_view name);

// Whether a process with this id still runs (a zombie or another user's process counts).
bool processAlive(pid_t pid);

struct sweptFiles {
    size_t count = 0;
    uintmax_t bytes = 0;
};

// Removes from each folder (not below it) the working files whose process is gone, and logs
// one line when it removed any. Files of this process, of live processes and names without a
// pid stay. Missing or unreadable folders are passed over. The folders are remembered for
// removeOwnWorkFiles.
sweptFiles sweepWorkFiles(const std::vector<std::string>& dirs,
                          const std::function<bool(pid_t)>& alive = processAlive);

// Removes this process's working files from every folder swept so far: the last act of a
// forced exit, whose burns get no chance to clean up.
void removeOwnWorkFiles();

}  // namespace zl
