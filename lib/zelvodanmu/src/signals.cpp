// The three signal handlers and the user records: wire items into the library's records.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "session.h"
#include "zelvodanmu/log.h"
#include "zelvodanmu/proto/live_command.pb.h"
#include "zelvodanmu/proto/live_signal.pb.h"
#include "zelvodanmu/site_api.h"
#include "zelvodanmu/zelvodanmu.h"

namespace zelvodanmu {
namespace {

namespace zd = ZelvoDanmu;

// Fills medal from the JSON text of a badge, whose fields sit in a nested "medalInfo" object. A
// key is matched together with its type, so a known key with an unexpected type is logged and its
// field stays as it was. The caller hears of no error: text that does not parse is logged and the
// medal is left untouched.
void readMedal(const std::string& badge, MedalInfo& medal) {
    auto doc = parseJSON(badge);
    if (!doc) {
        logPrintf("分析守护徽章的json数据出现错误：%v", doc.error().message());
        return;
    }
    // Valid JSON can also be an array or a bare number; such a badge is passed over without a log
    // line.
    if (!doc->is_object()) return;
    auto it = doc->find("medalInfo");
    if (it == doc->end() || !it->is_object()) return;
    for (const auto& [key, v] : it->items()) {
        // is_number_integer also holds for the unsigned numbers the parser makes of positive ids.
        // A number written with a fraction, such as 5.0, is a float and goes to the log.
        if (key == "uperId" && v.is_number_integer()) {
            medal.UperID = v.get<int64_t>();
        } else if (key == "userId" && v.is_number_integer()) {
            medal.UserID = v.get<int64_t>();
        } else if (key == "clubName" && v.is_string()) {
            medal.ClubName = v.get<std::string>();
        } else if (key == "level" && v.is_number_integer()) {
            medal.Level = v.get<int64_t>();
        } else {
            // dump() with its default settings throws on ill-formed UTF-8; parseJSON has replaced
            // such bytes beforehand.
            logPrintf("守护徽章里出现未处理的key和value：%s %s", key, v.dump());
        }
    }
}

// Turns protobuf's bool result into a Status whose text names the message, since the bool tells
// nothing. Callers return at once on an error, so the fields of a half-parsed message are not
// used.
template <class Msg>
Status parse(Msg& m, std::string_view bytes, std::string_view what) {
    if (!m.ParseFromArray(bytes.data(), int(bytes.size())))
        return Error(fmt::format("proto: cannot parse {}", what));
    return std::nullopt;
}

// The error for a message that parses but lacks its user. An absent protobuf sub-message reads as
// one with default values, so without the has_ checks a record with an empty user would go out.
Error noUser(std::string_view what) {
    return Error(fmt::format("{} 里没有用户信息", what));
}

// The common part of a kind that has a userInfo sub-message.
template <class Wire>
Status common(const Wire& w, std::string_view what, DanmuCommon& out) {
    // Checked before the first write, so out is unchanged when the user is missing.
    if (!w.has_userinfo()) return noUser(what);
    out.SendTime = w.sendtimems();
    out.UserInfo = NewUserInfo(w.userinfo());
    return std::nullopt;
}

// Takes just id and name. Avatar, manager type and medal keep their defaults; those are filled by
// NewUserInfo from the other wire type.
UserInfo zelvoUser(const zd::ZelvoUserInfo& u) {
    UserInfo out;
    out.UserID = u.userid();
    out.Nickname = u.name();
    return out;
}

// Finds a gift by id in the token's map and fetches the list again on a miss. The lookup holds a
// shared lock, the fetch holds none, so other threads can use the map meanwhile, and the new map
// goes in under the exclusive lock. A failed fetch, or an id the new list lacks too, gives a
// placeholder with the id and the name 未知礼物 in place of an error. A miss is not remembered: the
// next gift with that id fetches again.
GiftDetail lookupGift(detail::LiveState& s, int64_t id) {
    {
        std::shared_lock lk(s.t.giftsMutex);
        // The copy is made while the lock is still held; a reference could dangle once another
        // call replaces the map.
        if (auto it = s.t.gifts.find(id); it != s.t.gifts.end()) return it->second;
    }
    GiftDetail unknown;
    unknown.GiftID = id;
    unknown.GiftName = "未知礼物";
    auto list = s.t.getGiftList(s.t.liveID);
    if (!list) {
        logPrintf("获取礼物列表出现错误：%v", list.error().message());
        return unknown;
    }
    // The new list replaces the map as a whole, so a gift that left the service's list also leaves
    // the map.
    std::unique_lock lk(s.t.giftsMutex);
    s.t.gifts = std::move(*list);
    if (auto it = s.t.gifts.find(id); it != s.t.gifts.end()) return it->second;
    return unknown;
}

// Fills c and leaves the appending to actionItem; simple does not fit because of the extra content
// field.
Status comment(const std::string& bytes, Comment& c) {
    zd::CommonActionSignalComment w;
    if (auto err = parse(w, bytes, "CommonActionSignalComment")) return err;
    if (auto err = common(w, "CommonActionSignalComment", c)) return err;
    c.Content = w.content();
    return std::nullopt;
}

// For the kinds that carry a send time and a user and nothing more. Kind is the library's record
// and must convert to DanmuCommon&, through which common fills it; Wire is the protobuf message.
// The record is appended last, so a failing payload adds nothing to out.
template <class Kind, class Wire>
Status simple(const std::string& bytes, std::string_view what, std::vector<DanmuMessage>& out) {
    Wire w;
    if (auto err = parse(w, bytes, what)) return err;
    Kind k;
    if (auto err = common(w, what, k)) return err;
    out.emplace_back(std::move(k));
    return std::nullopt;
}

// Appends one Gift. The lookup can lead to a fetch of the gift list, so it comes after the message
// has parsed and has shown a user.
Status gift(detail::LiveState& s, const std::string& bytes, std::vector<DanmuMessage>& out) {
    zd::CommonActionSignalGift w;
    if (auto err = parse(w, bytes, "CommonActionSignalGift")) return err;
    Gift g;
    if (auto err = common(w, "CommonActionSignalGift", g)) return err;
    g.GiftDetail = lookupGift(s, w.giftid());
    g.Count = w.batchsize();
    g.Combo = w.combocount();
    g.Value = w.rank();
    g.ComboID = w.combokey();
    g.SlotDisplayDuration = w.slotdisplaydurationms();
    g.ExpireDuration = w.expiredurationms();
    // A gift without a drawing keeps DrawGiftInfo as constructed, with no points in it.
    if (w.has_drawgiftinfo()) {
        const auto& d = w.drawgiftinfo();
        g.DrawGiftInfo.ScreenWidth = d.screenwidth();
        g.DrawGiftInfo.ScreenHeight = d.screenheight();
        for (const auto& p : d.drawpoint())
            g.DrawGiftInfo.DrawPoint.push_back({p.marginleft(), p.margintop(), p.scaleratio(),
                                                p.handup(), p.pointwidth(), p.pointheight()});
    }
    out.emplace_back(std::move(g));
    return std::nullopt;
}

// Appends one RichText with its segments in wire order. The message has no user of its own, just
// those inside user segments, so common is not used. One user segment without its user fails the
// whole message, because r is appended at the very end.
Status richText(const std::string& bytes, std::vector<DanmuMessage>& out) {
    zd::CommonActionSignalRichText w;
    if (auto err = parse(w, bytes, "CommonActionSignalRichText")) return err;
    RichText r;
    r.SendTime = w.sendtimems();
    for (const auto& seg : w.segments()) {
        if (seg.has_userinfo()) {
            if (!seg.userinfo().has_user()) return noUser("CommonActionSignalRichText");
            r.Segments.emplace_back(
                RichTextUserInfo{NewUserInfo(seg.userinfo().user()), seg.userinfo().color()});
        } else if (seg.has_plain()) {
            r.Segments.emplace_back(RichTextPlain{seg.plain().text(), seg.plain().color()});
        } else if (seg.has_image()) {
            RichTextImage img;
            for (const auto& p : seg.image().pictures()) img.Pictures.push_back(p.url());
            img.AlternativeText = seg.image().alternativetext();
            img.AlternativeColor = seg.image().alternativecolor();
            r.Segments.emplace_back(std::move(img));
        } else {
            logLine("出现未处理的 RichText Segment");
            // A default segment holds the place of the unknown one, so the segments after it keep
            // their index.
            r.Segments.emplace_back();
        }
    }
    out.emplace_back(std::move(r));
    return std::nullopt;
}

// Maps one payload to a record by the exact name of its signal type. An unknown type is logged and
// counts as handled, so a kind the service adds later does not stop the rest of the signal. An
// error, in contrast, makes handleActionSignal return before anything is queued.
Status actionItem(detail::LiveState& s, const std::string& type, const std::string& bytes,
                  std::vector<DanmuMessage>& out) {
    if (type == "CommonActionSignalComment") {
        Comment c;
        if (auto err = comment(bytes, c)) return err;
        out.emplace_back(std::move(c));
        return std::nullopt;
    }
    if (type == "CommonActionSignalLike")
        return simple<Like, zd::CommonActionSignalLike>(bytes, type, out);
    if (type == "CommonActionSignalUserEnterRoom")
        return simple<EnterRoom, zd::CommonActionSignalUserEnterRoom>(bytes, type, out);
    if (type == "CommonActionSignalUserFollowAuthor")
        return simple<FollowAuthor, zd::CommonActionSignalUserFollowAuthor>(bytes, type, out);
    if (type == "ZelvoActionSignalThrowBanana") {
        zd::ZelvoActionSignalThrowBanana w;
        if (auto err = parse(w, bytes, type)) return err;
        // The user of this kind is called visitor and has the other wire type, so common, which
        // reads userinfo, cannot be used.
        if (!w.has_visitor()) return noUser(type);
        ThrowBanana b;
        b.SendTime = w.sendtimems();
        b.UserInfo = zelvoUser(w.visitor());
        b.BananaCount = w.count();
        out.emplace_back(std::move(b));
        return std::nullopt;
    }
    if (type == "CommonActionSignalGift") return gift(s, bytes, out);
    if (type == "CommonActionSignalRichText") return richText(bytes, out);
    if (type == "ZelvoActionSignalJoinClub") {
        zd::ZelvoActionSignalJoinClub w;
        if (auto err = parse(w, bytes, type)) return err;
        // Both users are needed; if either is missing the item is rejected.
        if (!w.has_fansinfo() || !w.has_uperinfo()) return noUser(type);
        JoinClub j;
        j.JoinTime = w.jointimems();
        j.FansInfo = zelvoUser(w.fansinfo());
        j.UperInfo = zelvoUser(w.uperinfo());
        out.emplace_back(std::move(j));
        return std::nullopt;
    }
    if (type == "CommonActionSignalUserShareLive") {
        zd::CommonActionSignalUserShareLive w;
        if (auto err = parse(w, bytes, type)) return err;
        ShareLive sh;
        if (auto err = common(w, type, sh)) return err;
        // The number is converted without a check against known platforms, so a new one does not
        // fail the item.
        sh.SharePlatform = SharePlatformType(w.shareplatformid());
        sh.SharePlatformIcon = w.shareplatformicon();
        out.emplace_back(std::move(sh));
        return std::nullopt;
    }
    detail::logUnknown(
        "未知的Action Signal item.SignalType：%s\npayload string:\n%s\npayload base64:\n%s\n", type,
        bytes);
    return std::nullopt;
}

// Runs fn on the session's live info under its exclusive lock. Callers parse, check and build
// their lists beforehand and just assign inside fn, which keeps the lock short and leaves the info
// as it was when an item fails.
template <class Fn>
void withLiveInfo(detail::LiveState& s, Fn&& fn) {
    std::unique_lock lk(s.info.mu);
    fn(s.info.live);
}

// State signals overwrite fields of the live info and queue no record, so the latest value wins.
// Types fall into four groups: those that store something, those that are parsed and not stored,
// two that are accepted without a look at their bytes, and unknown ones, which are logged.
Status stateItem(detail::LiveState& s, const std::string& type, const std::string& bytes) {
    if (type == "CommonStateSignalDisplayInfo") {
        zd::CommonStateSignalDisplayInfo w;
        if (auto err = parse(w, bytes, type)) return err;
        withLiveInfo(s, [&](LiveInfo& l) {
            l.DisplayInfo = {w.watchingcount(), w.likecount(), w.likedelta()};
        });
    } else if (type == "ZelvoStateSignalDisplayInfo") {
        zd::ZelvoStateSignalDisplayInfo w;
        if (auto err = parse(w, bytes, type)) return err;
        withLiveInfo(s, [&](LiveInfo& l) { l.AllBananaCount = w.bananacount(); });
    } else if (type == "CommonStateSignalTopUsers") {
        zd::CommonStateSignalTopUsers w;
        if (auto err = parse(w, bytes, type)) return err;
        // Built aside and moved in when complete: if the third of five users lacks its userInfo,
        // the previous list stays in place rather than two new entries.
        std::vector<TopUser> users;
        for (const auto& u : w.user()) {
            if (!u.has_userinfo()) return noUser(type);
            users.push_back({NewUserInfo(u.userinfo()), u.anonymoususer(), u.displaysendamount(),
                             u.customwatchinglistdata()});
        }
        withLiveInfo(s, [&](LiveInfo& l) { l.TopUsers = std::move(users); });
    } else if (type == "CommonStateSignalRecentComment") {
        zd::CommonStateSignalRecentComment w;
        if (auto err = parse(w, bytes, type)) return err;
        std::vector<Comment> comments;
        for (const auto& c : w.comment()) {
            Comment one;
            if (auto err = common(c, type, one)) return err;
            one.Content = c.content();
            comments.push_back(std::move(one));
        }
        withLiveInfo(s, [&](LiveInfo& l) { l.RecentComment = std::move(comments); });
    } else if (type == "CommonStateSignalCurrentRedpackList") {
        zd::CommonStateSignalCurrentRedpackList w;
        if (auto err = parse(w, bytes, type)) return err;
        std::vector<Redpack> list;
        for (const auto& r : w.redpacks()) {
            if (!r.has_sender()) return noUser(type);
            list.push_back({NewUserInfo(r.sender()), RedpackDisplayStatus(r.displaystatus()),
                            r.grabbegintimems(), r.gettokenlatesttimems(), r.redpackid(),
                            r.redpackbizunit(), r.redpackamount(), r.settlebegintime()});
        }
        withLiveInfo(s, [&](LiveInfo& l) { l.RedpackList = std::move(list); });
    } else if (type == "CommonStateSignalChatCall") {
        // From here to the sound config, the chat kinds are parsed and nothing of them is stored;
        // their one effect is the error when the bytes do not parse.
        zd::CommonStateSignalChatCall w;
        return parse(w, bytes, type);
    } else if (type == "CommonStateSignalChatAccept") {
        zd::CommonStateSignalChatAccept w;
        return parse(w, bytes, type);
    } else if (type == "CommonStateSignalChatReady") {
        zd::CommonStateSignalChatReady w;
        return parse(w, bytes, type);
    } else if (type == "CommonStateSignalChatEnd") {
        zd::CommonStateSignalChatEnd w;
        return parse(w, bytes, type);
    } else if (type == "CommonStateSignalAuthorChatCall") {
        zd::CommonStateSignalAuthorChatCall w;
        return parse(w, bytes, type);
    } else if (type == "CommonStateSignalAuthorChatAccept") {
        zd::CommonStateSignalAuthorChatAccept w;
        return parse(w, bytes, type);
    } else if (type == "CommonStateSignalAuthorChatReady") {
        zd::CommonStateSignalAuthorChatReady w;
        return parse(w, bytes, type);
    } else if (type == "CommonStateSignalAuthorChatEnd") {
        zd::CommonStateSignalAuthorChatEnd w;
        return parse(w, bytes, type);
    } else if (type == "CommonStateSignalAuthorChatChangeSoundConfig") {
        zd::CommonStateSignalAuthorChatChangeSoundConfig w;
        return parse(w, bytes, type);
    } else if (type == "CommonStateSignalLiveState" ||
               type == "CommonStateSignalArLiveTreasureBoxState") {
    } else {
        // The two types in the empty branch above are known and ignored; they are named there to
        // keep them out of this log.
        detail::logUnknown(
            "未知的State Signal item.SignalType：%s\npayload string:\n%s\npayload base64:\n%s\n",
            type, bytes);
    }
    return std::nullopt;
}

// Works like stateItem: parse first, then overwrite one field. A second notice of the same type
// replaces the first, so a reader of the live info sees the latest.
Status notifyItem(detail::LiveState& s, const std::string& type, const std::string& bytes) {
    if (type == "CommonNotifySignalKickedOut") {
        zd::CommonNotifySignalKickedOut w;
        if (auto err = parse(w, bytes, type)) return err;
        withLiveInfo(s, [&](LiveInfo& l) { l.KickedOut = w.reason(); });
    } else if (type == "CommonNotifySignalViolationAlert") {
        zd::CommonNotifySignalViolationAlert w;
        if (auto err = parse(w, bytes, type)) return err;
        withLiveInfo(s, [&](LiveInfo& l) { l.ViolationAlert = w.violationcontent(); });
    } else if (type == "CommonNotifySignalLiveManagerState") {
        zd::CommonNotifySignalLiveManagerState w;
        if (auto err = parse(w, bytes, type)) return err;
        withLiveInfo(s, [&](LiveInfo& l) { l.LiveManagerState = ManagerState(w.state()); });
    } else {
        detail::logUnknown(
            "未知的Notify Signal signalType：%s\npayload string:\n%s\npayload base64:\n%s\n", type,
            bytes);
    }
    return std::nullopt;
}

}  // namespace

// Converts a wire user. Avatar, identity and badge are optional and leave their defaults when
// absent; of several avatars the first is taken. The badge is JSON text inside a protobuf field,
// and one that cannot be read costs the medal but not the user.
UserInfo NewUserInfo(const zd::ZtLiveUserInfo& u) {
    UserInfo out;
    out.UserID = u.userid();
    out.Nickname = u.nickname();
    if (u.avatar_size() > 0) out.Avatar = u.avatar(0).url();
    if (u.has_useridentity()) out.ManagerType = ManagerType(u.useridentity().managertype());
    // Empty text is not valid JSON, so without this test readMedal would log an error for a user
    // who has no badge.
    if (!u.badge().empty()) readMedal(u.badge(), out.Medal);
    return out;
}

namespace detail {

// Gathers the records of one signal, sorts them and queues them in a single putAll. The first
// payload that fails returns before that call, so the records already built from the same signal
// are not queued either.
Status handleActionSignal(LiveState& s, std::string_view payload) {
    zd::ZtLiveScActionSignal sig;
    if (auto err = parse(sig, payload, "ZtLiveScActionSignal")) return err;
    std::vector<DanmuMessage> out;
    for (const auto& item : sig.item())
        for (const auto& bytes : item.payload())
            if (auto err = actionItem(s, item.signaltype(), bytes, out)) return err;
    // Payloads come grouped by type, so wire order is not time order: comments sent at 10 and 30
    // and a like at 20 arrive as 10, 30, 20 and leave as 10, 20, 30. The stable sort keeps records
    // with equal times in wire order.
    std::stable_sort(out.begin(), out.end(), [](const DanmuMessage& a, const DanmuMessage& b) {
        return GetSendTime(a) < GetSendTime(b);
    });
    // clientStart disposes the queue when the session ends; a missing queue and one that refuses
    // the records give the same error.
    if (!s.q || !s.q->putAll(std::move(out))) return Error("弹幕队列已关闭");
    return std::nullopt;
}

// Applies the items one after the other. What was stored before a failing item stays stored, and
// the items after it are not looked at.
Status handleStateSignal(LiveState& s, std::string_view payload) {
    zd::ZtLiveScStateSignal sig;
    if (auto err = parse(sig, payload, "ZtLiveScStateSignal")) return err;
    for (const auto& item : sig.item())
        if (auto err = stateItem(s, item.signaltype(), item.payload())) return err;
    return std::nullopt;
}

// Follows the same rule as handleStateSignal: the first error ends the loop, and earlier items
// keep their effect.
Status handleNotifySignal(LiveState& s, std::string_view payload) {
    zd::ZtLiveScNotifySignal sig;
    if (auto err = parse(sig, payload, "ZtLiveScNotifySignal")) return err;
    for (const auto& item : sig.item())
        if (auto err = notifyItem(s, item.signaltype(), item.payload())) return err;
    return std::nullopt;
}

}  // namespace detail
}  // namespace zelvodanmu
