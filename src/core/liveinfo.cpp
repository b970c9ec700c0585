/*
 * Keeps the records in one map behind a reader-writer lock. Lookups copy records out under a
 * shared hold, while changes run the caller's function under an exclusive one.
 */
#include "core/liveinfo.h"

#include <mutex>

namespace zl {

std::pair<liveInfo, bool> LiveInfoTable::get(const std::string& liveID) const {
    std::shared_lock lk(mu_);
    auto it = info_.find(liveID);
    if (it == info_.end()) return {liveInfo{}, false};
    return {it->second, true};
}

std::pair<std::vector<liveInfo>, bool> LiveInfoTable::getByUID(int64_t uid) const {
    std::shared_lock lk(mu_);
    std::vector<liveInfo> out;
    for (const auto& [id, rec] : info_)
        if (rec.uid == uid) out.push_back(rec);
    bool found = !out.empty();
    return {std::move(out), found};
}

void LiveInfoTable::update(const std::string& liveID, const std::function<void(liveInfo&)>& fn) {
    std::unique_lock lk(mu_);
    auto it = info_.find(liveID);
    // fn edits a copy: if it throws, the stored record stays as it was and no new entry appears.
    liveInfo work;
    if (it != info_.end()) {
        work = it->second;
    } else {
        work.LiveID = liveID;
    }
    fn(work);
    info_[liveID] = std::move(work);
}

// The map reference must not outlive fn, because the lock is released on return.
void LiveInfoTable::withShared(
    const std::function<void(const std::map<std::string, liveInfo>&)>& fn) const {
    std::shared_lock lk(mu_);
    fn(info_);
}

void LiveInfoTable::withExclusive(const std::function<void(std::map<std::string, liveInfo>&)>& fn) {
    std::unique_lock lk(mu_);
    fn(info_);
}

}  // namespace zl
