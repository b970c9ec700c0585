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

AuthFailTable::Entry& AuthFailTable::touch(const std::string& ip, Time now) {
    // Entries idle past the forget time leave from the old end: each goes once.
    while (!order_.empty() && now - order_.back().last > kForgetAfter) {
        byIP_.erase(order_.back().ip);
        order_.pop_back();
    }
    auto it = byIP_.find(ip);
    if (it != byIP_.end()) {
        order_.splice(order_.begin(), order_, it->second);
    } else {
        if (order_.size() >= kMaxEntries) {
            byIP_.erase(order_.back().ip);
            order_.pop_back();
        }
        order_.emplace_front();
        order_.front().ip = ip;
        byIP_.emplace(ip, order_.begin());
    }
    Entry& e = order_.front();
    e.count += 1;
    e.last = now;
    return e;
}

int AuthFailTable::waiting(const Entry& e, Time now) const {
    int n = 0;
    for (const Time& t : e.waitsUntil) n += t > now ? 1 : 0;
    return n;
}

bool AuthFailTable::saturated(const std::string& ip) {
    auto now = now_();
    std::lock_guard lk(mu_);
    auto it = byIP_.find(ip);
    if (it == byIP_.end() || waiting(*it->second, now) < kMaxWaiting) return false;
    touch(ip, now);
    return true;
}

std::chrono::milliseconds AuthFailTable::authFailDelay(const std::string& ip) {
    auto now = now_();
    std::lock_guard lk(mu_);
    Entry& e = touch(ip, now);
    auto d = e.count >= kMaxDelay / kStep ? kMaxDelay : kStep * e.count;
    // The slot of the wait that ends first takes this one.
    Time* slot = &e.waitsUntil[0];
    for (Time& t : e.waitsUntil)
        if (t < *slot) slot = &t;
    *slot = now + d;
    return d;
}

void AuthFailTable::authFailClear(const std::string& ip) {
    std::lock_guard lk(mu_);
    auto it = byIP_.find(ip);
    if (it == byIP_.end()) return;
    order_.erase(it->second);
    byIP_.erase(it);
}

size_t AuthFailTable::size() const {
    std::lock_guard lk(mu_);
    return order_.size();
}

}  // namespace zl::web
