#include "core/work_files.h"

#include <charconv>

namespace zl {

bool isWorkFileName(std::string_view name) {
    return name.starts_with(kChunkWorkPrefix) || name.starts_with(kBurnOutputPrefix);
}

std::optional<pid_t> workFilePid(std::string_view name) {
    std::string_view rest;
    if (name.starts_with(kChunkWorkPrefix))
        rest = name.substr(kChunkWorkPrefix.size());
    else if (name.starts_with(kBurnOutputPrefix))
        rest = name.substr(kBurnOutputPrefix.size());
    else
        return std::nullopt;
    // Merge names put a word before the pid ("joined_", "remapped_", "list_").
    if (!rest.empty() && (rest[0] < '0' || rest[0] > '9')) {
        auto us = rest.find('_');
        if (us == std::string_view::npos) return std::nullopt;
        rest = rest.substr(us + 1);
    }
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (ec != std::errc() || pid <= 0 || end == rest.data() + rest.size() || *end != '_')
        return std::nullopt;
    return pid;
}

}  // namespace zl
