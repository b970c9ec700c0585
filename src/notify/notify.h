#pragma once
// Webhook notifications of lives, recordings and merges. Sending never blocks the caller: the
// settings are read when the event happens and the POST runs on the notification pool, once,
// with a warning when it fails.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

#include "monitor/hooks.h"
#include "notify/pool.h"
#include "notify/post.h"

namespace zl {
class Settings;
}

namespace zl::notify {

struct notifySetting {
    std::string url, token, group;  // trimmed
    bool liveOn = false, liveOff = false, recordStart = false, mergeDone = false;
};

// The seven keys under the settings' read lock.
notifySetting currentNotifySetting(const Settings& settings);

// True exactly once per non-empty live ID; past 4096 IDs the memory starts over. Thread-safe.
class NotifiedLive {
  public:
    static constexpr size_t kMaxIDs = 4096;
    bool once(const std::string& liveID);

  private:
    std::mutex mu_;
    std::unordered_set<std::string> ids_;
};

class Notifier : public LiveNotifier {
  public:
    using SettingFn = std::function<notifySetting()>;
    Notifier(SettingFn settings, NotifyClient& client, NotifyPool& pool);

    bool notifiedLiveOnce(const std::string& liveID) override;
    // Events other than liveOn, liveOff, recordStart and mergeDone are dropped.
    void sendNotify(const std::string& event, int64_t uid, const std::string& name,
                    const std::string& title, const std::string& url, const std::string& file,
                    const std::string& text) override;

  private:
    SettingFn settings_;
    NotifyClient& client_;
    NotifyPool& pool_;
    NotifiedLive notified_;
};

}  // namespace zl::notify
