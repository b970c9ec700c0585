/*
 * Turns an event into a webhook POST that runs on the pool. sendNotify reads the settings anew,
 * filters by the event's switch, builds the payload with the time of the call and submits a job
 * that owns copies of both. The job holds only a pointer to the client, so the client must outlive
 * the pool's queued jobs. sendNotify does not look for repeats; notifiedLiveOnce is a separate
 * question for the caller.
 */
#include "notify/notify.h"

#include "config/settings.h"
#include "core/clock.h"
#include "core/gotext.h"
#include "core/log.h"
#include "core/task.h"

namespace zl::notify {

notifySetting currentNotifySetting(const Settings& settings) {
    auto c = settings.lockShared();
    notifySetting n;
    n.url = trimSpace(c->notifyUrl);
    n.token = trimSpace(c->notifyToken);
    n.group = trimSpace(c->notifyGroup);
    n.liveOn = c->notifyLiveOn;
    n.liveOff = c->notifyLiveOff;
    n.recordStart = c->notifyRecordStart;
    n.mergeDone = c->notifyMergeDone;
    return n;
}

bool NotifiedLive::once(const std::string& liveID) {
    if (liveID.empty()) return false;
    std::lock_guard lk(mu_);
    if (!ids_.insert(liveID).second) return false;
    // The 4097th ID empties the set but stays in it: its own repeat still gets false, while an ID
    // seen before the clearing would get true again.
    if (ids_.size() > kMaxIDs) {
        ids_.clear();
        ids_.insert(liveID);
    }
    return true;
}

Notifier::Notifier(SettingFn settings, NotifyClient& client, NotifyPool& pool)
    : settings_(std::move(settings)), client_(client), pool_(pool) {}

bool Notifier::notifiedLiveOnce(const std::string& liveID) {
    return notified_.once(liveID);
}

void Notifier::sendNotify(const std::string& event, int64_t uid, const std::string& name,
                          const std::string& title, const std::string& url, const std::string& file,
                          const std::string& text) {
    notifySetting n = settings_();
    // An empty url turns every notification off, whatever the switches say.
    if (n.url.empty()) return;
    bool on = false;
    if (event == "liveOn")
        on = n.liveOn;
    else if (event == "liveOff")
        on = n.liveOff;
    else if (event == "mergeDone")
        on = n.mergeDone;
    else if (event == "recordStart")
        on = n.recordStart;
    else
        return;
    if (!on) return;

    notifyPayload p{event, uid, name, title, url, file, n.group, text, getLogTime()};
    std::string task = "推送" + event + "通知";
    NotifyClient* client = &client_;
    // One lane per receiver and streamer: a streamer's events keep their order, and a receiver
    // hanging on one streamer does not hold up the others.
    std::string lane = n.url + '\n' + std::to_string(uid);
    bool queued = pool_.submit(lane, [task, client, n, p = std::move(p)] {
        runSafely(task, [&] {
            if (Status err = postNotify(*client, n.url, n.token, p))
                lPrintWarnf("推送%s通知失败：%v", p.event, err->message());
            else
                lPrintf("已推送%s通知：%s", p.event, p.text);
        });
    });
    // submit does not wait for room, so a full queue is reported here at once.
    if (!queued) lPrintWarnf("推送%s通知失败：%v", event, "待推送的通知太多，这一条已丢弃");
}

}  // namespace zl::notify
