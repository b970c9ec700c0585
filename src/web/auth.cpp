/*
 * Finds out who sent a request and which token it carries, compares tokens, and keeps two counts
 * per address. fails_ sets how long the next refusal is delayed, and waiting_ how many delayed
 * replies are pending. Both maps share mu_ but are independent: clearing an address's failures
 * leaves its pending replies counted. Each beginWait that returned true needs one endWait.
 */
#include "web/auth.h"

#include <strings.h>

#include "core/gotext.h"

namespace zl::web {

// "host:80" gives "host" and "[a:b]:80" gives "a:b", but "a:b:80" comes back whole.
std::string clientIP(const Request& req) {
    const std::string& a = req.remoteAddr;
    size_t colon = a.rfind(':');
    if (colon == std::string::npos) return a;
    std::string host = a.substr(0, colon);
    if (!host.empty() && host.front() == '[') {
        if (host.back() != ']') return a;
        return host.substr(1, host.size() - 2);
    }
    // An unbracketed host with a colon is not a host:port pair.
    if (host.find(':') != std::string::npos || host.find(']') != std::string::npos) return a;
    return host;
}

// A source that is present but blank falls through to the next one.
std::string authTokenFromRequest(const Request& req) {
    if (auto h = req.header("Authorization")) {
        std::string v = trimSpace(std::string(*h));
        if (v.size() > 7 && ::strncasecmp(v.data(), "Bearer ", 7) == 0) {
            std::string t = trimSpace(v.substr(7));
            if (!t.empty()) return t;
        }
    }
    if (auto h = req.header("X-Auth-Token")) {
        std::string t = trimSpace(std::string(*h));
        if (!t.empty()) return t;
    }
    if (auto q = req.query("token")) {
        std::string t = trimSpace(*q);
        if (!t.empty()) return t;
    }
    return {};
}

bool tokensMatch(std::string_view want, std::string_view got) {
    if (want.empty() || got.empty() || want.size() != got.size()) return false;
    // volatile keeps the compiler from cutting the loop short once a difference is known.
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < want.size(); ++i)
        diff = diff | static_cast<unsigned char>(want[i] ^ got[i]);
    return diff == 0;
}

AuthFailTable::AuthFailTable(Clock now) : now_(std::move(now)) {
    if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

std::chrono::milliseconds AuthFailTable::authFailDelay(const std::string& ip) {
    auto now = now_();
    std::lock_guard lk(mu_);
    // Small tables skip this scan.
    if (fails_.size() > kPruneAbove) {
        for (auto it = fails_.begin(); it != fails_.end();) {
            if (now - it->second.last > kForgetAfter)
                it = fails_.erase(it);
            else
                ++it;
        }
    }
    Entry& e = fails_[ip];
    e.count += 1;
    e.last = now;
    // 2000 / 100 = 20: the 3rd failure waits 300 ms, the 20th and later 2000 ms. Testing first
    // keeps the product small.
    if (e.count >= kMaxDelay / kStep) return kMaxDelay;
    return kStep * e.count;
}

void AuthFailTable::authFailClear(const std::string& ip) {
    std::lock_guard lk(mu_);
    fails_.erase(ip);
}

bool AuthFailTable::beginWait(const std::string& ip) {
    std::lock_guard lk(mu_);
    int& n = waiting_[ip];
    if (n >= kMaxWaiting) return false;
    ++n;
    return true;
}

void AuthFailTable::endWait(const std::string& ip) {
    std::lock_guard lk(mu_);
    auto it = waiting_.find(ip);
    if (it == waiting_.end()) return;
    // Erased at zero, so waiting_ doesn't keep addresses with nothing pending.
    if (--it->second <= 0) waiting_.erase(it);
}

size_t AuthFailTable::size() const {
    std::lock_guard lk(mu_);
    return fails_.size();
}

}  // namespace zl::web
