#pragma once
// The web UI server's life: one server at a time on webUIAddr(), its own token beneath the
// program's, a restart when the listen address changes and a retry every 2 s after a failure.
// One loop runs the servers one after another, so a server is gone (its listener closed, its
// jobs unable to reach it) before the next one listens, and a retry ends when it is replaced.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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
    // Serves until ctx is cancelled, restarting as asked; blocks its task. A second call while
    // one runs returns at once.
    void startWebUI(const Context& ctx);
    // Stops the running server and starts a fresh one 500 ms later; a later call while that
    // wait runs replaces it.
    void restartWebUI();

    // Shorter waits for tests.
    void setLimits(ServerLimits l) { limits_ = l; }
    void setRetryDelay(std::chrono::milliseconds d) { retryDelay_ = d; }
    AuthFailTable& authFails() { return fails_; }
    // Lets signed file links through the token check; set before the server starts.
    void setLinkCheck(std::function<bool(const Request&)> check) { linkCheck_ = std::move(check); }

  private:
    using Clock = std::chrono::steady_clock;
    void supervise(const Context& ctx);
    // One server until its token ends; false after a failure (logged).
    bool serveGuarded(const Context& own);
    void serveOnce(const Context& own);
    Settings& settings_;
    Context mainCtx_;
    RouteHandlers handlers_;
    WorkerPool pool_;
    WorkerPool checkPool_;  // token checks only, so no handler can hold them up
    AuthFailTable fails_;
    ServerLimits limits_;
    std::chrono::milliseconds retryDelay_{2000};
    std::mutex webSrvMu_;
    std::condition_variable wake_;
    std::function<void()> webSrvCancel_;
    std::function<bool(const Request&)> linkCheck_;
    std::optional<Clock::time_point> startAt_;  // the next server waits for this
    bool supervising_ = false;
};

}  // namespace zl::web
