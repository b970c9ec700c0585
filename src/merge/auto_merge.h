#pragma once
// The automatic merge of one live: its segments joined, the danmu remapped and burned into one
// mp4 in the merged folder; the sources deleted, when asked, only once the output is proven.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/liveinfo.h"
#include "merge/merge_progress.h"
#include "merge/merge_tools.h"

namespace zl {

// The notification call (sendNotify's parameters): event, uid, name, title, url, file, text.
using NotifyFn = std::function<void(const std::string& event, int64_t uid, const std::string& name,
                                    const std::string& title, const std::string& url,
                                    const std::string& file, const std::string& text)>;

// One danmu capture of a live: its .jsonl file and the capture's start (Unix nanoseconds).
struct danmuPart {
    std::string jsonl;
    int64_t startNs = 0;
    bool operator==(const danmuPart&) const = default;
};

struct autoMergeEnv {
    std::function<std::string()> ffmpeg;
    std::function<std::string()> mergeSaveDir;
    std::function<bool()> delVideo, delDanmu;  // mergeDelVideo, mergeDelDanmu
    std::function<std::string(const std::string&)> findMoved;
    std::function<std::string(int64_t)> longID, nameForLog;
    mergeTools tools;
    Context ctx;      // cancelled at shutdown: stops the burn
    NotifyFn notify;  // unset: nothing is sent
    MergeProgressBoard* board = nullptr;
};

// How an automatic merge ended. proven: the output exists and is as long as the segments it
// holds (after a fallback to the first segment, only that one). failed: no proven output (no
// comments, no ffmpeg, a failed burn or proof, ...). cancelled: stopped by the shutdown.
enum class mergeOutcome { proven, failed, cancelled };

// later: the live's further danmu captures (a run that resumed it after a restart); their
// comments join the first capture's on its timeline, and their files go with it when asked.
mergeOutcome autoMerge(const autoMergeEnv& env, int64_t uid,
                       const std::vector<recordSegment>& segments, const std::string& jsonl,
                       int64_t danmuStartNs, const std::vector<danmuPart>& later = {});

}  // namespace zl
