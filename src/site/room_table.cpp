/*
 * Hashes a uid to a slot and walks forward until the uid or a 0 slot turns up. Slots hold
 * positions in uids_ and rooms_, whose first n_ entries are in use. Records past n_ are leftovers
 * that upsert hands out again.
 */
#include "site/room_table.h"

#include <algorithm>

namespace zl {

size_t RoomTable::slotOf(int64_t uid) const {
    uint64_t h = static_cast<uint64_t>(uid) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h ^ (h >> 29)) & (slots_.size() - 1);
}

void RoomTable::clear() {
    // n_ still counts the fill being dropped: after 1,000 rooms, 7,000 records exceed 6,096 and
    // are cut to 1,000.
    if (rooms_.size() > 2 * n_ + 4096) {
        rooms_.resize(n_);
        rooms_.shrink_to_fit();
        uids_.resize(n_);
        uids_.shrink_to_fit();
        if (slots_.size() > 4 * n_ + 8192) slots_.clear(), slots_.shrink_to_fit();
    }
    n_ = 0;
    std::fill(slots_.begin(), slots_.end(), 0u);
}

void RoomTable::grow() {
    size_t want = std::max<size_t>(64, slots_.size() * 2);
    slots_.assign(want, 0u);
    for (size_t i = 0; i < n_; ++i) {
        size_t s = slotOf(uids_[i]);
        while (slots_[s] != 0) s = (s + 1) & (slots_.size() - 1);
        slots_[s] = static_cast<uint32_t>(i + 1);
    }
}

liveRoom& RoomTable::upsert(int64_t uid) {
    // At most half the slots fill, so each probe loop meets a 0 and ends: with 64 slots, the 33rd
    // uid (66 > 64) doubles them.
    if ((n_ + 1) * 2 > slots_.size()) grow();
    size_t s = slotOf(uid);
    while (slots_[s] != 0) {
        size_t i = slots_[s] - 1;
        if (uids_[i] == uid) return rooms_[i];
        s = (s + 1) & (slots_.size() - 1);
    }
    if (n_ == rooms_.size()) {
        rooms_.emplace_back();
        uids_.push_back(uid);
    } else {
        uids_[n_] = uid;
    }
    slots_[s] = static_cast<uint32_t>(n_ + 1);
    return rooms_[n_++];
}

const liveRoom* RoomTable::find(int64_t uid) const {
    if (slots_.empty()) return nullptr;
    size_t s = slotOf(uid);
    while (slots_[s] != 0) {
        size_t i = slots_[s] - 1;
        if (uids_[i] == uid) return &rooms_[i];
        s = (s + 1) & (slots_.size() - 1);
    }
    return nullptr;
}

}  // namespace zl
