#pragma once
// Names of the working files that burns and merges leave beside the user's recordings while
// they run. They are never the user's files: listings hide them and clean-ups may remove them.
#include <sys/types.h>
#include <optional>
#include <string_view>

namespace zl {

// The prefixes every burn and merge working file starts with.
inline constexpr std::string_view kChunkWorkPrefix = "zelvolive_chunk_";
inline constexpr std::string_view kBurnOutputPrefix = ".zelvolive_burn_";

// Whether a bare file name (no folder) is a burn or merge working file.
bool isWorkFileName(std::string_view name);

// The process id a working file name carries right after its prefix ("zelvolive_chunk_123_…",
// "zelvolive_chunk_joined_123_…", ".zelvolive_burn_123_…"); nothing when it names none.
std::optional<pid_t> workFilePid(std::string_view name);

}  // namespace zl
