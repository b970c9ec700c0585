/*
 * Moves files into the save folder without replacing what is there: a taken name gets a number
 * instead. A plain rename is tried first; if the folder is on another file system, the file is
 * copied to a hidden temporary, flushed, renamed into place, and only then is the source deleted.
 * Paths whose move failed for a reason other than being absent are kept in a mutex-guarded set,
 * and every later moveFile call tries them again. A lock held on each temporary lets the clean-up
 * tell running copies from abandoned ones.
 */
#include "merge/file_move.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <random>

#include "core/active_files.h"
#include "core/fsutil.h"
#include "core/gotext.h"
#include "core/log.h"
#include "core/path_names.h"

namespace fs = std::filesystem;

namespace zl {
namespace {

// Counts the plain name too, so the last one tried ends in " (999)".
constexpr int kMaxFreeNames = 1000;

std::string baseName(const std::string& path) {
    return fs::path(path).filename().string();
}

std::string dirName(const std::string& path) {
    return fs::path(path).parent_path().string();
}

// Go's *LinkError text, which the failure message prints.
std::string linkError(const char* op, const std::string& a, const std::string& b, int err) {
    return std::string(op) + " " + a + " " + b + ": " + errnoText(err);
}

// Flushes the folder's entries, so that a rename in it survives a power loss. This is best effort:
// failures are ignored.
void syncDir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// A new, locked file for the copy, beside the target and hidden from the file list by its dot.
int createTemp(const std::string& target, std::string& tmp) {
    static thread_local std::mt19937_64 rnd{std::random_device{}()};
    for (int i = 0; i < 100; ++i) {
        // The name is 11 characters of prefix, 16 hex digits and 5 of suffix, 32 in all.
        // isCopyTempName recognises exactly this shape, so change both together.
        tmp = (fs::path(dirName(target)) / goSprintf(".zelvolive-%016x.copy", uint64_t(rnd())))
                  .string();
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::flock(fd, LOCK_EX);
            return fd;
        }
        // Only a name collision is worth another random name. For other errors errno is left as it
        // is for the caller.
        if (errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Copies from the current offsets until read gives 0, the end of the file; nullopt means success.
// The inner loop resumes after short writes.
Status copyBytes(int in, int out) {
    std::string buf(1 << 20, '\0');
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error("read: " + errnoText(errno));
        if (n == 0) return std::nullopt;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out, buf.data() + off, size_t(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return Error("write: " + errnoText(errno));
            off += w;
        }
    }
}

}  // namespace

// "a.nick.ass" with 2 becomes "a.nick (2).ass", while ".hidden" with 1 becomes ".hidden (1)".
std::string numberedName(const std::string& path, int n) {
    fs::path p(path);
    std::string name = p.filename().string();
    // The extension is what follows the last dot, unless that dot starts the name.
    size_t dot = name.rfind('.');
    if (dot == 0 || dot == std::string::npos) dot = name.size();
    std::string renamed = name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
    return (p.parent_path() / renamed).string();
}

// Returns 0 or the errno value itself, not -1. EEXIST tells renameFree to try the next name.
int renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int e = errno;
    if (e != EINVAL && e != ENOSYS) return e;
    // A file system without the flag: check, then rename (a narrow window, but no worse).
    struct stat st {};
    // lstat rather than stat, so that even a dangling symlink counts as a taken name.
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int FileMover::renameFree(const std::string& from, const std::string& target,
                          const NoReplaceRename& rename, std::string& placed) {
    for (int n = 0; n < kMaxFreeNames; ++n) {
        std::string name = n == 0 ? target : numberedName(target, n);
        int rc = rename(from, name);
        // Only a taken name leads to another try; any other error, such as EXDEV, goes straight
        // back to the caller. placed is set on success alone.
        if (rc == EEXIST) continue;
        if (rc != 0) return rc;
        if (n > 0) lPrintWarnf("保存文件夹里已经有同名文件 %s，改存为 %s", target, name);
        placed = name;
        return 0;
    }
    return EEXIST;
}

Result<std::string> FileMover::copyAcross(const std::string& path, const std::string& target) {
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Error("open " + path + ": " + errnoText(errno));
    std::string tmp;
    int out = createTemp(target, tmp);
    if (out < 0) {
        // Saved first, because close may overwrite errno.
        int e = errno;
        ::close(in);
        return Error("open " + tmp + ": " + errnoText(e));
    }
    Status err;
    {
        ActiveMark busy(tmp);
        err = copyBytes(in, out);
        // The data is flushed before the rename, so the final name does not appear on a copy that
        // is still unwritten.
        if (!err && ::fsync(out) != 0) err = Error("fsync " + tmp + ": " + errnoText(errno));
        ::close(in);
        // Renamed while still locked, so a start-up sweep never takes a finished copy for stale.
        std::string placed;
        if (!err) {
            if (int e = renameFree(tmp, target, renameNoReplace, placed))
                err = Error(linkError("rename", tmp, target, e));
        }
        // Closing releases the lock, hence only after the rename. An error reported here still
        // fails the move, although the copy may already carry its final name.
        if (::close(out) != 0 && !err) err = Error("close " + tmp + ": " + errnoText(errno));
        if (err) {
            ::unlink(tmp.c_str());
            // After a successful rename the copy is no longer under tmp, so it has to be removed
            // under its placed name. The source is still untouched at this point.
            if (!placed.empty()) ::unlink(placed.c_str());
            return *err;
        }
        // The new entry must reach the disk before the source's entry goes, or a crash between the
        // two could lose both.
        syncDir(dirName(placed));
        // Only a whole, flushed copy lets the source go.
        if (::unlink(path.c_str()) != 0)
            lPrintWarnf("文件 %s 已经复制到 %s，但删除原文件失败：%v", path, placed,
                        errnoText(errno));
        return placed;
    }
}

// A path that has just failed is already in the pending set, so it gets a second try at once. The
// returned path is that of the first attempt, empty if it failed.
std::string FileMover::moveFile(const std::string& path) {
    std::string moved = moveOne(path);
    retryPending();
    return moved;
}

void FileMover::retryPending() {
    std::set<std::string> todo;
    {
        std::lock_guard lk(pendingMu_);
        // Taken out in one step so that the moves run without the lock: moveOne locks the same
        // mutex when it puts a failed path back.
        todo.swap(pending_);
    }
    for (const auto& p : todo) {
        if (!pathExists(p) || isFileActive(p)) continue;
        lPrintf("再次尝试移动文件 %s", p);
        moveOne(p);
    }
}

std::set<std::string> FileMover::pending() const {
    std::lock_guard lk(pendingMu_);
    return pending_;
}

// Returns where the file now is, or an empty string when it was not moved.
std::string FileMover::moveOne(const std::string& path) {
    if (path.empty()) return "";
    auto remember = [&] {
        std::lock_guard lk(pendingMu_);
        pending_.insert(path);
    };
    std::string dir = saveDir_();
    if (auto err = mkdirAll(dir, 0755)) {
        lPrintErrf("创建文件夹 %s 失败：%v", dir, *err);
        remember();
        return "";
    }
    std::string target = (fs::path(dir) / baseName(path)).string();
    // A file already in the save folder counts as moved. Without this check its own name would
    // look taken and it would be renamed to a numbered one.
    if (normalizePath(target) == normalizePath(path)) return path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // An absent file is not remembered, since there is nothing left to retry.
        if (errno == ENOENT) {
            lPrintErrf("文件 %s 不存在", path);
            return "";
        }
        lPrintErrf("将文件 %s 移动到 %s 失败：%+v", path, target,
                   "stat " + path + ": " + errnoText(errno));
        remember();
        return "";
    }
    std::string moved;
    int e = renameFree(path, target, renameFn, moved);
    if (e == 0) {
        lPrintf("成功将文件 %s 移动到 %s", path, moved);
        return moved;
    }
    if (e == EXDEV) {
        auto placed = copyAcross(path, target);
        if (placed) {
            lPrintf("成功将文件 %s 移动到 %s", path, *placed);
            return *placed;
        }
        lPrintErrf("将文件 %s 移动到 %s 失败：%+v", path, target, placed.error());
        remember();
        return "";
    }
    lPrintErrf("将文件 %s 移动到 %s 失败：%+v", path, target, linkError("rename", path, target, e));
    remember();
    return "";
}

// The strict test on length, both ends and hex digits matters because removeStaleCopies deletes
// what passes it.
bool isCopyTempName(const std::string& name) {
    static const std::string head = ".zelvolive-", tail = ".copy";
    if (name.size() != kCopyTempLength || !name.starts_with(head) || !name.ends_with(tail))
        return false;
    for (size_t i = head.size(); i < name.size() - tail.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

int removeStaleCopies(const std::string& folder) {
    std::error_code ec;
    int removed = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!isCopyTempName(name)) continue;
        std::string p = it->path().string();
        // O_NOFOLLOW makes a symlink with such a name fail to open, so it is skipped.
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        // A copy still running holds its lock.
        bool stale = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        // The kernel drops a flock when the process holding it ends, so getting the lock means
        // that nobody is writing this copy any more. It is kept until the unlink is done.
        if (stale && ::unlink(p.c_str()) == 0) {
            lPrintf("删除了上次运行留下的未完成副本 %s（原文件还在录制文件夹里）", p);
            ++removed;
        }
        ::close(fd);
    }
    return removed;
}

// For "x.ass" this moves "x.ass", "x.nick.ass" and "x.jsonl". Each is moved on its own, so a
// missing or failed one does not stop the others.
void FileMover::moveDanmuFiles(const std::string& assPath) {
    std::string base = withoutSuffix(assPath, ".ass");
    moveFile(assPath);
    moveFile(base + ".nick.ass");
    moveFile(base + ".jsonl");
}

// The original place wins over the save folder, where the file is looked up under its unchanged
// base name. Empty means that it is in neither.
std::string FileMover::findMovedFile(const std::string& path) {
    if (path.empty()) return "";
    if (pathExists(path)) return path;
    std::string moved = (fs::path(saveDir_()) / baseName(path)).string();
    if (pathExists(moved)) return moved;
    return "";
}

}  // namespace zl
