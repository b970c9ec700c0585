#pragma once
// The manual merge: videos and a danmu file the user picks, checked and previewed, then merged
// in the background, one at a time. Plain functions and typed results; the web handlers only
// translate them to replies (preview: 200 body / 400 text; start: 200 body / 400 / 409 text).
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "danmu/jsonl.h"
#include "merge/merge_tools.h"

namespace zl {

extern const std::set<std::string> mergeVideoExts;
extern const std::set<std::string> mergeDanmuExts;

// The decoded request body of both handlers.
struct mergeRequest {
    std::vector<std::string> videos;  // each entry may hold several paths, one a line
    std::string danmu;
    std::optional<double> offset;  // seconds; none lets the merge work it out
    std::string outName;
};

struct mergeVideoInfo {
    std::string name;
    int64_t size = 0;
    double duration = 0;
    bool inUse = false;
};

// The preview, in the order of its JSON keys.
struct mergeInfo {
    std::vector<mergeVideoInfo> videos;
    std::string danmuName;
    int64_t danmuCount = 0;
    double danmuFirst = 0, danmuLast = 0;
    bool danmuHasAvatar = false;
    std::string source;
    double offset = 0;
    std::string offsetNote;
    std::string outName;
    double duration = 0;
    std::vector<std::string> warnings;  // JSON null when empty
};
// The preview as its JSON reply body, ending with a line end.
std::string mergeInfoJSON(const mergeInfo& info);

struct mergePlan {
    std::vector<std::string> videos;  // absolute, in merge order
    std::string danmu;
    std::string out;
    danmuMeta meta;
    std::optional<double> offset;
    mergeInfo info;
};

// What planning and merging take from the running program.
struct manualMergeEnv {
    std::function<std::string()> recordSaveDir, mergeSaveDir, ffmpeg;
    std::function<std::string(const std::string&)> findMoved;
    mergeTools tools;
    Context ctx;  // cancelled at shutdown: stops a running merge
    // How the merge task is started (safeGo); tests run it where they like.
    std::function<void(std::string, std::function<void()>)> go;
    std::function<int64_t()> now;  // Unix ns
};

// Fills go and now when unset.
manualMergeEnv withDefaults(manualMergeEnv env);

Result<std::string> resolveMergeInput(const std::string& value, const std::string& recordSaveDir,
                                      const std::string& mergeSaveDir);
std::string extListText(const std::set<std::string>& exts);
int64_t estimateStartNs(const mergeTools& tools, const std::string& ffmpeg,
                        const std::string& path);
// (note, offset in seconds)
std::pair<std::string, double> guessOffset(const manualMergeEnv& env,
                                           const std::vector<std::string>& videos,
                                           const std::string& danmuPath, const danmuMeta& meta);
Result<std::string> sanitizeOutName(const std::string& name);
std::string freeOutPath(const std::string& dir, const std::string& base);
// Videos in merge order: by the start time in their names when both have one, else by path.
void sortMergeVideos(std::vector<std::string>& videos);

Result<mergePlan> buildMergePlan(const manualMergeEnv& env, const mergeRequest& req);
// progress gets the rendered fraction 0..1.
Status runManualMerge(const manualMergeEnv& env, const mergePlan& plan,
                      const std::function<void(double)>& progress = {});

// The manual-merge state the status API shows, with the running merge's progress.
struct mergeRunState {
    bool busy = false;
    std::string outName;
    std::string lastErr;
    int64_t doneAt = 0;      // Unix seconds
    double progress = 0;     // fraction rendered of the running merge
    double etaSeconds = -1;  // seconds left, -1 while unknown
};

class ManualMerge {
  public:
    explicit ManualMerge(manualMergeEnv env);

    // The preview body, or the error text (400).
    Result<std::string> preview(const mergeRequest& req) const;

    struct startReply {
        enum Kind { started, badRequest, busy } kind = started;
        std::string body;  // started: the JSON body with its line end; else the error text
    };
    startReply start(const mergeRequest& req);

    mergeRunState mergeRunSnapshot() const;

  private:
    void run(const mergePlan& plan);
    manualMergeEnv env_;
    mutable std::mutex mu_;
    mergeRunState run_;
    int64_t startedNs_ = 0;
};

}  // namespace zl
