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

    if (req->path.rfind("/api/", 0) != 0) return route(std::move(req), std::move(out));
    env_.check([self = shared_from_this(), req = std::move(req), out = std::move(out)]() mutable {
        self->checkToken(std::move(req), std::move(out));
    });
}

void WebChain::checkToken(std::shared_ptr<Request> req, Reply reply) {
    std::string ip = clientIP(*req);
    // Parallel guesses from one address past its few delayed ones are not judged at all,
    // a right token among them neither: so guessing gains nothing from parallel connections.
    if (fails_.saturated(ip)) return reply(replyError(429, "口令错误的请求太多，请稍后再试"));
    if (tokensMatch(env_.currentToken(), authTokenFromRequest(*req)) ||
        (env_.linkAllowed && env_.linkAllowed(*req))) {
        fails_.authFailClear(ip);
        return route(std::move(req), [reply = std::move(reply)](Response r) {
            r.authorised = true;
            reply(std::move(r));
        });
    }
    Response r = authFailedReply();
    r.delay = fails_.authFailDelay(ip);
    reply(std::move(r));
}

void WebChain::route(std::shared_ptr<Request> req, Reply reply) {
    RouteMatch m = matchRoute(req->method, req->path);
    if (m.kind == RouteMatch::notFound) return reply(replyError(404, "404 找不到页面"));
    if (m.kind == RouteMatch::wrongMethod) {
        Response r = replyError(405, "405 不支持这个请求方法");
        r.setHeader("Allow", m.allow);
        return reply(std::move(r));
    }
    const RouteHandler& h = handlers_[static_cast<size_t>(m.id)];
    if (!h.fn) return reply(replyError(501, "这个功能还没有接入"));
    if (h.quick) return reply(run(h.fn, *req));
    env_.work(
        [fn = h.fn, req = std::move(req), reply = std::move(reply)] { reply(run(fn, *req)); });
}

}  // namespace zl::web
