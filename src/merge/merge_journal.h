#pragma once
// The automatic merges that are due and not yet done, kept in a small file beside config.json so
// that a merge cut off by a kill or a stop is run at the next start, as the live's end would
// have run it. An entry is written as soon as a live has a segment and a danmu file (marked
// liveOn, and rewritten with every new segment), so a kill between the live's end and its merge
// loses nothing; it is marked due when the merge starts and removed once the merge has ended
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
#include "merge/auto_merge.h"

namespace zl {

struct dueMerge {
    std::string liveID;
    int64_t uid = 0;
    std::vector<recordSegment> segments;
    std::string jsonl;
    int64_t danmuStartNs = 0;
    // Danmu captures of the same live after the first (a run that resumed the live after a
    // restart), in order.
    std::vector<danmuPart> laterDanmu;
    // Written while the live was still being recorded: its end (or the next start, when the live
    // is found over) decides the merge.
    bool liveOn = false;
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

    // A merge is due, or will be at the live's end (m.liveOn): kept (replacing the entry of the
    // same live) until finished() says otherwise.
    void add(const dueMerge& m);
    // The merge of liveID has ended. interrupted: cut off by the program's end, kept for the next
    // start.
    void finished(const std::string& liveID, bool interrupted);
    // The live's merge will not come (stopped by the user, automatic merging off).
    void drop(const std::string& liveID) { finished(liveID, false); }
    // The entries left by the last run, in the order they were added.
    std::vector<dueMerge> entries() const;

  private:
    Status saveLocked();
    std::string path_;
    mutable std::mutex mu_;
    std::vector<dueMerge> entries_;
};

}  // namespace zl
