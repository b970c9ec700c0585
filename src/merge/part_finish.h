#pragma once
// Closing the parts of a live: the video part when its recording ends, the danmu part when its
// capture ends. Whichever part of a live ends last decides, under one exclusive hold of the
// live table, whether the automatic merge is due, so that it starts exactly once per live.
//
// While a live is recorded its merge is kept in the journal (notePart, at every new segment), so
// that a kill before its end loses nothing. A live an earlier run was recording when it was
// killed or stopped is carried: when this run records the same live again, its merge at the
// live's end holds the parts of both runs; when the live is found over, the earlier parts are
// merged at once (releaseCarried).
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/context.h"
#include "core/liveinfo.h"
#include "merge/auto_merge.h"
#include "merge/merge_journal.h"

namespace zl {

class PartFinisher {
  public:
    PartFinisher(Settings& settings, LiveInfoTable& lives, Context mainCtx);

    // The merge of one live, started on its own task. Unset: a due merge is marked started and
    // nothing runs.
    using AutoMergeFn = std::function<mergeOutcome(const dueMerge& m)>;
    void setAutoMerge(AutoMergeFn fn) { autoMerge_ = std::move(fn); }
    // The label of a uid in messages (the registry's longID).
    void setLongID(std::function<std::string(int64_t)> fn) { longID_ = std::move(fn); }
    // How tasks are started (safeGo); tests keep hold of them.
    using Launcher = std::function<void(std::string, std::function<void()>)>;
    void setLauncher(Launcher go) { go_ = std::move(go); }
    // Wall time in nanoseconds; tests fix it.
    void setNow(std::function<int64_t()> now) { now_ = std::move(now); }
    // Where due merges are kept until they end (unset: nowhere).
    void setJournal(MergeJournal* j) { journal_ = j; }

    // Starts the merge of m on its own task; the journal keeps m until the merge has ended,
    // also across a stop or a kill. Used for a live just ended and for the journal's entries at
    // start-up.
    void startMerge(const dueMerge& m);

    // run: the recording task ending (liveInfo::recordRun); the video part is closed only when
    // that task still owns it, so an old run's end never closes a newer run's part. 0: any.
    void finishPart(const std::string& liveID, bool danmu, uint64_t run = 0);
    void finishRecordPart(const std::string& liveID, uint64_t run = 0) {
        finishPart(liveID, false, run);
    }
    void finishDanmuPart(const std::string& liveID) { finishPart(liveID, true); }

    // A part of the live changed (a segment started or was dropped, the danmu capture began):
    // the journal's entry of the live follows, once it has a segment and a danmu file.
    void notePart(const std::string& liveID);

    // The parts an earlier run recorded of a live that may still be on (a journal entry marked
    // liveOn); this run's recording of the same live merges them with its own.
    void carry(const dueMerge& m);
    // The carried parts of liveID, taken out (nothing when this run's end of the live took them
    // already): for a live found over.
    std::optional<dueMerge> releaseCarried(const std::string& liveID);

  private:
    // The live's merge as it stands: the carried parts of earlier runs, then this run's. False
    // when it has no segment or no danmu file yet.
    bool current(const std::string& liveID, const liveInfo& r, dueMerge& out) const;  // mu_ held
    // The merge's task; the journal keeps m until it has ended.
    void launch(const dueMerge& m);

    Settings& settings_;
    LiveInfoTable& lives_;
    Context mainCtx_;
    AutoMergeFn autoMerge_;
    std::function<std::string(int64_t)> longID_;
    Launcher go_;
    std::function<int64_t()> now_;
    MergeJournal* journal_ = nullptr;
    // Guards carried_ and orders the journal's writes of a live; taken before the live table's
    // lock, never inside it.
    mutable std::mutex mu_;
    std::map<std::string, dueMerge> carried_;
};

}  // namespace zl
