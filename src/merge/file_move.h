#pragma once
// Moving finished recordings and danmu files from the recording folder to the save folder.
// A move never replaces a file already at the target: a free name beside it is used instead.
// Across file systems the file is copied to a temporary name in the target folder, flushed to
// disk, renamed into place, and only then is the source deleted, so a crash at any point leaves
// one whole copy. The temporary name has a fixed length (kCopyTempLength bytes), so it fits
// wherever the target's own name fits, and is locked while the copy runs: a copy file that can
// be locked was left by a dead run, and its source is still there.
//
// A move that fails is logged once and never raised: the file stays where it is, is remembered,
// and is tried again at the next move and by retryPending().
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "core/error.h"

namespace zl {

// "a.mp4" -> "a (1).mp4", "a (2).mp4", ...: the n-th alternative name for path.
std::string numberedName(const std::string& path, int n);

// Renames without replacing: 0, or the errno (EEXIST when the target exists, EXDEV across file
// systems, ...).
using NoReplaceRename = std::function<int(const std::string& from, const std::string& to)>;
int renameNoReplace(const std::string& from, const std::string& to);

// ".zelvolive-" + 16 hex digits + ".copy".
inline constexpr size_t kCopyTempLength = 32;
bool isCopyTempName(const std::string& fileName);
// Removes copy files that no running copy holds from folder, each with a log line; how many.
int removeStaleCopies(const std::string& folder);

class FileMover {
  public:
    // saveDir gives the current save folder (it follows the settings).
    explicit FileMover(std::function<std::string()> saveDir) : saveDir_(std::move(saveDir)) {}

    // Moves one finished file into the save folder and logs the outcome; then tries the files
    // left behind by earlier failed moves. Returns where the file is now (empty when it was not
    // moved).
    std::string moveFile(const std::string& path);
    // Tries the files left behind by earlier failed moves once more.
    void retryPending();
    // Files waiting for another try.
    std::set<std::string> pending() const;
    // The .ass file, then the .nick.ass and the .jsonl file beside it.
    void moveDanmuFiles(const std::string& assPath);
    // Where a recorded file is now: the path itself, else its name in the save folder, else "".
    std::string findMovedFile(const std::string& path);

    // For tests: the rename step (an injected EXDEV exercises the copy).
    NoReplaceRename renameFn = renameNoReplace;

  private:
    // The move itself; failures logged, empty then.
    std::string moveOne(const std::string& path);
    Result<std::string> copyAcross(const std::string& path, const std::string& target);
    // Renames onto target or, when taken, onto the first free numbered name (stored in placed);
    // 0 or the errno of the failed rename.
    int renameFree(const std::string& from, const std::string& target,
                   const NoReplaceRename& rename, std::string& placed);

    std::function<std::string()> saveDir_;
    mutable std::mutex pendingMu_;
    std::set<std::string> pending_;
};

}  // namespace zl
