/*
 * Finds burn and merge leftovers by the process id in their names and deletes them. sweepWorkFiles
 * makes the folder paths absolute, adds them to a set that lasts as long as the process, and
 * removes files of processes that are gone. removeOwnWorkFiles later goes through that set for
 * files with the current pid. Both use sweepFolder and differ in the test they hand it.
 */
#include "core/work_files.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <set>

#include "core/log.h"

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
        // Drops one leading word: "joined_123_x" becomes "123_x".
        auto us = rest.find('_');
        if (us == std::string_view::npos) return std::nullopt;
        rest = rest.substr(us + 1);
    }
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // The number must be followed by '_', so "123" and "123abc" name no pid; the end is tested
    // before it is read. A number too large for pid_t fails through ec.
    if (ec != std::errc() || pid <= 0 || end == rest.data() + rest.size() || *end != '_')
        return std::nullopt;
    return pid;
}

bool processAlive(pid_t pid) {
    // Signal 0 delivers nothing and only checks the target; EPERM means the process exists but may
    // not be signalled.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

namespace {

namespace fs = std::filesystem;

std::mutex foldersMu;
std::set<std::string>& sweptFolders() {
    static auto* folders = new std::set<std::string>;  // never destroyed: read at exit
    return *folders;
}

// Removes the working files of one folder that `gone` picks.
void sweepFolder(const std::string& dir, const std::function<bool(pid_t)>& gone,
                 sweptFiles& swept) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // The error_code forms end the loop on a failure instead of throwing.
    for (; !ec && it != end; it.increment(ec)) {
        auto pid = workFilePid(it->path().filename().string());
        if (!pid || !gone(*pid)) continue;
        std::error_code fec;
        // is_regular_file follows links, so links have to be ruled out first.
        if (it->is_symlink(fec) || !it->is_regular_file(fec)) continue;
        // Read before the removal, while there is still a file to measure; an unknown size counts
        // as 0 and the file is removed all the same.
        uintmax_t size = it->file_size(fec);
        if (fec) size = 0;
        if (fs::remove(it->path(), fec)) {
            ++swept.count;
            swept.bytes += size;
        }
    }
}

}  // namespace

sweptFiles sweepWorkFiles(const std::vector<std::string>& dirs,
                          const std::function<bool(pid_t)>& alive) {
    const pid_t self = ::getpid();
    std::set<std::string> mine;
    for (const auto& d : dirs) {
        std::error_code ec;
        fs::path dir = fs::absolute(d, ec);
        // Absolute, normalised paths still hold if the working directory changes, and the set
        // merges "rec" with "./rec".
        if (!d.empty() && !ec) mine.insert(dir.lexically_normal().string());
    }
    {
        std::lock_guard lk(foldersMu);
        sweptFolders().insert(mine.begin(), mine.end());
    }
    sweptFiles swept;
    for (const auto& dir : mine)
        sweepFolder(
            dir, [&](pid_t pid) { return pid != self && !alive(pid); }, swept);
    if (swept.count > 0)
        lPrintf("已清理 %d 个已退出进程留下的合成临时文件（%.1f MB）", swept.count,
                double(swept.bytes) / 1e6);
    return swept;
}

void removeOwnWorkFiles() {
    const pid_t self = ::getpid();
    std::set<std::string> folders;
    {
        std::lock_guard lk(foldersMu);
        // A copy, so that the lock is not held while files are deleted.
        folders = sweptFolders();
    }
    sweptFiles swept;
    for (const auto& dir : folders)
        sweepFolder(
            dir, [&](pid_t pid) { return pid == self; }, swept);
}

}  // namespace zl
