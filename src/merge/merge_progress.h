#pragma once
// How far the running merges are, for the status page. One record per running automatic merge;
// the manual merge keeps its own in its run state. Thread-safe; the lock is held for one map
// operation.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zl {

struct mergeProgress {
    int64_t uid = 0;
    std::string outName;
    double progress = 0;     // fraction of the joined video rendered, 0..1
    double etaSeconds = -1;  // estimated seconds left; -1 while unknown
};

// ETA from the time since the start and the fraction done; -1 until something is done.
double etaFrom(double elapsedSeconds, double fraction);

class MergeProgressBoard {
  public:
    // A new record; its id for update and finish.
    uint64_t begin(int64_t uid, std::string outName);
    void update(uint64_t id, double fraction);
    void finish(uint64_t id);
    std::vector<mergeProgress> snapshot() const;

  private:
    struct Entry {
        mergeProgress p;
        std::chrono::steady_clock::time_point started;
    };
    mutable std::mutex mu_;
    uint64_t next_ = 0;
    std::map<uint64_t, Entry> entries_;
};

// The automatic merges of this process.
MergeProgressBoard& autoMergeProgress();

}  // namespace zl
