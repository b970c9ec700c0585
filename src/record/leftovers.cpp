/*
 * Sorts out the recording files an earlier run left in the recording folder. Stale copies in the
 * save folder go first, then regular files with a known extension are listed and checked against
 * this program's active files and the files other processes hold open. What passes is deleted if
 * empty, otherwise handed to the mover.
 */
#include "record/leftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>
#include <set>
#include <vector>

#include "core/active_files.h"
#include "core/log.h"

namespace fs = std::filesystem;

namespace zl {
namespace {

bool isRecordedName(const std::string& name) {
    if (name.empty() || name[0] == '.') return false;
    static const std::array<const char*, 6> exts = {".mp4", ".flv", ".ts",
                                                    ".mkv", ".ass", ".jsonl"};
    return std::any_of(exts.begin(), exts.end(), [&](const char* e) { return name.ends_with(e); });
}

// Paths under dir that some other process holds open, from /proc (what we may see of it).
std::set<std::string> openElsewhere(const std::string& dir) {
    std::set<std::string> held;
    std::error_code ec;
    const std::string self = std::to_string(::getpid());
    // The slash keeps a sibling folder out: for "/rec", "/rec2/a.ts" does not match.
    const std::string prefix = dir + "/";
    for (fs::directory_iterator p("/proc", ec), end; !ec && p != end; p.increment(ec)) {
        std::string pid = p->path().filename().string();
        if (pid == self || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
        // A separate error code: a process that has exited or whose fd folder is unreadable ends
        // only this inner loop, not the scan.
        std::error_code fe;
        for (fs::directory_iterator f(p->path() / "fd", fe), fend; !fe && f != fend;
             f.increment(fe)) {
            char buf[PATH_MAX];
            // readlink adds no terminating zero, so the string is built from n.
            ssize_t n = ::readlink(f->path().c_str(), buf, sizeof buf - 1);
            if (n <= 0) continue;
            std::string target(buf, size_t(n));
            if (target.starts_with(prefix)) held.insert(target);
        }
    }
    return held;
}

}  // namespace

void recoverLeftovers(const std::string& recordingDir, const std::string& saveDir,
                      FileMover& mover) {
    removeStaleCopies(saveDir);
    // With one shared folder there is nowhere to move to, and empty files stay too.
    if (normalizePath(recordingDir) == normalizePath(saveDir)) return;
    // Collected first, because moving or deleting would change the folder during iteration.
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(recordingDir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code se;
        if (!it->is_regular_file(se) || !isRecordedName(it->path().filename().string())) continue;
        found.push_back(it->path().string());
    }
    if (found.empty()) return;
    std::sort(found.begin(), found.end());
    std::set<std::string> held = openElsewhere(normalizePath(recordingDir));
    for (const auto& p : found) {
        if (isFileActive(p)) continue;
        if (held.count(normalizePath(p))) {
            lPrintWarnf("上次运行留下的文件 %s 还被其他程序打开着，这次先不移动", p);
            continue;
        }
        struct stat st {};
        // If stat fails, the file still goes to the mover.
        if (::stat(p.c_str(), &st) == 0 && st.st_size == 0) {
            if (::unlink(p.c_str()) == 0) lPrintf("删除了上次运行留下的空文件 %s", p);
            continue;
        }
        lPrintf("发现上次运行留下的文件 %s，移动到保存文件夹", p);
        mover.moveFile(p);
    }
}

}  // namespace zl
