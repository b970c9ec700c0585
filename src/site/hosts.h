#pragma once
// The six site host kinds, each "host" or "host:port", read from the environment once at
// start-up. All requests to them are https (wss for danmaku) with certificate checks on.
#include <string>

namespace zl {

struct SiteHosts {
    std::string live = "live.zelvo.example";        // ZELVO_LIVE_HOST
    std::string id = "id.zelvo.example";            // ZELVO_ID_HOST
    std::string api = "api.zelvo.example";          // ZELVO_API_HOST
    std::string mobile = "m.zelvo.example";         // ZELVO_MOBILE_HOST
    std::string main = "www.zelvo.example";         // ZELVO_MAIN_HOST
    std::string danmaku = "danmaku.zelvo.example";  // ZELVO_DANMAKU_HOST

    // Defaults replaced by every variable that holds a valid host; an invalid value is
    // reported on standard error and the default kept.
    static SiteHosts fromEnv();
};

}  // namespace zl
