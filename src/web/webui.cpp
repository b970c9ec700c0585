#include "web/webui.h"

#include <pthread.h>
#include <sys/resource.h>

#include <exception>

#include "core/log.h"
#include "core/task.h"

namespace zl::web {

namespace {

uint64_t openFileLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 16;
    return rl.rlim_cur;
}

}  // namespace

WebUI::WebUI(Settings& settings, Context mainCtx, RouteHandlers handlers, size_t workers)
    : settings_(settings),
      mainCtx_(std::move(mainCtx)),
      handlers_(std::move(handlers)),
      pool_(workers),
      checkPool_(2),
      limits_(withConnectionCaps(ServerLimits{}, openFileLimit())) {}

std::string WebUI::webUIAddr() const {
    auto c = settings_.lockShared();
    if (c->webExternal) return ":" + std::to_string(c->webPort);
    return "127.0.0.1:" + std::to_string(c->webPort);
}

void WebUI::startWebUI(const Context& ctx) {
    {
        std::lock_guard lk(webSrvMu_);
        if (supervising_) return;
        supervising_ = true;
    }
    supervise(ctx);
}

void WebUI::supervise(const Context& ctx) {
    std::stop_callback wakeOnQuit(ctx.token(), [this] {
        std::lock_guard lk(webSrvMu_);
        wake_.notify_all();
    });
    std::unique_lock lk(webSrvMu_);
    for (;;) {
        // A pending restart or retry: its time, pushed back by every later restart.
        while (!ctx.cancelled() && startAt_ && Clock::now() < *startAt_)
            wake_.wait_until(lk, *startAt_);
        if (ctx.cancelled()) break;
        startAt_.reset();
        Context own = ctx.child();
        webSrvCancel_ = [own] { own.cancel(); };
        lk.unlock();
        bool ok = serveGuarded(own);
        lk.lock();
        webSrvCancel_ = nullptr;
        if (ctx.cancelled()) break;
        if (!ok) {
            lPrintErr("web UI 服务器发生错误，尝试重启 web UI 服务器");
            // A restart asked meanwhile keeps its own, earlier time.
            if (!startAt_) startAt_ = Clock::now() + retryDelay_;
        } else if (!startAt_) {
            break;  // stopped with no restart asked
        }
    }
    supervising_ = false;
}

bool WebUI::serveGuarded(const Context& own) {
    try {
        serveOnce(own);
        return true;
    } catch (const std::exception& e) {
        lPrintErr("Recovering from panic in startWebUI(), the error is:", e.what());
    } catch (...) {
        lPrintErr("Recovering from panic in startWebUI(), the error is:",
                  failureText(std::current_exception()));
    }
    return false;
}

void WebUI::serveOnce(const Context& own) {
    std::string addr = webUIAddr();
    bool external = false;
    int64_t port = 0;
    {
        auto c = settings_.lockShared();
        external = c->webExternal;
        port = c->webPort;
    }
    if (external)
        lPrintln("启动 web UI 服务器，监听 " + addr +
                 "，局域网或外网设备可以通过本机 IP 访问 web UI 界面");
    else
        lPrintln("启动 web UI 服务器，只监听本机 " + addr +
                 "，现在可以通过 http://localhost:" + std::to_string(port) + " 访问 web UI 界面");

    ChainEnv env;
    env.currentToken = [this] { return settings_.currentAuthToken(); };
    env.check = [this](std::function<void()> fn) { checkPool_.post(std::move(fn)); };
    env.work = [this](std::function<void()> fn) { pool_.post(std::move(fn)); };
    // Jobs and replies still on the pools hold the chain and the server's loop state; this
    // frame may end before them.
    env.linkAllowed = linkCheck_;
    auto chain = std::make_shared<WebChain>(std::move(env), fails_, handlers_);
    HttpServer srv(limits_,
                   [chain](Request&& req, Reply reply) { chain->handle(std::move(req), reply); });
    pthread_setname_np(pthread_self(), "web-loop");

    if (port < 0 || port > 65535) {
        lPrintErr("web UI 服务器出现错误：端口不合法 " + addr);
        throw Panic("端口不合法 " + addr);
    }
    if (auto err = srv.listen(external ? "" : "127.0.0.1", static_cast<uint16_t>(port))) {
        if (own.cancelled()) {
            lPrintln("停止 web UI 服务器");
            return;
        }
        lPrintErr("web UI 服务器出现错误：" + err->message());
        throw Panic(err->message());
    }

    // The watcher: the server's token ends it, gracefully within the grace.
    std::stop_callback onStop(own.token(), [&srv] {
        srv.shutdown([](bool inTime) {
            if (!inTime) lPrintErr("web UI 服务器关闭错误：context deadline exceeded");
        });
    });
    srv.serve();
    lPrintln("停止 web UI 服务器");
}

void WebUI::restartWebUI() {
    std::function<void()> cancel;
    bool startLoop = false;
    {
        std::lock_guard lk(webSrvMu_);
        cancel = webSrvCancel_;
        startAt_ = Clock::now() + std::chrono::milliseconds(500);
        startLoop = !supervising_;
        supervising_ = true;
        wake_.notify_all();
    }
    if (cancel) cancel();
    if (startLoop) safeGo("web UI 服务器", [this] { supervise(mainCtx_); });
}

}  // namespace zl::web
