#pragma once
// What every request passes, outermost first: the four security headers and the body cap,
// the token check under /api/ with its per-address delay, then the route table. The token
// check and the API handlers run on the worker pool; only quick routes outside /api/ run on
// the caller's (loop) thread.
#include <array>
#include <chrono>
#include <functional>
#include <string>

#include "web/auth.h"
#include "web/http_types.h"
#include "web/routes.h"
#include "web/server.h"

namespace zl::web {

struct RouteHandler {
    Handler fn;          // empty: the route answers 501
    bool quick = false;  // never blocks
};
using RouteHandlers = std::array<RouteHandler, kRouteCount>;

struct ChainEnv {
    std::function<std::string()> currentToken;
    // Runs fn on the loop after d (the failure delay); callable from any thread.
    std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
    // Runs fn where it may block.
    std::function<void(std::function<void()>)> work;
    // A request that a signed link lets through without the token (empty: none).
    std::function<bool(const Request&)> linkAllowed;
};

// The reply of a failed token check: 401 with a fixed JSON body.
Response authFailedReply();

class WebChain {
  public:
    WebChain(ChainEnv env, AuthFailTable& fails, RouteHandlers handlers);
    void handle(Request&& req, Reply reply);

  private:
    void route(std::shared_ptr<Request> req, Reply reply, bool onWorker);
    ChainEnv env_;
    AuthFailTable& fails_;
    RouteHandlers handlers_;
};

// The security headers every reply carries.
void setSecurityHeaders(Response& r);

}  // namespace zl::web
