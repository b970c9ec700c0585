#pragma once
// Per-live records keyed by live ID, shared by the monitoring cycle, recording, danmu capture
// and merging. Records go in and out by value; nobody keeps a pointer into the table.
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvodanmu/sub_config.h"

namespace zl {

struct recordSegment {
    std::string file;
    int64_t startNs = 0;
    bool operator==(const recordSegment&) const = default;
};

struct liveInfo {
    std::string LiveID;
    int64_t uid = 0;
    bool isDanmu = false;
    std::function<void()> danmuCancel;
    std::string assFile;
    zelvodanmu::SubConfig cfg;
    bool isRecording = false;
    std::function<void()> recordCancel;
    std::function<void()> recordStop;
    // Writes to the current ffmpeg run's standard input; empty when none runs.
    std::function<bool(std::string_view)> ffmpegStdin;
    std::string recordFile;
    std::string firstRecordFile;
    int64_t recordStartNs = 0;
    std::vector<recordSegment> recordSegments;
    bool danmuDone = false;
    bool recordDone = false;
    bool danmuStarted = false;
    bool recordStarted = false;
    // The recording task that owns the video part (0: none yet); its end closes the part only
    // while it still owns it.
    uint64_t recordRun = 0;
    bool danmuStopped = false;
    bool recordStopped = false;
    bool mergeStarted = false;
    int64_t doneAt = 0;
    int64_t resumeUntil = 0;
};

class LiveInfoTable {
  public:
    // (copy, found); a missing live ID gives an all-zero record and false.
    std::pair<liveInfo, bool> get(const std::string& liveID) const;
    // Copies of every record of the uid, in no particular order.
    std::pair<std::vector<liveInfo>, bool> getByUID(int64_t uid) const;
    // Changes one record under the exclusive lock; the first update creates it.
    // fn must not call back into the table.
    void update(const std::string& liveID, const std::function<void(liveInfo&)>& fn);

    // For the few readers and writers that need one hold over all records.
    void withShared(const std::function<void(const std::map<std::string, liveInfo>&)>& fn) const;
    void withExclusive(const std::function<void(std::map<std::string, liveInfo>&)>& fn);

  private:
    mutable std::shared_mutex mu_;
    std::map<std::string, liveInfo> info_;
};

}  // namespace zl
