#pragma once
// The paths being written right now (recordings, merge outputs), so that the file list can flag
// them and nobody deletes or merges a file in use. Advisory only: nothing is locked on disk.
// Thread-safe; the lock is held for one set operation.
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace zl {

// The absolute form of path (against the working folder; the path itself when that fails),
// lexically cleaned: repeated separators, "." and ".." resolved.
std::string normalizePath(const std::string& path);

class ActiveFiles {
  public:
    // An empty path is ignored. No count is kept: marking twice and unmarking once unmarks.
    void mark(const std::string& path, bool active);
    bool isActive(const std::string& path) const;
    // Marks path unless it is marked already; true when this call marked it.
    bool claim(const std::string& path);
    void clear();

  private:
    mutable std::mutex mu_;
    std::set<std::string> paths_;
};

// The process-wide registry and its two operations.
ActiveFiles& activeFiles();
void markFileActive(const std::string& path, bool active);
bool isFileActive(const std::string& path);

// Marks a path for as long as it lives, also on every early return or failure.
class ActiveMark {
  public:
    explicit ActiveMark(std::string path) : path_(std::move(path)) { markFileActive(path_, true); }
    ~ActiveMark() { markFileActive(path_, false); }
    ActiveMark(const ActiveMark&) = delete;
    ActiveMark& operator=(const ActiveMark&) = delete;

  private:
    std::string path_;
};

}  // namespace zl
