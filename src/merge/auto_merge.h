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

// An output whose duration is this close to the joined input's counts as whole.
inline constexpr double kProofToleranceSeconds = 3;

void autoMerge(const autoMergeEnv& env, int64_t uid, const std::vector<recordSegment>& segments,
               const std::string& jsonl, int64_t danmuStartNs);

}  // namespace zl
