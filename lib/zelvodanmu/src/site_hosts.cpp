/*
 * Chooses the host for each site the library talks to and builds the live site's root URL.
 * siteHost reads an environment variable on each call and uses its value if validHostPort accepts
 * it, otherwise the built-in name. The check admits a host name or a bracketed IPv6 address, with
 * an optional port. It lets no '/', '?' or '%' through, and callers rely on that when they paste
 * the result into URLs and printf templates.
 */
#include "zelvodanmu/site_hosts.h"

#include <cstdlib>

namespace zelvodanmu {
namespace {

bool hostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
}

bool validPort(const std::string& p) {
    // Five digits at most keep v at 99999 or less, so the sum can't overflow before the range
    // check.
    if (p.empty() || p.size() > 5) return false;
    long v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    return v >= 1 && v <= 65535;
}

}  // namespace

bool validHostPort(const std::string& value) {
    if (value.empty() || value.size() > 255) return false;
    std::string host = value, port;
    if (value.front() == '[') {
        auto close = value.find(']');
        // The closing bracket must be at index 2 or later, which turns away "[]".
        if (close == std::string::npos || close < 2) return false;
        for (size_t i = 1; i < close; ++i) {
            char c = value[i];
            bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            if (!hex && c != ':' && c != '.') return false;
        }
        if (close + 1 == value.size()) return true;
        if (value[close + 1] != ':') return false;
        return validPort(value.substr(close + 2));
    }
    // The first colon ends the host, so an IPv6 address without brackets fails: "::1" leaves ":1"
    // as the port, and ':' is not a digit.
    auto colon = value.find(':');
    if (colon != std::string::npos) {
        host = value.substr(0, colon);
        port = value.substr(colon + 1);
        if (!validPort(port)) return false;
    }
    if (host.empty() || host.front() == '.' || host.front() == '-') return false;
    for (char c : host)
        if (!hostChar(c)) return false;
    return true;
}

std::string siteHost(SiteHost kind) {
    const char* var = "";
    const char* def = "";
    switch (kind) {
        case SiteHost::live:
            var = "ZELVO_LIVE_HOST", def = "live.zelvo.example";
            break;
        case SiteHost::id:
            var = "ZELVO_ID_HOST", def = "id.zelvo.example";
            break;
        case SiteHost::api:
            var = "ZELVO_API_HOST", def = "api.zelvo.example";
            break;
        case SiteHost::mobile:
            var = "ZELVO_MOBILE_HOST", def = "m.zelvo.example";
            break;
        case SiteHost::main:
            var = "ZELVO_MAIN_HOST", def = "www.zelvo.example";
            break;
        case SiteHost::danmaku:
            var = "ZELVO_DANMAKU_HOST", def = "danmaku.zelvo.example";
            break;
    }
    const char* v = std::getenv(var);
    // An unset or malformed override falls back to the default without a message.
    if (v && validHostPort(v)) return v;
    return def;
}

std::string liveRootURL() {
    return "https://" + siteHost(SiteHost::live) + "/";
}

}  // namespace zelvodanmu
