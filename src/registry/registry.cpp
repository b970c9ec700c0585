/*
 * Keeps a table of streamers (crt_) in step with the uid list in the settings and turns each
 * change into starts and stops of danmu capture, recording and streamer cycles. Both the table and
 * the list are guarded by the settings' own lock: shared for lookups, exclusive for edits. An edit
 * changes them together where it can, saves the config once the lock is released, and only then
 * starts or stops work. Reloading the config file compares the table before and after, so an edit
 * already applied here shows no difference and is not acted on twice.
 */
#include "registry/registry.h"

#include <algorithm>
#include <set>

#include "core/gotext.h"
#include "core/log.h"

namespace zl {

Registry::Registry(Settings& settings, LiveInfoTable& lives, MainChan& mainCh, NameFn getName,
                   NameFn cachedName)
    : settings_(settings),
      lives_(lives),
      mainCh_(mainCh),
      getName_(std::move(getName)),
      cachedName_(std::move(cachedName)) {}

// Returns a copy, so the caller can use it after the lock is gone. The second value is false for
// an unknown uid, and the streamer is then a blank one.
std::pair<streamer, bool> Registry::getStreamer(int64_t uid) const {
    auto held = settings_.lockShared();
    auto it = crt_.find(uid);
    if (it == crt_.end()) return {streamer{}, false};
    return {it->second, true};
}

std::vector<streamer> Registry::allStreamers() const {
    auto held = settings_.lockShared();
    std::vector<streamer> out;
    for (const auto& [uid, s] : crt_) out.push_back(s);
    return out;
}

// The caller must hold the exclusive lock, which held stands for. Uids missing from the settings
// drop out of crt_; those that stay keep their name and Stopped marks, while both flags and the
// bitrate come from the settings. When a uid is listed twice, the later entry's flags and bitrate
// win.
void Registry::buildStreamers(const Settings::Exclusive& held, const NameMap& asked) {
    std::map<int64_t, streamer> next;
    for (const auto& u : held->uids) {
        if (u.uid <= 0) continue;
        streamer s;
        if (auto it = crt_.find(u.uid); it != crt_.end()) {
            s = it->second;
        } else if (auto n = next.find(u.uid); n != next.end()) {
            // A repeated new uid copies its first entry, so its name is not looked up again.
            s = n->second;
        } else {
            s.UID = u.uid;
            auto a = asked.find(u.uid);
            // The names were gathered before the lock was taken; getName_ is only the fallback for
            // a uid that is not among them.
            s.Name = a != asked.end() ? a->second : getName_(u.uid);
            if (s.Name.empty()) s.Name = goSprintf("uid%d", u.uid);
        }
        s.Danmu = u.danmu;
        s.Record = u.record;
        s.Bitrate = u.bitrate;
        // The Stopped marks matter only while both flags are off. Danmu on and record off, for
        // example, clears both marks.
        if (s.Danmu || s.Record) s.StoppedDanmu = s.StoppedRecord = false;
        next[u.uid] = s;
    }
    crt_ = std::move(next);
}

bool Registry::addUID(int64_t uid) {
    return setStreamerFlags(uid, true, true);
}

// Sets both flags of a uid, adding it to the list and the table where missing. Returns false for a
// uid of 0 or less, or for one that is neither listed nor given a name by the site.
bool Registry::setStreamerFlags(int64_t uid, bool danmu, bool record) {
    if (uid <= 0) {
        lPrintWarn("uid 必须大于 0");
        return false;
    }
    // The site is asked before the lock is taken: a slow answer must not stall every
    // other user of the registry. A uid that appears meanwhile is taken as it is then.
    auto knownHere = [&] {
        auto held = settings_.lockShared();
        const auto& uids = held->uids;
        bool listed = std::any_of(uids.begin(), uids.end(),
                                  [&](const uidSetting& u) { return u.uid == uid; });
        // Both places must know the uid: one that is listed but not yet in crt_ still needs a name
        // for its new table entry.
        return listed && crt_.count(uid) > 0;
    };
    std::string siteName;
    if (!knownHere()) siteName = getName_(uid);

    std::optional<streamer> fresh;
    bool unknown = false;
    {
        auto held = settings_.lock();
        auto& uids = held->uids;
        auto entry = std::find_if(uids.begin(), uids.end(),
                                  [&](const uidSetting& u) { return u.uid == uid; });
        // An empty name alone does not reject a uid: if it is already listed it goes on, under a
        // name such as "uid123".
        unknown = entry == uids.end() && siteName.empty();
        if (!unknown) {
            if (entry != uids.end()) {
                entry->danmu = danmu;
                entry->record = record;
            } else {
                uids.push_back({uid, danmu, record, held->defaultBitrate});
            }
            if (auto it = crt_.find(uid); it != crt_.end()) {
                it->second.Danmu = danmu;
                it->second.Record = record;
                if (danmu || record) it->second.StoppedDanmu = it->second.StoppedRecord = false;
            } else {
                std::string name = siteName.empty() ? goSprintf("uid%d", uid) : siteName;
                fresh = streamer{uid, name, danmu, record, held->defaultBitrate};
                crt_[uid] = *fresh;
            }
        }
    }
    if (unknown) {
        lPrintWarnf("不存在 uid 为%d的用户", uid);
        return false;
    }
    settings_.saveConfig();
    if (fresh) {
        // A streamer new to the registry has no cycle yet, and the reload that follows the save
        // sees no new uid: start one, which records the current live like any other.
        startStreamerCycle(*fresh);
        return true;
    }
    // The calls follow the wanted flags without comparing them to the old ones. A restart relies
    // on this: its flags may be unchanged, yet the start must still happen.
    danmu ? startDanmu(uid) : stopDanmu(uid);
    record ? startRecord(uid) : stopRecord(uid);
    return true;
}

// Changes only recording, by passing the listed danmu flag back unchanged. For an unlisted uid
// danmu counts as off.
bool Registry::setRecordFlag(int64_t uid, bool on) {
    bool danmu = false;
    {
        auto held = settings_.lockShared();
        for (const auto& u : held->uids)
            if (u.uid == uid) {
                danmu = u.danmu;
                break;
            }
    }
    return setStreamerFlags(uid, danmu, on);
}

// Takes the uid off the list but leaves its crt_ entry, so the name is still there for the log
// message. That entry also lets a later reload see the uid as gone and end its cycle. A uid that
// is not listed still gives true.
bool Registry::removeUID(int64_t uid) {
    bool found = false;
    {
        auto held = settings_.lock();
        auto& uids = held->uids;
        auto it = std::find_if(uids.begin(), uids.end(),
                               [&](const uidSetting& u) { return u.uid == uid; });
        if (it != uids.end()) {
            uids.erase(it);
            found = true;
        }
    }
    if (!found) {
        lPrintWarnf("录制列表里没有 uid 为%d的主播", uid);
        return true;
    }
    settings_.saveConfig();
    stopDanmu(uid);
    stopRecord(uid);
    if (auto [s, ok] = getStreamer(uid); ok) {
        lPrintln("成功将" + s.longID() + "移出录制列表");
    } else {
        lPrintf("成功将 uid 为%d的主播移出录制列表", uid);
    }
    return true;
}

bool Registry::anyRecording(int64_t uid) const {
    // Between two ffmpeg runs (a resume wait, a move still copying) the recording task is still
    // there: a restart must wait for it, or the new start is refused as a second recording.
    for (const auto& rec : lives_.getByUID(uid).first)
        if (rec.isRecording || (rec.recordStarted && !rec.recordDone)) return true;
    return false;
}

// A bitrate of 0 is accepted and means no cap: chooseStream then takes the last, highest entry. If
// the uid is being recorded, the call blocks until that recording has ended and then starts a new
// one.
bool Registry::setBitrate(int64_t uid, int64_t bitrate) {
    if (uid <= 0 || bitrate < 0) {
        lPrintWarn("uid 必须大于 0，bitrate 不能小于 0");
        return false;
    }
    // Read before anything is stopped, so that only a streamer being recorded at this moment is
    // started again.
    bool recording = anyRecording(uid);
    bool found = false;
    {
        auto held = settings_.lock();
        for (auto& u : held->uids)
            if (u.uid == uid) {
                u.bitrate = bitrate;
                found = true;
                break;
            }
        if (auto it = crt_.find(uid); it != crt_.end()) it->second.Bitrate = bitrate;
    }
    if (!found) {
        lPrintWarnf("录制列表里没有 uid 为%d的主播", uid);
        return false;
    }
    settings_.saveConfig();
    if (!recording) return true;
    stopRecord(uid);
    while (anyRecording(uid)) sleep_(std::chrono::milliseconds(200));
    startRecord(uid);
    lPrintf("已将 uid %d 的录播码率上限改为 %d Kbps 并重启录制", uid, bitrate);
    return true;
}

// Any target other than "danmu" or "record" means the whole streamer. Stopping a whole streamer
// with danmu on and record off marks only StoppedDanmu; a later whole restart then brings back
// danmu alone. Success is an empty status.
Status Registry::controlStreamer(int64_t uid, const std::string& target,
                                 const std::string& action) {
    if (uid <= 0) return Error("uid 必须大于 0");
    if (action != "restart" && action != "stop") return Error(goSprintf("未知的操作：%s", action));
    bool restart = action == "restart";
    bool whole = target != "danmu" && target != "record";
    streamer cur;
    {
        auto held = settings_.lock();
        if (auto it = crt_.find(uid); it != crt_.end()) {
            cur = it->second;
            // A stop of the whole streamer remembers what it switched off, for the restart.
            if (whole && !restart) {
                // The old mark is kept as well, since a second stop in a row finds the flags
                // already off and would otherwise forget what to bring back.
                it->second.StoppedDanmu = cur.Danmu || cur.StoppedDanmu;
                it->second.StoppedRecord = cur.Record || cur.StoppedRecord;
            }
        } else {
            const auto& uids = held->uids;
            auto e = std::find_if(uids.begin(), uids.end(),
                                  [&](const uidSetting& u) { return u.uid == uid; });
            if (e == uids.end()) return Error(goSprintf("录制列表里没有 uid 为%d的主播", uid));
            // This copy only supplies the flags used below; setStreamerFlags makes the actual
            // table entry.
            cur = streamer{uid, getName_(uid), e->danmu, e->record, 0};
        }
    }
    bool danmu = cur.Danmu, record = cur.Record;
    if (target == "danmu") {
        danmu = restart;
    } else if (target == "record") {
        record = restart;
    } else {
        danmu = restart && (cur.Danmu || cur.StoppedDanmu);
        record = restart && (cur.Record || cur.StoppedRecord);
    }
    if (restart) {
        // Only a whole restart can get here, because naming a single target turns its flag on.
        if (!danmu && !record) {
            std::string msg = goSprintf("uid 为%d的主播没有开启任何录制，跳过重新开始", uid);
            lPrintWarn(msg);
            return Error(msg);
        }
        // The parts that are to run are stopped first, given two seconds, and have their live
        // state cleared before setStreamerFlags starts them. Clearing after the start would wipe
        // the state of the new run.
        if (danmu) stopDanmu(uid);
        if (record) stopRecord(uid);
        sleep_(std::chrono::seconds(2));
        resetMergeState(uid, danmu, record);
    }
    if (!setStreamerFlags(uid, danmu, record))
        return Error(goSprintf("设置 uid 为%d的主播失败", uid));
    return std::nullopt;
}

// Clears the chosen halves in every live record of the uid, so that the live can be captured
// afresh. The merge fields are reset whichever half was chosen.
void Registry::resetMergeState(int64_t uid, bool danmu, bool record) {
    for (const auto& rec : lives_.getByUID(uid).first) {
        lives_.update(rec.LiveID, [&](liveInfo& r) {
            // The started flags go too: left set with the done flag cleared, the live would look
            // alive for ever and hold back every later live of the streamer.
            if (danmu) {
                r.assFile.clear();
                r.danmuDone = false;
                r.danmuStopped = false;
                r.danmuStarted = false;
            }
            if (record) {
                r.recordStarted = false;
                r.firstRecordFile.clear();
                r.recordStartNs = 0;
                r.recordSegments.clear();
                r.recordDone = false;
                r.recordStopped = false;
            }
            r.mergeStarted = false;
            r.resumeUntil = 0;
        });
    }
}

// The claim decides whether a cycle is needed: only a "started" claim sends the start message to
// the main channel.
void Registry::startStreamerCycle(const streamer& s) {
    switch (queues_.claimStart(s.UID)) {
        case StreamerQueues::Claim::started:
            mainCh_.send(controlMsg{s, control::startCycle, ""});
            break;
        case StreamerQueues::Claim::resumed:
            break;
        case StreamerQueues::Claim::duplicate:
            // a second cycle would leave the first one beyond any stop
            lPrintErrf("sInfoMap不应该有%s的key", s.longID());
            break;
    }
}

void Registry::stopStreamerCycle(const streamer& s) {
    if (!queues_.requestStop(controlMsg{s, control::stopCycle, ""}))
        lPrintErrf("sInfoMap没有%s的key", s.longID());
}

// Collects the new uids under the shared lock, then asks for their names without it. An empty
// answer is stored too, so buildStreamers uses the placeholder name rather than asking again under
// the exclusive lock.
Registry::NameMap Registry::namesOfNewUIDs(const uidList& uids) {
    std::vector<int64_t> fresh;
    {
        auto held = settings_.lockShared();
        for (const auto& u : uids)
            if (u.uid > 0 && !crt_.count(u.uid)) fresh.push_back(u.uid);
    }
    NameMap names;
    for (int64_t uid : fresh)
        if (!names.count(uid)) names[uid] = getName_(uid);
    return names;
}

void Registry::loadNewConfig() {
    // Reading, parsing and asking the site for new names may take long with many streamers:
    // all of it before the lock, which every lookup and the status wait for.
    auto file = settings_.readConfigFile();
    NameMap names = namesOfNewUIDs(file.uids());
    std::vector<streamer> starts, stops, changes;
    Settings::Reload reload;
    {
        auto held = settings_.lock();
        // Copied first because buildStreamers replaces crt_, and the comparison needs both states.
        auto old = crt_;
        reload = settings_.reloadLocked(held, std::move(file));
        // A file that is not applied leaves the table and all running work as they were.
        if (!reload.applied) return;
        buildStreamers(held, names);
        for (const auto& [uid, s] : crt_) {
            auto it = old.find(uid);
            if (it == old.end()) {
                starts.push_back(s);
            } else if (it->second.Danmu != s.Danmu || it->second.Record != s.Record) {
                // Only the two flags count as a change. A new bitrate alone reaches crt_ but
                // restarts nothing.
                changes.push_back(s);
            }
        }
        for (const auto& [uid, s] : old)
            if (!crt_.count(uid)) stops.push_back(s);
    }
    settings_.ensureAuthToken();
    // values held only in memory while the file was rejected (such as a new token) are written
    if (reload.wasRejected) settings_.saveConfig();
    for (const auto& s : starts) {
        lPrintln("新增" + s.longID() + "的录制设置");
        startStreamerCycle(s);
    }
    for (const auto& s : stops) {
        lPrintln(s.longID() + "的录制设置被删除");
        stopStreamerCycle(s);
        stopDanmu(s.UID);
        stopRecord(s.UID);
    }
    // These streamers were there before and after the reload, so their cycles are left alone and
    // only the captures are switched.
    for (const auto& s : changes) {
        s.Danmu ? startDanmu(s.UID) : stopDanmu(s.UID);
        s.Record ? startRecord(s.UID) : stopRecord(s.UID);
    }
}

// Uses names already at hand, first the table and then cachedName_ if one was given, and never
// calls getName_. May return an empty string.
std::string Registry::nameForLog(int64_t uid) const {
    if (auto [s, ok] = getStreamer(uid); ok && !s.Name.empty()) return s.Name;
    return cachedName_ ? cachedName_(uid) : "";
}

// Gives "name（123）", or plain "123" when no name is at hand.
std::string Registry::longID(int64_t uid) const {
    std::string name = nameForLog(uid);
    if (name.empty()) return std::to_string(uid);
    return goSprintf("%s（%d）", name, uid);
}

}  // namespace zl
