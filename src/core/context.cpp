/*
 * Builds a cancellation tree out of standard stop sources. Each context shares one State among its
 * copies, and a child's State also holds a callback registered on its parent's source, so a cancel
 * travels downwards only.
 */
#include "core/context.h"

namespace zl {

Context::Context() : s_(std::make_shared<State>()) {}

Context Context::child() const {
    Context c;
    // A parent that is already cancelled runs Forward at once, so the child starts cancelled. The
    // link lasts as long as the child's State.
    c.s_->link =
        std::make_unique<std::stop_callback<Forward>>(s_->src.get_token(), Forward{c.s_->src});
    return c;
}

void Context::cancel() const {
    s_->src.request_stop();
}
bool Context::cancelled() const {
    return s_->src.stop_requested();
}
std::stop_token Context::token() const {
    return s_->src.get_token();
}

bool Context::sleepFor(std::chrono::nanoseconds d) const {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    auto tok = token();
    // The predicate is constantly false, which absorbs spurious wake-ups; the token alone decides
    // the result.
    return !cv.wait_for(lk, tok, d, [] { return false; }) && !tok.stop_requested();
}

void Context::wait() const {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    auto tok = token();
    cv.wait(lk, tok, [] { return false; });
}

}  // namespace zl
