#pragma once
// uid -> liveRoom for the live-room cache. A flat open-addressing table whose records are kept
// when it is cleared, so a refresh reuses the strings of the pass before instead of allocating
// tens of thousands of them every 10 seconds. Not thread-safe: the cache guards it.
#include <cstdint>
#include <string>
#include <vector>

namespace zl {

struct liveRoom {
    std::string name;    // the streamer's name
    std::string title;   // the live's title
    std::string liveID;  // the live's ID
    bool operator==(const liveRoom&) const = default;
};

class RoomTable {
  public:
    // Empties the table, keeping records (and their string capacity) for the next fill. Spare
    // records far beyond the last fill are released.
    void clear();
    // The record of uid, created empty-or-stale when new: the caller assigns every field.
    liveRoom& upsert(int64_t uid);
    const liveRoom* find(int64_t uid) const;
    // A hint that uid is about to be stored: its slot is fetched into the cache meanwhile.
    void prefetch(int64_t uid) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[slotOf(uid)]);
    }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }

    template <class F>
    void forEach(F&& f) const {
        for (size_t i = 0; i < n_; ++i) f(uids_[i], rooms_[i]);
    }

  private:
    size_t slotOf(int64_t uid) const;
    void grow();

    std::vector<int64_t> uids_;
    std::vector<liveRoom> rooms_;
    size_t n_ = 0;
    std::vector<uint32_t> slots_;  // 0 = empty, else index + 1
};

}  // namespace zl
