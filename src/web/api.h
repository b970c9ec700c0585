#pragma once
// The token, status, settings, streamer and log routes. They only translate HTTP into calls
// of the settings, the registry and the log buffer; each is safe to call from any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config/settings.h"
#include "core/liveinfo.h"
#include "core/log.h"
#include "registry/registry.h"
#include "site/live_status.h"
#include "web/http_types.h"

namespace zl::web {

// The manual merge's state as the status shows it.
struct MergeRunView {
    bool busy = false;
    std::string outName;
    std::string lastErr;
    int64_t doneAt = 0;
};

// A running merge's progress as the status shows it.
struct MergeProgressView {
    std::string name;
    double fraction = 0;
    double etaSeconds = -1;
};

struct ApiEnv {
    Settings& settings;
    Registry& registry;
    const LiveInfoTable& lives;
    LiveStatus& rooms;
    LogBuffer& log;
    std::function<void(int64_t)> stopRecord;
    // Empty message: the address is acceptable (or no checker is wired).
    std::function<std::string(const std::string&)> checkNotifyURL;
    std::function<MergeRunView()> mergeRun;
    // The manual merge's progress while it runs, else an automatic one's; none when idle.
    std::function<std::optional<MergeProgressView>()> mergeProgress;
    std::function<void()> restartWebUI;
};

class Api {
  public:
    explicit Api(ApiEnv env) : env_(std::move(env)) {}

    Response authCheck(const Request&) const;
    Response authToken(const Request&) const;
    Response authTokenSet(const Request&);
    Response status(const Request&) const;
    Response config(const Request&);
    Response streamer(const Request&);
    Response streamerControl(const Request&);
    Response streamerRemove(const Request&);
    Response log(const Request&) const;

  private:
    ApiEnv env_;
};

// Unicode code points of UTF-8 text; a byte that starts no valid sequence counts as one.
size_t codePoints(std::string_view s);

}  // namespace zl::web
