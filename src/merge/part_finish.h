#pragma once
// Closing the parts of a live: the video part when its recording ends, the danmu part when its
// capture ends. Whichever part of a live ends last decides, under one exclusive hold of the
// live table, whether the automatic merge is due, so that it starts exactly once per live.
#include <cstdint>
#include <functional>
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
    using AutoMergeFn = std::function<mergeOutcome(int64_t uid, std::vector<recordSegment> segments,
                                                   std::string jsonl, int64_t danmuStartNs)>;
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

  private:
    Settings& settings_;
    LiveInfoTable& lives_;
    Context mainCtx_;
    AutoMergeFn autoMerge_;
    std::function<std::string(int64_t)> longID_;
    Launcher go_;
    std::function<int64_t()> now_;
    MergeJournal* journal_ = nullptr;
};

}  // namespace zl
