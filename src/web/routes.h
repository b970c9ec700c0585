#pragma once
// The route table: exact paths, a GET route also answers HEAD.
#include <array>
#include <string>
#include <string_view>

namespace zl::web {

enum class RouteId {
    page,
    authCheck,
    authToken,
    authTokenSet,
    status,
    config,
    streamer,
    streamerControl,
    streamerRemove,
    log,
    notifyTest,
    files,
    file,
    fileRemove,
    mergeInfo,
    merge,
};
inline constexpr size_t kRouteCount = 16;

struct Route {
    std::string_view method;
    std::string_view path;
    RouteId id;
};

extern const std::array<Route, kRouteCount> kRoutes;

struct RouteMatch {
    enum Kind { found, notFound, wrongMethod } kind = notFound;
    RouteId id = RouteId::page;
    std::string allow;  // for wrongMethod: the accepted methods, "GET, HEAD, POST"
};

RouteMatch matchRoute(std::string_view method, std::string_view path);

}  // namespace zl::web
