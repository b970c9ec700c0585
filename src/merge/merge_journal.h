#pragma once
// The automatic merges that are due and not yet done, kept in a small file beside config.json so
// that a merge cut off by a kill or a stop is run at the next start, as the live's end would
// have run it. An entry is written before its merge starts and removed once the merge has ended
// (well, or with a failure that would only fail again); a merge interrupted by the program's end
// keeps it. The journal relies only on the live's own files (segments and danmu), never on a
// merge's working files.
//
// Thread-safety: all members may be called from any task; every change is saved atomically
// (".tmp" and a rename) before the call returns.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/liveinfo.h"

namespace zl {

struct dueMerge {
    std::string liveID;
    int64_t uid = 0;
    std::vector<recordSegment> segments;
    std::string jsonl;
    int64_t danmuStartNs = 0;
    bool operator==(const dueMerge&) const = default;
};

class MergeJournal {
  public:
    // The journal's file beside config.json.
    static constexpr const char* kFileName = "automerge_journal.json";
    // Entries kept at most; beyond it the oldest goes, with a warning.
    static constexpr size_t kMaxEntries = 200;

    // Reads the file at path when there is one. An unreadable file is set aside (".bad") with a
    // warning, so a new journal never replaces what could still be looked at.
    explicit MergeJournal(std::string path);

    // A merge is due (its live's last part ended): kept until finished() says otherwise.
    void add(const dueMerge& m);
    // The merge of liveID has ended. interrupted: cut off by the program's end, kept for the next
    // start.
    void finished(const std::string& liveID, bool interrupted);
    // The entries left by the last run, in the order they were added.
    std::vector<dueMerge> entries() const;

  private:
    Status saveLocked();
    std::string path_;
    mutable std::mutex mu_;
    std::vector<dueMerge> entries_;
};

}  // namespace zl
