#pragma once
// The management-token check: where a request carries its token, the constant-time compare,
// and the per-address failure table behind the growing delay.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "web/http_types.h"

namespace zl::web {

// The host part of the remote address; the whole address when it does not split.
std::string clientIP(const Request& req);
// Bearer (any letter case), then X-Auth-Token, then the "token" query parameter.
std::string authTokenFromRequest(const Request& req);
// False for an empty wanted or presented token; otherwise a compare whose time does not
// depend on where the first difference lies.
bool tokensMatch(std::string_view want, std::string_view got);

// Failures per client address. Thread-safe; the lock is held only for map operations.
class AuthFailTable {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr size_t kPruneAbove = 1000;
    static constexpr std::chrono::seconds kForgetAfter{600};
    static constexpr std::chrono::milliseconds kStep{100};
    static constexpr std::chrono::milliseconds kMaxDelay{2000};
    // Delayed replies at once for one address; beyond this they are refused without waiting.
    static constexpr int kMaxWaiting = 4;

    explicit AuthFailTable(Clock now = {});

    // Counts one more failure and returns its delay.
    std::chrono::milliseconds authFailDelay(const std::string& ip);
    void authFailClear(const std::string& ip);

    // One more delayed reply for ip; false (and nothing counted) when it already has the most.
    bool beginWait(const std::string& ip);
    void endWait(const std::string& ip);

    size_t size() const;

  private:
    struct Entry {
        int64_t count = 0;
        std::chrono::system_clock::time_point last;
    };
    Clock now_;
    mutable std::mutex mu_;
    std::map<std::string, Entry> fails_;
    std::map<std::string, int> waiting_;
};

}  // namespace zl::web
