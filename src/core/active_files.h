#pragma once
// The paths being written right now (recordings, merge outputs), so that the file list can flag
// them and nobody deletes or merges a file in use. Advisory only: nothing is locked on disk.
// Thread-safe; the lock is held for one set operation.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

    // A result written under a hidden name until it is complete: listings show it under path
    // with the hidden file's size. An empty temp forgets it; so does unmarking path.
    void setWrittenAs(const std::string& path, const std::string& temp);
    struct Entry {
        std::string path;
        std::string writtenAs;  // empty: the path itself
    };
    // The marked paths directly inside dir.
    std::vector<Entry> within(const std::string& dir) const;

  private:
    mutable std::mutex mu_;
    std::set<std::string> paths_;
    std::map<std::string, std::string> writtenAs_;
};

// The process-wide registry and its two operations.
ActiveFiles& activeFiles();
void markFileActive(const std::string& path, bool active);
bool isFileActive(const std::string& path);

// Tells for as long as it lives that path is being written as temp.
class WrittenAs {
  public:
    WrittenAs(std::string path, const std::string& temp) : path_(std::move(path)) {
        activeFiles().setWrittenAs(path_, temp);
    }
    ~WrittenAs() { activeFiles().setWrittenAs(path_, ""); }
    WrittenAs(const WrittenAs&) = delete;
    WrittenAs& operator=(const WrittenAs&) = delete;

  private:
    std::string path_;
};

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
