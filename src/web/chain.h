#pragma once
// What every request passes, outermost first: the four security headers and the body cap,
// the token check under /api/ with its per-address delay, then the route table. The token
// check runs on threads of its own, so handlers stuck on a file or a lock cannot hold up a
// 401; the handlers run on the worker pool, quick routes where they are met.
#include <array>
#include <chrono>
#include <functional>
#include <memory>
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
    // Runs the token check (it may wait on the settings lock), never behind a handler.
    std::function<void(std::function<void()>)> check;
    // Runs a handler where it may block.
    std::function<void(std::function<void()>)> work;
    // A request that a signed link lets through without the token (empty: none).
    std::function<bool(const Request&)> linkAllowed;
};

// The reply of a failed token check: 401 with a fixed JSON body.
Response authFailedReply();

// Jobs it hands to the pools keep it alive, so it is made with std::make_shared.
class WebChain : public std::enable_shared_from_this<WebChain> {
  public:
    WebChain(ChainEnv env, AuthFailTable& fails, RouteHandlers handlers);
    void handle(Request&& req, Reply reply);
    // The token check of one /api/ request: 429 for an address already waiting out its
    // most, the route for the right token, else the delayed 401.
    void checkToken(std::shared_ptr<Request> req, Reply reply);

  private:
    void route(std::shared_ptr<Request> req, Reply reply);
    ChainEnv env_;
    AuthFailTable& fails_;
    RouteHandlers handlers_;
};

// The security headers every reply carries.
void setSecurityHeaders(Response& r);

}  // namespace zl::web
