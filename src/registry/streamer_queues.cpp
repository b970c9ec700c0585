/*
 * Tracks which monitoring cycle owns each streamer's entry, so starts and stops can cross without
 * losing one. A start is claimed, the cycle attaches its queue, and it later detaches or removes
 * itself; ownership is proved by comparing queue pointers under the one mutex.
 */
#include "registry/streamer_queues.h"

namespace zl {
namespace {

// An entry remembers an early stop only as a flag, so attach rebuilds the message from the uid.
controlMsg stopFor(int64_t uid) {
    controlMsg m;
    m.s.UID = uid;
    m.c = control::stopCycle;
    return m;
}

}  // namespace

StreamerQueues::Claim StreamerQueues::claimStart(int64_t uid) {
    std::lock_guard lk(mu_);
    auto [it, fresh] = info_.try_emplace(uid);
    streamerInfo& e = it->second;
    e.modify = true;
    if (fresh) return Claim::started;
    if (!e.stopping) return Claim::duplicate;
    e.stopping = false;
    if (!e.ch) return Claim::resumed;
    // The old cycle has its stopCycle and ends without touching the entry, which is the new
    // cycle's from now on.
    e.ch = nullptr;
    return Claim::started;
}

bool StreamerQueues::requestStop(const controlMsg& stop) {
    std::lock_guard lk(mu_);
    auto it = info_.find(stop.s.UID);
    if (it == info_.end()) return false;
    // Without a queue the flag alone carries the stop, until attach delivers it or claimStart
    // cancels it.
    it->second.modify = true;
    it->second.stopping = true;
    if (it->second.ch) it->second.ch->send(stop);
    return true;
}

bool StreamerQueues::attach(int64_t uid, CycleQueue ch) {
    std::lock_guard lk(mu_);
    streamerInfo& e = info_[uid];
    e.ch = std::move(ch);
    if (e.stopping) e.ch->trySend(stopFor(uid));  // a new queue has room
    bool modify = e.modify;
    e.modify = false;
    return modify;
}

bool StreamerQueues::detach(int64_t uid, const CycleQueue& ch) {
    std::lock_guard lk(mu_);
    auto it = info_.find(uid);
    if (it == info_.end() || it->second.ch != ch) return false;
    // stopping is left as it is, so attach repeats the stop in the next queue.
    it->second.ch = nullptr;  // a stop asked for meanwhile waits for the fresh cycle
    return true;
}

bool StreamerQueues::remove(int64_t uid, const CycleQueue& ch) {
    std::lock_guard lk(mu_);
    auto it = info_.find(uid);
    if (it == info_.end()) return false;
    // After a takeover ch is null or the new cycle's queue, so the old cycle erases nothing but
    // still gets true.
    if (it->second.ch == ch) info_.erase(it);
    return true;
}

bool StreamerQueues::has(int64_t uid) const {
    std::lock_guard lk(mu_);
    return info_.count(uid) > 0;
}

void StreamerQueues::sendQuitAll() {
    std::lock_guard lk(mu_);
    for (auto& [uid, info] : info_)
        if (info.ch) {
            controlMsg m;
            m.s.UID = uid;
            m.c = control::quit;
            info.ch->send(std::move(m));
        }
}

}  // namespace zl
