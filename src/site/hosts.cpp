#include "site/hosts.h"

#include <cctype>
#include <cstdlib>

#include "core/log.h"

namespace zl {

bool validHost(std::string_view h) {
    if (h.empty() || h.size() > 255) return false;
    std::string_view name = h, port;
    if (h.front() == '[') {
        auto close = h.find(']');
        if (close == std::string_view::npos || close < 2) return false;
        for (char c : h.substr(1, close - 1))
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
                return false;
        std::string_view rest = h.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
        name = {};
    } else if (auto colon = h.find(':'); colon != std::string_view::npos) {
        name = h.substr(0, colon);
        port = h.substr(colon + 1);
        if (port.empty()) return false;
    }
    if (h.front() != '[') {
        if (name.empty() || name.front() == '-' || name.front() == '.') return false;
        for (char c : name)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'))
                return false;
    }
    if (!port.empty()) {
        if (port.size() > 5) return false;
        long v = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        if (v < 1 || v > 65535) return false;
    }
    return true;
}

SiteHosts SiteHosts::fromEnv() {
    SiteHosts h;
    auto take = [](const char* var, std::string& field) {
        const char* v = std::getenv(var);
        if (!v || !*v) return;
        if (validHost(v))
            field = v;
        else
            errPrintln(goSprintf("%s 不是有效的主机名：%q，使用默认值 %s", var, v, field));
    };
    take("ZELVO_LIVE_HOST", h.live);
    take("ZELVO_ID_HOST", h.id);
    take("ZELVO_API_HOST", h.api);
    take("ZELVO_MOBILE_HOST", h.mobile);
    take("ZELVO_MAIN_HOST", h.main);
    take("ZELVO_DANMAKU_HOST", h.danmaku);
    return h;
}

}  // namespace zl
