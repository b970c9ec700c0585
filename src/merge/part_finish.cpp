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

void PartFinisher::finishPart(const std::string& liveID, bool danmu, uint64_t run) {
    // Read before the table's lock: the settings lock is never taken inside it.
    bool autoMerge = settings_.snapshot().autoMerge;
    bool found = false, due = false, superseded = false;
    int64_t uid = 0, danmuStartNs = 0;
    std::string assFile;
    std::vector<recordSegment> segments;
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
        due = autoMerge && !mainCtx_.cancelled() && !r.danmuStopped && !r.recordStopped &&
              r.danmuDone && r.recordDone && !r.mergeStarted && !r.assFile.empty() &&
              !r.firstRecordFile.empty();
        if (!due) return;
        r.mergeStarted = true;
        segments = r.recordSegments;
        if (segments.empty()) segments.push_back({r.firstRecordFile, r.recordStartNs});
        uid = r.uid;
        assFile = r.assFile;
        danmuStartNs = r.cfg.StartTime;
    });
    if (!found) {
        lPrintWarnf("找不到 liveID 为 %s 的直播信息，跳过录制结束的处理（记录可能已被清理）",
                    liveID);
        return;
    }
    if (superseded) return;           // a newer recording of this live goes on
    if (!due || !autoMerge_) return;  // unwired (tests): marked started, nothing runs
    std::string jsonl = withoutSuffix(assFile, ".ass") + ".jsonl";
    startMerge({liveID, uid, std::move(segments), jsonl, danmuStartNs});
}

void PartFinisher::startMerge(const dueMerge& m) {
    if (!autoMerge_) return;
    if (journal_) journal_->add(m);
    go_("自动合并" + longID_(m.uid), [this, fn = autoMerge_, m] {
        // Cut off by the program's end: the burn stopped and left nothing; the next start runs it.
        bool interrupted =
            fn(m.uid, m.segments, m.jsonl, m.danmuStartNs) == mergeOutcome::cancelled;
        if (interrupted)
            lPrintWarnf("%s的自动合并被程序退出打断，下次启动时会重新合并", longID_(m.uid));
        if (journal_) journal_->finished(m.liveID, interrupted);
    });
}

}  // namespace zl
