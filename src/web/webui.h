#pragma once
// The web UI server's life: one server at a time on webUIAddr(), its own token beneath the
// program's, a restart when the listen address changes and a retry every 2 s after a failure.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "config/settings.h"
#include "core/context.h"
#include "web/auth.h"
#include "web/chain.h"
#include "web/server.h"
#include "web/worker_pool.h"

namespace zl::web {

class WebUI {
  public:
    // handlers: every route's handler; the pool runs the slow ones.
    WebUI(Settings& settings, Context mainCtx, RouteHandlers handlers, size_t workers = 8);

    // ":port" with webExternal, else "127.0.0.1:port"; read now.
    std::string webUIAddr() const;
    // Serves until ctx (or the server's own token) is cancelled; blocks its task.
    void startWebUI(const Context& ctx);
    // Stops the running server and starts a fresh one 500 ms later.
    void restartWebUI();

    // Shorter waits for tests.
    void setLimits(ServerLimits l) { limits_ = l; }
    void setRetryDelay(std::chrono::milliseconds d) { retryDelay_ = d; }
    AuthFailTable& authFails() { return fails_; }
    // Lets signed file links through the token check; set before the server starts.
    void setLinkCheck(std::function<bool(const Request&)> check) { linkCheck_ = std::move(check); }

  private:
    void serveOnce(const Context& ctx);
    Settings& settings_;
    Context mainCtx_;
    RouteHandlers handlers_;
    WorkerPool pool_;
    AuthFailTable fails_;
    ServerLimits limits_;
    std::chrono::milliseconds retryDelay_{2000};
    std::mutex webSrvMu_;
    std::function<void()> webSrvCancel_;
    std::function<bool(const Request&)> linkCheck_;
};

}  // namespace zl::web
