/*
 * Maps a folder kind and a bare name to a path, lists a folder's regular files and measures its
 * disk. resolveFile() judges only the text of the name; whether the file exists and where links
 * lead is left to whoever opens it. listFiles() does follow links, using the same containment test
 * as the checked open.
 */
#include "files/files.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/active_files.h"
#include "core/fsutil.h"
#include "files/checked_open.h"

namespace zl::files {

std::string fileDir(const FileFolders& f, std::string_view kind) {
    return kind == "merge" ? f.mergeSaveDir() : f.recordSaveDir();
}

Result<std::string> resolveFile(const FileFolders& f, std::string_view kind,
                                std::string_view name) {
    if (name.empty()) return Error(kMissingName);
    // Without separators or dot names the result stays a direct child of the folder. A NUL is
    // refused because system calls would end the path there.
    if (name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return Error(kBadName);
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::absolute(fileDir(f, kind), ec);
    if (ec) return Error(ec.message());
    // Normalising is purely textual: "/data/./rec/" becomes "/data/rec/", then loses its last
    // slash so that joining "a.mp4" gives "/data/rec/a.mp4". Links in the folder path stay
    // unresolved.
    std::string clean = dir.lexically_normal().string();
    if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    return clean == "/" ? "/" + std::string(name) : clean + "/" + std::string(name);
}

std::vector<fileEntry> listFiles(const std::string& dir) {
    std::vector<fileEntry> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    // A folder that cannot be read yields an empty list, not an error.
    if (ec) return out;
    std::string realDir = realFolder(dir);
    if (realDir.empty()) return out;
    std::vector<std::string> names;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // An error midway ends the walk but keeps the names gathered so far.
        if (ec) break;
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string full = dir + "/" + name;
        struct stat st {};
        // An entry may vanish after its name was collected; it is then left out.
        if (::lstat(full.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            // Only links that stay in the folder count as its files.
            std::error_code rec;
            auto target = std::filesystem::canonical(full, rec);
            if (rec || !insideFolder(realDir, target.string())) continue;
            // Replaces the link's own data, so type, size and time below are the target's.
            if (::stat(full.c_str(), &st) != 0) continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        fileEntry e;
        e.name = name;
        e.size = st.st_size;
        e.modTime = st.st_mtim.tv_sec;
        e.inUse = isFileActive(full);
        out.push_back(std::move(e));
    }
    return out;
}

void sortEntries(std::vector<fileEntry>& entries) {
    std::sort(entries.begin(), entries.end(), [](const fileEntry& a, const fileEntry& b) {
        if (a.modTime != b.modTime) return a.modTime > b.modTime;
        // Names break ties, so files written within the same second keep a stable order between
        // calls.
        return a.name < b.name;
    });
}

bool playableFile(std::string_view name) {
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    // In "a.b/c" the last dot precedes the slash and belongs to the folder, so there is no
    // extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return false;
    std::string ext(name.substr(dot));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return ext == ".mp4" || ext == ".m4v" || ext == ".webm" || ext == ".ogv";
}

Result<DiskSpace> diskSpace(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0)
        return Error("statvfs " + path + ": " + errnoText(errno));
    DiskSpace d;
    // f_bavail counts the blocks open to unprivileged users, so free can be lower than the disk's
    // raw free space. Widening before the multiplication avoids overflow where the fields are 32
    // bits.
    d.free = uint64_t(st.f_frsize) * uint64_t(st.f_bavail);
    d.total = uint64_t(st.f_frsize) * uint64_t(st.f_blocks);
    return d;
}

}  // namespace zl::files
