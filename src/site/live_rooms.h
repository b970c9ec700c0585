#pragma once
// The cache of every live running on the site, replaced whole from one channel-list request
// every 10 seconds, plus the single-streamer lookups that fill its gaps. Readers (every cycle,
// once a second) take the shared lock and copy texts out; only the swap takes it exclusively.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <simdjson.h>

#include "core/context.h"
#include "core/error.h"
#include "core/task.h"
#include "site/channel_list.h"
#include "site/hosts.h"
#include "site/http_client.h"
#include "site/json_fields.h"
#include "site/live_status.h"
#include "site/room_table.h"
#include "zelvodanmu/site_api.h"

namespace zl {

// Mobile live pages larger than this, as received or unpacked, fail the check.
inline constexpr size_t kMaxLivePage = 4u << 20;

// Memory the HTML parser may use for one mobile live page.
inline constexpr size_t kLivePageParseMemory = 64u << 20;

inline constexpr size_t kMaxPageDepth = 1000;
inline constexpr size_t kMaxPageTags = 50000;

// A cheap scan: at most maxTags start tags and an estimated element nesting of at most maxDepth
// (unclosed elements count as open, so the estimate errs high).
bool htmlWithinLimits(std::string_view html, size_t maxDepth, size_t maxTags);

// Text of the `p.closed-tip` elements of an HTML page, joined in document order; empty when the
// page is beyond the scan's limits or the parse would need more than memLimit bytes.
std::optional<std::string> closedTipText(std::string_view html,
                                         size_t memLimit = kLivePageParseMemory);
// Answers in error lines are cut as the library cuts them.
using zelvodanmu::kMaxQuotedBody;
using zelvodanmu::quoteBody;

class LiveRooms : public LiveStatus {
  public:
    // client empty = defaultClient().
    LiveRooms(const Requester& req, SiteHosts hosts, httpc::Client* client = nullptr);

    // Pause between the attempts of tryFetchLiveInfo; tests replace it.
    void setRetrySleeper(Sleeper s) { retrySleep_ = std::move(s); }

    // One list request for `count` lives. Ok(true): complete, the list is staged for
    // makeCurrent(); Ok(false): the site has more lives than `count`.
    Result<bool> fetchLiveRoom(int64_t count);
    // Asks with counts 10,000 .. 100,000,000 until a list is complete; errors are logged.
    bool fetchAllRooms();
    // Makes the staged list the cache (start-up, and each refresh).
    void makeCurrent();
    // One refresh: fetch, warn when nobody is live, swap. A failed pass keeps the cache.
    bool refresh();
    // The refresher task: a pass at once, then one every 10 seconds until ctx ends.
    void cycleFetch(const Context& ctx);

    // Reads a channel-list answer into the staging table: Ok(true) complete, Ok(false) the
    // site has more lives; an error for a malformed or refused answer.
    Result<bool> stageListBody(std::string_view body);

    // (live, record) of one streamer from the site.
    Result<std::pair<bool, liveRoom>> fetchLiveInfo(int64_t uid);
    // fetchLiveInfo through runThrice.
    Result<std::pair<bool, liveRoom>> tryFetchLiveInfo(int64_t uid);

    // Cached name, else the site's (live or not); empty when unknown.
    std::string getName(int64_t uid);
    std::string getTitle(int64_t uid) override;
    // The current live ID from the site only; empty when not live or unknown.
    std::string getLiveID(int64_t uid);
    // Only the cache: for lookups that must not wait (log labels).
    std::string cachedName(int64_t uid) const;

    bool isLiveOn(int64_t uid) const override;
    std::string cachedLiveID(int64_t uid) const override;
    bool isLiveOnByPage(const streamer& s) override;
    std::string getURL(int64_t uid) const override;
    // One hold of the shared lock for all of them.
    std::vector<std::optional<std::string>> cachedTitles(const std::vector<int64_t>& uids) override;

    size_t size() const;
    // Visits every cached live under the shared lock; f must not call back into the cache.
    void forEachRoom(const std::function<void(int64_t, const liveRoom&)>& f) const;

    const SiteHosts& hosts() const { return hosts_; }

  private:
    // The body of a GET, at most `limit` bytes as received and unpacked.
    Result<std::string> get(const std::string& url, const char* ua, size_t limit, size_t pad) const;

    const Requester& req_;
    const SiteHosts hosts_;
    httpc::Client* client_;
    Sleeper retrySleep_ = realSleep;

    mutable std::shared_mutex mu_;  // guards rooms_
    RoomTable rooms_;

    std::mutex fetchMu_;  // guards staged_ and the list reader
    RoomTable staged_;
    ChannelListReader listReader_;

    std::mutex infoMu_;  // the live-info parser
    ReusedParser infoParser_;
};

}  // namespace zl
