#include "registry/registry.h"

#include <set>

#include "config/check.h"
#include "core/gotext.h"
#include "core/log.h"

namespace zl {

bool StreamerQueues::attach(int64_t uid, std::shared_ptr<Chan<controlMsg>> ch) {
    std::lock_guard lk(mu_);
    auto it = info_.find(uid);
    if (it == info_.end()) {
        info_[uid] = streamerInfo{std::move(ch), false};
        return false;
    }
    it->second.ch = std::move(ch);
    bool modify = it->second.modify;
    it->second.modify = false;
    return modify;
}

bool StreamerQueues::remove(int64_t uid) {
    std::lock_guard lk(mu_);
    return info_.erase(uid) > 0;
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

Registry::Registry(Settings& settings, LiveInfoTable& lives, MainChan& mainCh, NameFn getName,
                   NameFn cachedName)
    : settings_(settings),
      lives_(lives),
      mainCh_(mainCh),
      getName_(std::move(getName)),
      cachedName_(std::move(cachedName)) {}

std::pair<streamer, bool> Registry::getStreamer(int64_t uid) const {
    std::shared_lock lk(settings_.mu());
    auto it = crt_.find(uid);
    if (it == crt_.end()) return {streamer{}, false};
    return {it->second, true};
}

std::vector<streamer> Registry::allStreamers() const {
    std::shared_lock lk(settings_.mu());
    std::vector<streamer> out;
    for (const auto& [uid, s] : crt_) out.push_back(s);
    return out;
}

void Registry::buildStreamers() {
    std::map<int64_t, streamer> next;
    for (const auto& u : settings_.data().uids) {
        if (u.uid <= 0) continue;
        streamer s;
        if (auto it = crt_.find(u.uid); it != crt_.end()) {
            s = it->second;
        } else if (auto n = next.find(u.uid); n != next.end()) {
            s = n->second;
        } else {
            s.UID = u.uid;
            s.Name = getName_(u.uid);
            if (s.Name.empty()) s.Name = goSprintf("uid%d", u.uid);
        }
        s.Danmu = u.danmu;
        s.Record = u.record;
        s.Bitrate = u.bitrate;
        next[u.uid] = s;
    }
    crt_ = std::move(next);
}

bool Registry::addUID(int64_t uid) {
    return setStreamerFlags(uid, true, true);
}

bool Registry::setStreamerFlags(int64_t uid, bool danmu, bool record) {
    if (uid <= 0) {
        lPrintWarn("uid 必须大于 0");
        return false;
    }
    std::optional<streamer> fresh;
    {
        std::unique_lock lk(settings_.mu());
        auto& uids = settings_.data().uids;
        auto entry = std::find_if(uids.begin(), uids.end(),
                                  [&](const uidSetting& u) { return u.uid == uid; });
        std::string name;
        bool nameKnown = false;
        if (entry != uids.end()) {
            entry->danmu = danmu;
            entry->record = record;
        } else {
            name = getName_(uid);
            nameKnown = true;
            if (name.empty()) {
                lk.unlock();
                lPrintWarnf("不存在 uid 为%d的用户", uid);
                return false;
            }
            uids.push_back({uid, danmu, record, settings_.data().defaultBitrate});
        }
        if (auto it = crt_.find(uid); it != crt_.end()) {
            it->second.Danmu = danmu;
            it->second.Record = record;
        } else {
            if (!nameKnown) name = getName_(uid);
            fresh = streamer{uid, name, danmu, record, settings_.data().defaultBitrate};
            crt_[uid] = *fresh;
        }
    }
    settings_.saveConfig();
    if (fresh) {
        // A streamer new to the registry has no cycle yet, and the reload that follows the save
        // sees no new uid: start one, which records the current live like any other.
        startFreshCycle(*fresh);
        return true;
    }
    danmu ? startDanmu(uid) : stopDanmu(uid);
    record ? startRecord(uid) : stopRecord(uid);
    return true;
}

bool Registry::setRecordFlag(int64_t uid, bool on) {
    bool danmu = false;
    {
        std::shared_lock lk(settings_.mu());
        for (const auto& u : settings_.data().uids)
            if (u.uid == uid) {
                danmu = u.danmu;
                break;
            }
    }
    return setStreamerFlags(uid, danmu, on);
}

bool Registry::removeUID(int64_t uid) {
    bool found = false;
    {
        std::unique_lock lk(settings_.mu());
        auto& uids = settings_.data().uids;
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
    for (const auto& rec : lives_.getByUID(uid).first)
        if (rec.isRecording) return true;
    return false;
}

bool Registry::setBitrate(int64_t uid, int64_t bitrate) {
    if (uid <= 0 || bitrate < 0) {
        lPrintWarn("uid 必须大于 0，bitrate 不能小于 0");
        return false;
    }
    bool recording = anyRecording(uid);
    bool found = false;
    {
        std::unique_lock lk(settings_.mu());
        for (auto& u : settings_.data().uids)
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

Status Registry::controlStreamer(int64_t uid, const std::string& target,
                                 const std::string& action) {
    if (uid <= 0) return Error("uid 必须大于 0");
    if (action != "restart" && action != "stop") return Error(goSprintf("未知的操作：%s", action));
    streamer cur;
    {
        std::unique_lock lk(settings_.mu());
        if (auto it = crt_.find(uid); it != crt_.end()) {
            cur = it->second;
        } else {
            const auto& uids = settings_.data().uids;
            auto e = std::find_if(uids.begin(), uids.end(),
                                  [&](const uidSetting& u) { return u.uid == uid; });
            if (e == uids.end()) return Error(goSprintf("录制列表里没有 uid 为%d的主播", uid));
            cur = streamer{uid, getName_(uid), e->danmu, e->record, 0};
        }
    }
    bool restart = action == "restart";
    bool danmu = cur.Danmu, record = cur.Record;
    if (target == "danmu") {
        danmu = restart;
    } else if (target == "record") {
        record = restart;
    } else {
        danmu = cur.Danmu && restart;
        record = cur.Record && restart;
    }
    if (restart) {
        if (!danmu && !record) {
            lPrintWarnf("uid 为%d的主播没有开启任何录制，跳过重新开始", uid);
            return std::nullopt;
        }
        if (danmu) stopDanmu(uid);
        if (record) stopRecord(uid);
        sleep_(std::chrono::seconds(2));
        resetMergeState(uid, danmu, record);
    }
    if (!setStreamerFlags(uid, danmu, record))
        return Error(goSprintf("设置 uid 为%d的主播失败", uid));
    return std::nullopt;
}

void Registry::resetMergeState(int64_t uid, bool danmu, bool record) {
    for (const auto& rec : lives_.getByUID(uid).first) {
        lives_.update(rec.LiveID, [&](liveInfo& r) {
            if (danmu) {
                r.assFile.clear();
                r.danmuDone = false;
                r.danmuStopped = false;
            }
            if (record) {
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

void Registry::startStreamerCycle(const streamer& s) {
    {
        std::lock_guard lk(queues_.mu_);
        if (auto it = queues_.info_.find(s.UID); it != queues_.info_.end()) {
            lPrintErrf("sInfoMap不应该有%s的key", s.longID());
            it->second.modify = true;
        } else {
            queues_.info_[s.UID] = streamerInfo{nullptr, true};
        }
    }
    mainCh_.send(controlMsg{s, control::startCycle, ""});
}

void Registry::startFreshCycle(const streamer& s) {
    {
        std::lock_guard lk(queues_.mu_);
        if (queues_.info_.count(s.UID)) {
            lPrintErrf("sInfoMap不应该有%s的key", s.longID());
            return;
        }
        queues_.info_[s.UID] = streamerInfo{nullptr, false};
    }
    mainCh_.send(controlMsg{s, control::startCycle, ""});
}

void Registry::stopStreamerCycle(const streamer& s) {
    std::lock_guard lk(queues_.mu_);
    auto it = queues_.info_.find(s.UID);
    if (it == queues_.info_.end()) {
        lPrintErrf("sInfoMap没有%s的key", s.longID());
        return;
    }
    it->second.modify = true;
    if (it->second.ch) it->second.ch->send(controlMsg{s, control::stopCycle, ""});
}

void Registry::loadNewConfig() {
    std::vector<streamer> starts, stops, changes;
    bool wasRejected = false;
    {
        std::unique_lock lk(settings_.mu());
        auto old = crt_;
        configData work = settings_.data();
        // a token removed from the file is revoked: a new one is made below
        work.authToken.clear();
        auto out = settings_.readInto(work);
        auto reject = [&](const std::string& line) {
            lPrintErr(line);
            lPrintErr("设置文件config.json的这次修改没有生效，继续使用原来的设置");
            settings_.setFileRejected(true);
        };
        switch (out.kind) {
            case Settings::LoadOutcome::missing:
                return;
            case Settings::LoadOutcome::syntax:
                lPrintErr("设置文件config.json的内容不符合 json 格式，请检查其内容");
                settings_.setFileRejected(true);
                return;
            case Settings::LoadOutcome::type:
            case Settings::LoadOutcome::unreadable:
                reject(out.message);
                return;
            case Settings::LoadOutcome::ok:
                break;
        }
        if (auto err = checkConfig(work, settings_.recordDir())) {
            reject(err->message());
            return;
        }
        settings_.data() = std::move(work);
        wasRejected = settings_.fileRejected();
        settings_.setFileRejected(false);
        buildStreamers();
        for (const auto& [uid, s] : crt_) {
            auto it = old.find(uid);
            if (it == old.end()) {
                starts.push_back(s);
            } else if (it->second.Danmu != s.Danmu || it->second.Record != s.Record) {
                changes.push_back(s);
            }
        }
        for (const auto& [uid, s] : old)
            if (!crt_.count(uid)) stops.push_back(s);
    }
    settings_.ensureAuthToken();
    // values held only in memory while the file was rejected (such as a new token) are written
    if (wasRejected) settings_.saveConfig();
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
    for (const auto& s : changes) {
        s.Danmu ? startDanmu(s.UID) : stopDanmu(s.UID);
        s.Record ? startRecord(s.UID) : stopRecord(s.UID);
    }
}

std::string Registry::nameForLog(int64_t uid) const {
    if (auto [s, ok] = getStreamer(uid); ok && !s.Name.empty()) return s.Name;
    return cachedName_ ? cachedName_(uid) : "";
}

std::string Registry::longID(int64_t uid) const {
    std::string name = nameForLog(uid);
    if (name.empty()) return std::to_string(uid);
    return goSprintf("%s（%d）", name, uid);
}

}  // namespace zl
