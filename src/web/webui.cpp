#include "web/webui.h"

#include <pthread.h>

#include <exception>

#include "core/log.h"
#include "core/task.h"

namespace zl::web {

WebUI::WebUI(Settings& settings, Context mainCtx, RouteHandlers handlers, size_t workers)
    : settings_(settings),
      mainCtx_(std::move(mainCtx)),
      handlers_(std::move(handlers)),
      pool_(workers) {}

std::string WebUI::webUIAddr() const {
    auto c = settings_.lockShared();
    if (c->webExternal) return ":" + std::to_string(c->webPort);
    return "127.0.0.1:" + std::to_string(c->webPort);
}

void WebUI::startWebUI(const Context& ctx) {
    try {
        serveOnce(ctx);
        return;
    } catch (const std::exception& e) {
        lPrintErr("Recovering from panic in startWebUI(), the error is:", e.what());
    } catch (...) {
        lPrintErr("Recovering from panic in startWebUI(), the error is:",
                  failureText(std::current_exception()));
    }
    lPrintErr("web UI 服务器发生错误，尝试重启 web UI 服务器");
    auto delay = retryDelay_;
    // Cut short when the program ends, and then no further attempt is made.
    if (!ctx.sleepFor(delay)) return;
    safeGo("web UI 服务器", [this, ctx] { startWebUI(ctx); });
}

void WebUI::serveOnce(const Context& ctx) {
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

    Context own = ctx.child();
    {
        std::lock_guard lk(webSrvMu_);
        webSrvCancel_ = [own] { own.cancel(); };
    }

    HttpServer* srvPtr = nullptr;
    ChainEnv env;
    env.currentToken = [this] { return settings_.currentAuthToken(); };
    env.after = [&srvPtr](std::chrono::milliseconds d, std::function<void()> fn) {
        srvPtr->after(d, std::move(fn));
    };
    env.work = [this](std::function<void()> fn) { pool_.post(std::move(fn)); };
    env.linkAllowed = linkCheck_;
    WebChain chain(std::move(env), fails_, handlers_);
    HttpServer srv(limits_,
                   [&chain](Request&& req, Reply reply) { chain.handle(std::move(req), reply); });
    srvPtr = &srv;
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
    {
        std::lock_guard lk(webSrvMu_);
        cancel = webSrvCancel_;
    }
    if (cancel) cancel();
    safeGo("web UI 服务器", [this] {
        if (!mainCtx_.sleepFor(std::chrono::milliseconds(500))) return;
        startWebUI(mainCtx_);
    });
}

}  // namespace zl::web
