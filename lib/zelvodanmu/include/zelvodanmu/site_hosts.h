#pragma once
// Host names of the site, one environment variable each, value "host" or
// "host:port". An unset, empty or malformed value gives the default, so a
// variable can never smuggle a path, user info or a second URL into requests.
#include <string>

namespace zelvodanmu {

enum class SiteHost {
    live,     // ZELVO_LIVE_HOST     live.zelvo.example
    id,       // ZELVO_ID_HOST       id.zelvo.example
    api,      // ZELVO_API_HOST      api.zelvo.example
    mobile,   // ZELVO_MOBILE_HOST   m.zelvo.example
    main,     // ZELVO_MAIN_HOST     www.zelvo.example
    danmaku,  // ZELVO_DANMAKU_HOST  danmaku.zelvo.example
};

// Read from the environment on every call (cheap; lets tests point at a local site).
std::string siteHost(SiteHost kind);

// True for a host name, IPv4 address or bracketed IPv6 address, with an optional port.
bool validHostPort(const std::string& value);

// "https://" + the live web host + "/": the default Referer and the device id URL.
std::string liveRootURL();

}  // namespace zelvodanmu
