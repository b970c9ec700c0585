#include "merge/part_finish.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/path_names.h"
#include "core/task.h"

namespace zl {

PartFinisher::PartFinisher(Settings& settings, LiveInfoTable& lives, Context mainCtx)
    : settings_(settings),
      lives_(lives),
      mainCtx_(std::move(mainCtx)),
      longID_([](int64_t uid) { return goSprintf("（%d）", uid); }),
      go_(safeGo),
      now_(nowNs) {}

bool PartFinisher::current(const std::string& liveID, const liveInfo& r, dueMerge& m) const {
    auto c = carried_.find(liveID);
    if (c != carried_.end()) {
        m = c->second;
    } else {
        m = dueMerge();
        m.liveID = liveID;
    }
    if (r.uid != 0) m.uid = r.uid;
    // No first file: nothing of this run was recorded (its segments, if any, are stale).
    std::vector<recordSegment> segments;
    if (!r.firstRecordFile.empty()) segments = r.recordSegments;
    if (segments.empty() && !r.firstRecordFile.empty())
        segments.push_back({r.firstRecordFile, r.recordStartNs});
    m.segments.insert(m.segments.end(), segments.begin(), segments.end());
    if (!r.assFile.empty()) {
        std::string jsonl = withoutSuffix(r.assFile, ".ass") + ".jsonl";
        if (m.jsonl.empty()) {
            m.jsonl = jsonl;
            m.danmuStartNs = r.cfg.StartTime;
        } else if (jsonl != m.jsonl) {
            m.laterDanmu.push_back({jsonl, r.cfg.StartTime});
        }
    }
    m.liveOn = true;
    return !m.segments.empty() && !m.jsonl.empty();
}

void PartFinisher::notePart(const std::string& liveID) {
    if (!journal_) return;
    bool autoMerge = settings_.snapshot().autoMerge;
    // Held until the entry is written: a merge that starts meanwhile writes its entry after.
    std::lock_guard lk(mu_);
    dueMerge m;
    bool write = false, stale = false;
    lives_.withShared([&](const std::map<std::string, liveInfo>& all) {
        auto it = all.find(liveID);
        if (it == all.end()) return;
        const liveInfo& r = it->second;
        if (!autoMerge || r.danmuStopped || r.recordStopped || r.mergeStarted) return;
        write = current(liveID, r, m);
        stale = !write;  // its only segment was dropped as empty: nothing to merge any more
    });
    if (write) journal_->add(m);
    if (stale) journal_->drop(liveID);
}

void PartFinisher::carry(const dueMerge& m) {
    std::lock_guard lk(mu_);
    carried_[m.liveID] = m;
}

std::optional<dueMerge> PartFinisher::releaseCarried(const std::string& liveID) {
    std::lock_guard lk(mu_);
    auto it = carried_.find(liveID);
    if (it == carried_.end()) return std::nullopt;
    dueMerge m = std::move(it->second);
    carried_.erase(it);
    return m;
}

void PartFinisher::finishPart(const std::string& liveID, bool danmu, uint64_t run) {
    // Read before the table's lock: the settings lock is never taken inside it.
    bool autoMerge = settings_.snapshot().autoMerge;
    bool found = false, due = false, superseded = false, dropped = false;
    dueMerge m;
    std::unique_lock lk(mu_);
    lives_.withExclusive([&](std::map<std::string, liveInfo>& all) {
        auto it = all.find(liveID);
        if (it == all.end()) return;
        found = true;
        liveInfo& r = it->second;
        if (!danmu && run != 0 && r.recordRun != 0 && r.recordRun != run) {
            superseded = true;
            return;
        }
        r.doneAt = now_();
        if (danmu) {
            r.isDanmu = false;
            r.danmuDone = true;
        } else {
            r.isRecording = false;
            r.recordDone = true;
        }
        // The program's end leaves the journal as it is: the next start finds the live over (and
        // merges) or recording again (and carries on).
        if (mainCtx_.cancelled() || r.mergeStarted) return;
        bool stopped = r.danmuStopped || r.recordStopped;
        bool have = current(liveID, r, m);
        due = autoMerge && !stopped && r.danmuDone && r.recordDone && have;
        dropped = !due && (stopped || (r.danmuDone && r.recordDone));
        if (due || dropped) carried_.erase(liveID);
        if (!due) return;
        r.mergeStarted = true;
        m.liveOn = false;
    });
    if (!found) {
        lk.unlock();
        lPrintWarnf("找不到 liveID 为 %s 的直播信息，跳过录制结束的处理（记录可能已被清理）",
                    liveID);
        return;
    }
    if (dropped && journal_) journal_->drop(liveID);
    if (superseded || !due) return;  // a newer recording of this live goes on
    if (!autoMerge_) return;         // unwired (tests): marked started, nothing runs
    // The due entry replaces the live's open one before the lock goes: no later notePart can
    // write the open one back.
    if (journal_) journal_->add(m);
    lk.unlock();
    launch(m);
}

void PartFinisher::startMerge(const dueMerge& m) {
    if (!autoMerge_) return;
    if (journal_) journal_->add(m);
    launch(m);
}

void PartFinisher::launch(const dueMerge& m) {
    go_("自动合并" + longID_(m.uid), [this, fn = autoMerge_, m] {
        // Cut off by the program's end: the burn stopped and left nothing; the next start runs it.
        bool interrupted = fn(m) == mergeOutcome::cancelled;
        if (interrupted)
            lPrintWarnf("%s的自动合并被程序退出打断，下次启动时会重新合并", longID_(m.uid));
        if (journal_) journal_->finished(m.liveID, interrupted);
    });
}

}  // namespace zl
