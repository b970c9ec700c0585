#pragma once
// What the monitoring cycle asks of the site about one streamer. The live-room cache implements
// it; tests of the cycle use a fake.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/streamer.h"

namespace zl {

class LiveStatus {
  public:
    virtual ~LiveStatus() = default;
    // From the cache: the uid is listed as live.
    virtual bool isLiveOn(int64_t uid) const = 0;
    // From the cache: the listed live ID, or empty.
    virtual std::string cachedLiveID(int64_t uid) const = 0;
    // The cached title, else the site's; empty when unknown or not live.
    virtual std::string getTitle(int64_t uid) = 0;
    // The streamer's live room address.
    virtual std::string getURL(int64_t uid) const = 0;
    // The mobile live page's opinion; false when the page cannot be read.
    virtual bool isLiveOnByPage(const streamer& s) = 0;
    // From the cache alone, as one consistent view: for each uid its title when listed, none
    // when not. Never asks the site. By default through isLiveOn and getTitle.
    virtual std::vector<std::optional<std::string>> cachedTitles(const std::vector<int64_t>& uids) {
        std::vector<std::optional<std::string>> out;
        out.reserve(uids.size());
        for (int64_t uid : uids) {
            if (isLiveOn(uid))
                out.emplace_back(getTitle(uid));
            else
                out.emplace_back();
        }
        return out;
    }
};

}  // namespace zl
