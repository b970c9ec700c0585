/*
 * Keeps the list of automatic merges still to be done, in memory and in a JSON file, so that it
 * outlives the process. The constructor loads the file, and add and finished change entries_ and
 * then rewrite the whole file through saveLocked. mu_ guards the list and the writes, so the file
 * follows the order of the changes.
 */
#include "merge/merge_journal.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/fsutil.h"
#include "core/log.h"

namespace zl {
namespace {

constexpr size_t kMaxFileBytes = size_t(16) << 20;

// The keys must match those fromJson reads. A new key also needs a contains() test there, or files
// written before it existed would fail to load.
nlohmann::json toJson(const dueMerge& m) {
    nlohmann::json segs = nlohmann::json::array();
    for (const auto& s : m.segments) segs.push_back({{"file", s.file}, {"startNs", s.startNs}});
    nlohmann::json later = nlohmann::json::array();
    for (const auto& d : m.laterDanmu)
        later.push_back({{"jsonl", d.jsonl}, {"startNs", d.startNs}});
    return {{"liveID", m.liveID},
            {"uid", m.uid},
            {"segments", segs},
            {"jsonl", m.jsonl},
            {"danmuStartNs", m.danmuStartNs},
            {"laterDanmu", later},
            {"liveOn", m.liveOn}};
}

// at() throws on a missing key and get() on a wrong type, so one malformed entry makes the
// constructor give up the whole list.
dueMerge fromJson(const nlohmann::json& j) {
    dueMerge m;
    m.liveID = j.at("liveID").get<std::string>();
    m.uid = j.at("uid").get<int64_t>();
    for (const auto& s : j.at("segments"))
        m.segments.push_back({s.at("file").get<std::string>(), s.at("startNs").get<int64_t>()});
    m.jsonl = j.at("jsonl").get<std::string>();
    m.danmuStartNs = j.at("danmuStartNs").get<int64_t>();
    // Entries of older runs have neither.
    if (j.contains("laterDanmu"))
        for (const auto& d : j.at("laterDanmu"))
            m.laterDanmu.push_back(
                {d.at("jsonl").get<std::string>(), d.at("startNs").get<int64_t>()});
    if (j.contains("liveOn")) m.liveOn = j.at("liveOn").get<bool>();
    return m;
}

}  // namespace

MergeJournal::MergeJournal(std::string path) : path_(std::move(path)) {
    if (!pathExists(path_)) return;
    auto text = readFileLimited(path_, kMaxFileBytes);
    try {
        if (!text) throw std::runtime_error(text.error().message());
        auto doc = nlohmann::json::parse(*text);
        for (const auto& j : doc.at("merges")) entries_.push_back(fromJson(j));
    } catch (const std::exception& e) {
        // Entries read before the failure are dropped too. Renaming the file keeps its content
        // from being overwritten by the next save.
        entries_.clear();
        std::string aside = path_ + ".bad";
        std::rename(path_.c_str(), aside.c_str());
        lPrintWarnf("自动合并记录 %s 读不出来（%v），已改名为 %s，上次没完成的自动合并需要手动合并",
                    path_, e.what(), aside);
    }
}

// The caller must hold mu_. After a failed write the change stays in memory, and the next
// successful save includes it, as the full list is written each time.
Status MergeJournal::saveLocked() {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& m : entries_) list.push_back(toJson(m));
    std::string text = nlohmann::json{{"merges", list}}.dump(2) + "\n";
    if (auto err = atomicWriteFile(path_, text, 0644)) {
        lPrintWarnf("保存自动合并记录 %s 失败：%v", path_, *err);
        return err;
    }
    return std::nullopt;
}

void MergeJournal::add(const dueMerge& m) {
    std::lock_guard lk(mu_);
    // Replaces an entry with the same liveID and moves it to the end. Doing this before the size
    // check means that updating a full list pushes nobody out.
    std::erase_if(entries_, [&](const dueMerge& e) { return e.liveID == m.liveID; });
    if (entries_.size() >= kMaxEntries) {
        lPrintWarnf("等待中的自动合并超过 %d 场，最早的一场（liveID %s）不再记录，需要时请手动合并",
                    int64_t(kMaxEntries), entries_.front().liveID);
        entries_.erase(entries_.begin());
    }
    entries_.push_back(m);
    saveLocked();
}

void MergeJournal::finished(const std::string& liveID, bool interrupted) {
    std::lock_guard lk(mu_);
    // An interrupted merge keeps its entry, so the file still lists it at the next start.
    if (interrupted) return;
    size_t before = entries_.size();
    std::erase_if(entries_, [&](const dueMerge& e) { return e.liveID == liveID; });
    // An unknown liveID changes nothing and costs no write.
    if (entries_.size() != before) saveLocked();
}

// Returns a copy, so the caller can walk it while add or finished changes the list.
std::vector<dueMerge> MergeJournal::entries() const {
    std::lock_guard lk(mu_);
    return entries_;
}

}  // namespace zl
