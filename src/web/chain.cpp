#include "web/chain.h"

#include <memory>

namespace zl::web {

namespace {

constexpr std::string_view kAuthFailBody = R"({"error":"管理口令不正确，请在页面上重新输入"})";

Response run(const Handler& fn, const Request& req) {
    try {
        return fn(req);
    } catch (...) {
        return replyError(500, "服务器内部错误");
    }
}

}  // namespace

void setSecurityHeaders(Response& r) {
    r.setHeader("X-Content-Type-Options", "nosniff");
    r.setHeader("X-Frame-Options", "DENY");
    r.setHeader("Referrer-Policy", "no-referrer");
    r.setHeader("Content-Security-Policy",
                "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
                "'unsafe-inline'; img-src 'self' data:; media-src 'self'");
}

Response authFailedReply() {
    Response r;
    r.status = 401;
    r.setHeader("Content-Type", "application/json; charset=utf-8");
    r.body.assign(kAuthFailBody);
    return r;
}

WebChain::WebChain(ChainEnv env, AuthFailTable& fails, RouteHandlers handlers)
    : env_(std::move(env)), fails_(fails), handlers_(std::move(handlers)) {}

void WebChain::handle(Request&& in, Reply reply) {
    auto req = std::make_shared<Request>(std::move(in));
    // Middleware: headers on every reply; an oversized body ends its connection.
    bool tooLarge = req->bodyTooLarge;
    Reply out = [reply = std::move(reply), tooLarge](Response r) {
        setSecurityHeaders(r);
        if (tooLarge) r.closeConnection = true;
        reply(std::move(r));
    };

    if (req->path.rfind("/api/", 0) != 0) return route(std::move(req), std::move(out), false);
    // The token is read under the settings lock, which a slow registry change may hold for a
    // while: the check waits on a worker, never on the loop.
    env_.work([this, req = std::move(req), out = std::move(out)]() mutable {
        std::string ip = clientIP(*req);
        if (tokensMatch(env_.currentToken(), authTokenFromRequest(*req)) ||
            (env_.linkAllowed && env_.linkAllowed(*req))) {
            fails_.authFailClear(ip);
            return route(std::move(req), std::move(out), true);
        }
        // Each address gets only a few delayed replies at once; more are refused at once, so
        // parallel guesses gain nothing and cost no waiting.
        if (!fails_.beginWait(ip)) return out(replyError(429, "口令错误的请求太多，请稍后再试"));
        auto d = fails_.authFailDelay(ip);
        env_.after(d, [this, ip, out = std::move(out)] {
            fails_.endWait(ip);
            out(authFailedReply());
        });
    });
}

void WebChain::route(std::shared_ptr<Request> req, Reply reply, bool onWorker) {
    RouteMatch m = matchRoute(req->method, req->path);
    if (m.kind == RouteMatch::notFound) return reply(replyError(404, "404 找不到页面"));
    if (m.kind == RouteMatch::wrongMethod) {
        Response r = replyError(405, "405 不支持这个请求方法");
        r.setHeader("Allow", m.allow);
        return reply(std::move(r));
    }
    const RouteHandler& h = handlers_[static_cast<size_t>(m.id)];
    if (!h.fn) return reply(replyError(501, "这个功能还没有接入"));
    if (h.quick || onWorker) return reply(run(h.fn, *req));
    env_.work(
        [fn = h.fn, req = std::move(req), reply = std::move(reply)] { reply(run(fn, *req)); });
}

}  // namespace zl::web
