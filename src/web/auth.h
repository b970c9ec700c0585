#pragma once
// The management-token check: where a request carries its token, the constant-time compare,
// and the per-address failure table behind the growing delay.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "web/http_types.h"

namespace zl::web {

// The host part of the remote address; the whole address when it does not split.
std::string clientIP(const Request& req);
// Bearer (any letter case), then X-Auth-Token, then the "token" query parameter.
std::string authTokenFromRequest(const Request& req);
// False for an empty wanted or presented token; otherwise a compare whose time does not
// depend on where the first difference lies.
bool tokensMatch(std::string_view want, std::string_view got);

// Failures per client address. Thread-safe; the lock is held only for map operations. At most
// kMaxEntries addresses are kept, the least recently failing out first, so a flood of
// addresses costs bounded memory and constant work per failure.
class AuthFailTable {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr size_t kMaxEntries = 1000;
    static constexpr std::chrono::seconds kForgetAfter{600};
    static constexpr std::chrono::milliseconds kStep{100};
    static constexpr std::chrono::milliseconds kMaxDelay{2000};
    // Delayed replies at once for one address; past this it is answered 429 unjudged.
    static constexpr int kMaxWaiting = 4;

    explicit AuthFailTable(Clock now = {});

    // True when ip already waits out kMaxWaiting delays: the request is refused without
    // looking at its token and counted as one more failure.
    bool saturated(const std::string& ip);
    // Counts one more failure and returns its delay, which ip then waits out.
    std::chrono::milliseconds authFailDelay(const std::string& ip);
    void authFailClear(const std::string& ip);

    size_t size() const;

  private:
    using Time = std::chrono::system_clock::time_point;
    struct Entry {
        std::string ip;
        int64_t count = 0;
        Time last;
        std::array<Time, kMaxWaiting> waitsUntil{};
    };
    using List = std::list<Entry>;
    // The entry of ip, moved to the front as the latest failure; made when absent.
    Entry& touch(const std::string& ip, Time now);
    int waiting(const Entry& e, Time now) const;

    Clock now_;
    mutable std::mutex mu_;
    List order_;  // most recent failure first
    std::unordered_map<std::string, List::iterator> byIP_;
};

}  // namespace zl::web
