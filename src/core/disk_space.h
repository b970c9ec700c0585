#pragma once
// Free space of the file systems we write to, with the warnings a user needs once per change:
// below kLowSpace (once per crossing, and when it is back above), and full (once, and again
// when space returns). One state per file system, shared by every writer on it, so ten
// recordings on one full disk give one warning, not ten.
//
// Thread-safety: all functions may be called from any task.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace zl {

inline constexpr int64_t kLowSpace = int64_t(2) << 30;
// Below this a file system counts as full: no new recording run is started on it.
inline constexpr int64_t kFullSpace = int64_t(8) << 20;

class DiskWatch {
  public:
    struct Space {
        uint64_t dev = 0;   // the file system's id
        int64_t free = -1;  // bytes an unprivileged writer may still use; -1 unknown
    };
    using Probe = std::function<Space(const std::string& dir)>;
    DiskWatch();
    // For tests: how free space is read; empty restores statvfs.
    void setProbe(Probe p) { probe_ = p ? std::move(p) : Probe(statfsProbe); }
    static Space statfsProbe(const std::string& dir);

    // Reads the free space of dir's file system and logs a crossing of kLowSpace (and the end
    // of a full state). Returns the free bytes, -1 when unknown (never counts as full).
    int64_t check(const std::string& dir);
    // Whether dir's file system is below kFullSpace now; logs the full warning the first time.
    bool full(const std::string& dir);
    // A write on dir failed for lack of space (ENOSPC): logs the full warning once.
    void noteFull(const std::string& dir);

  private:
    Space read(const std::string& dir);
    Probe probe_;
    std::mutex mu_;
    std::map<uint64_t, std::pair<bool, bool>> states_;  // by file system: (low, full)
};

DiskWatch& diskWatch();

}  // namespace zl
