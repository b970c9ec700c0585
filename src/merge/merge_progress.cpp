/*
 * Keeps a table of running merges and works out the time each has left from its elapsed time and
 * fraction done. begin hands out the id that update and finish need, and snapshot copies the
 * records out under the same mutex, so readers never hold references into the map.
 */
#include "merge/merge_progress.h"

#include <algorithm>
#include <cmath>

namespace zl {

double etaFrom(double elapsedSeconds, double fraction) {
    // The negated comparisons also catch NaN. Past these checks, 30 s at 0.25 gives 30 * 0.75 /
    // 0.25 = 90 s left.
    if (!(fraction > 0) || !(elapsedSeconds >= 0)) return -1;
    if (fraction >= 1) return 0;
    return std::round(elapsedSeconds * (1 - fraction) / fraction);
}

uint64_t MergeProgressBoard::begin(int64_t uid, std::string outName) {
    std::lock_guard lk(mu_);
    uint64_t id = ++next_;
    entries_[id] = {{uid, std::move(outName), 0, -1}, std::chrono::steady_clock::now()};
    return id;
}

void MergeProgressBoard::update(uint64_t id, double fraction) {
    // clamp would let NaN through, so non-finite values are dropped and the last good figures
    // stay.
    if (!std::isfinite(fraction)) return;
    fraction = std::clamp(fraction, 0.0, 1.0);
    std::lock_guard lk(mu_);
    auto it = entries_.find(id);
    // An update that arrives after finish must not bring the record back.
    if (it == entries_.end()) return;
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - it->second.started)
            .count();
    it->second.p.progress = fraction;
    it->second.p.etaSeconds = etaFrom(elapsed, fraction);
}

void MergeProgressBoard::finish(uint64_t id) {
    std::lock_guard lk(mu_);
    entries_.erase(id);
}

std::vector<mergeProgress> MergeProgressBoard::snapshot() const {
    std::lock_guard lk(mu_);
    std::vector<mergeProgress> out;
    for (const auto& [id, e] : entries_) out.push_back(e.p);
    return out;
}

MergeProgressBoard& autoMergeProgress() {
    static MergeProgressBoard board;
    return board;
}

}  // namespace zl
