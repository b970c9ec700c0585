#include "site/hosts.h"

#include <cstdlib>

#include "core/log.h"
#include "zelvodanmu/site_hosts.h"

namespace zl {

SiteHosts SiteHosts::fromEnv() {
    using zelvodanmu::SiteHost;
    // The library reads the same variables with the same rule; only the warning is ours.
    auto take = [](const char* var, SiteHost kind, std::string& field) {
        const char* v = std::getenv(var);
        if (v && *v && !zelvodanmu::validHostPort(v))
            errPrintln(goSprintf("%s 不是有效的主机名：%q，使用默认值 %s", var, v, field));
        field = zelvodanmu::siteHost(kind);
    };
    SiteHosts h;
    take("ZELVO_LIVE_HOST", SiteHost::live, h.live);
    take("ZELVO_ID_HOST", SiteHost::id, h.id);
    take("ZELVO_API_HOST", SiteHost::api, h.api);
    take("ZELVO_MOBILE_HOST", SiteHost::mobile, h.mobile);
    take("ZELVO_MAIN_HOST", SiteHost::main, h.main);
    take("ZELVO_DANMAKU_HOST", SiteHost::danmaku, h.danmaku);
    return h;
}

}  // namespace zl
