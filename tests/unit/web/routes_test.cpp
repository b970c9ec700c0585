/*
 * Checks matchRoute against the whole kRoutes table and then against hand-picked misses. A lookup
 * yields a kind, the route's id when found, and the list of allowed methods when the path exists
 * but the method does not fit.
 */
#include <gtest/gtest.h>

#include "web/routes.h"

namespace zl::web {
namespace {

TEST(Routes, EveryRouteMatchesItsMethodAndExactPathOnly) {
    for (const Route& r : kRoutes) {
        auto m = matchRoute(r.method, r.path);
        ASSERT_EQ(m.kind, RouteMatch::found) << r.path;
        EXPECT_EQ(m.id, r.id) << r.path;
        if (r.method == "GET") {
            EXPECT_EQ(matchRoute("HEAD", r.path).id, r.id) << r.path;
        }
        // Makes a path one character too long. "/" becomes "/x", and other paths gain a trailing
        // slash, which must not be forgiven.
        std::string longer = std::string(r.path) + (r.path == "/" ? "x" : "/");
        EXPECT_EQ(matchRoute(r.method, longer).kind, RouteMatch::notFound) << longer;
    }
}

// Paths and methods are both case-sensitive. For /api/auth/token the allow text joins the methods
// of two routes that share the path.
TEST(Routes, UnknownPathsAndOtherMethods) {
    struct Case {
        const char* method;
        const char* path;
        RouteMatch::Kind kind;
        const char* allow;
    } cases[] = {
        {"GET", "/index.html", RouteMatch::notFound, ""},
        {"GET", "", RouteMatch::notFound, ""},
        {"GET", "/api/", RouteMatch::notFound, ""},
        {"GET", "/API/status", RouteMatch::notFound, ""},
        {"POST", "/", RouteMatch::wrongMethod, "GET, HEAD"},
        {"HEAD", "/api/config", RouteMatch::wrongMethod, "POST"},
        {"DELETE", "/api/auth/token", RouteMatch::wrongMethod, "GET, HEAD, POST"},
        {"get", "/api/status", RouteMatch::wrongMethod, "GET, HEAD"},
        {"POST", "/api/merge", RouteMatch::found, ""},
        {"POST", "/api/auth/token", RouteMatch::found, ""},
    };
    for (const auto& c : cases) {
        auto m = matchRoute(c.method, c.path);
        EXPECT_EQ(m.kind, c.kind) << c.method << " " << c.path;
        EXPECT_EQ(m.allow, c.allow) << c.method << " " << c.path;
    }
    EXPECT_EQ(matchRoute("POST", "/api/auth/token").id, RouteId::authTokenSet);
    EXPECT_EQ(matchRoute("GET", "/api/auth/token").id, RouteId::authToken);
}

}  // namespace
}  // namespace zl::web
