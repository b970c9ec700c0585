/*
 * Finds the route for a method and an exact path by walking a fixed table. The result tells a
 * match, an unknown path and a known path asked with another method apart, the last with its Allow
 * text.
 */
#include "web/routes.h"

#include <set>

namespace zl::web {

// A path may stand here once per method. With fewer rows than kRouteCount the rest would be blank
// routes; with more it does not compile.
const std::array<Route, kRouteCount> kRoutes = {{
    {"GET", "/", RouteId::page},
    {"GET", "/api/auth", RouteId::authCheck},
    {"GET", "/api/auth/token", RouteId::authToken},
    {"POST", "/api/auth/token", RouteId::authTokenSet},
    {"GET", "/api/status", RouteId::status},
    {"POST", "/api/config", RouteId::config},
    {"POST", "/api/streamer", RouteId::streamer},
    {"POST", "/api/streamer/control", RouteId::streamerControl},
    {"POST", "/api/streamer/remove", RouteId::streamerRemove},
    {"GET", "/api/log", RouteId::log},
    {"POST", "/api/notify/test", RouteId::notifyTest},
    {"GET", "/api/files", RouteId::files},
    {"GET", "/api/file", RouteId::file},
    {"POST", "/api/file/remove", RouteId::fileRemove},
    {"POST", "/api/merge/info", RouteId::mergeInfo},
    {"POST", "/api/merge", RouteId::merge},
}};

RouteMatch matchRoute(std::string_view method, std::string_view path) {
    RouteMatch m;
    std::set<std::string_view> allowed;  // sorted, as the Allow header lists them
    for (const Route& r : kRoutes) {
        if (r.path != path) continue;
        if (r.method == method || (r.method == "GET" && method == "HEAD")) {
            m.kind = RouteMatch::found;
            m.id = r.id;
            return m;
        }
        // The search goes on, since a later row may hold the method: PUT on /api/auth/token
        // collects "GET, HEAD, POST".
        allowed.insert(r.method);
        if (r.method == "GET") allowed.insert("HEAD");
    }
    // Nothing collected means no row had this path, and m is still notFound.
    if (allowed.empty()) return m;
    m.kind = RouteMatch::wrongMethod;
    for (auto a : allowed) {
        if (!m.allow.empty()) m.allow += ", ";
        m.allow += a;
    }
    return m;
}

}  // namespace zl::web
