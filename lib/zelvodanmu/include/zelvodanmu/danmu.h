/*
 * Models live chat events and room state as value types and turns them into JSON. The free
 * GetSendTime and GetUserInfo visit a DanmuMessage and call the same-named member of the kind it
 * holds. Kinds derived from DanmuCommon inherit those members, while RichText and JoinClub supply
 * their own. Writing starts at a to_json overload, which builds an object and converts embedded
 * records with J(...), and that conversion finds the inner type's overload in this namespace.
 * LiveInfo stands outside the variant and gathers the room state, reusing UserInfo and Comment.
 */
#pragma once
// The danmu messages a session delivers and the live-room state it keeps, as plain
// values. A DanmuMessage is one of the kinds below; every kind answers GetSendTime
// (JoinClub: its join time) and GetUserInfo. to_json writes each record under its
// public JSON keys, embedded records as nested objects (works for nlohmann::json and
// nlohmann::ordered_json). No locking: copy freely between threads.
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "zelvodanmu/records.h"

namespace zelvodanmu {

// The service's values are kept unchanged, so a value outside the names is possible.
enum ManagerType : int32_t { NotManager = 0, NormalManager = 1 };
// The fixed int32_t base makes an unlisted number such as 9 a legal value of this type, so a
// switch over the names needs a default branch.
enum ManagerState : int32_t {
    ManagerStateUnknown = 0,
    ManagerAdded = 1,
    ManagerRemoved = 2,
    IsManager = 3,
};
enum SharePlatformType : int32_t {
    PlatformUnknown = 0,
    PlatformQQ = 1,
    PlatformQzone = 2,
    PlatformWeibo = 3,
    PlatformWeChat = 4,
    PlatformWeChatMoments = 5,
    PlatformZelvoMoment = 6,
};
enum RedpackDisplayStatus : int32_t { RedpackShow = 0, RedpackGetToken = 1, RedpackGrab = 2 };

struct MedalInfo {
    int64_t UperID = 0;
    int64_t UserID = 0;
    std::string ClubName;
    int64_t Level = 0;
    bool operator==(const MedalInfo&) const = default;
};

struct UserInfo {
    int64_t UserID = 0;
    std::string Nickname;
    std::string Avatar;  // URL
    MedalInfo Medal;
    // The type is qualified because the member has the same name; unqualified, the name would
    // change its meaning inside the struct, which the language forbids. Other members named after
    // their type follow the same pattern.
    zelvodanmu::ManagerType ManagerType = NotManager;
    bool operator==(const UserInfo&) const = default;
};

// Send time (Unix milliseconds, as the service sends it) and sender of a message.
struct DanmuCommon {
    int64_t SendTime = 0;
    zelvodanmu::UserInfo UserInfo;
    int64_t GetSendTime() const { return SendTime; }
    const zelvodanmu::UserInfo& GetUserInfo() const { return UserInfo; }
    bool operator==(const DanmuCommon&) const = default;
};

// Kinds whose JSON nests the common part under "danmuInfo".
struct Comment : DanmuCommon {
    std::string Content;
    bool operator==(const Comment&) const = default;
};
struct ThrowBanana : DanmuCommon {
    int64_t BananaCount = 0;
    bool operator==(const ThrowBanana&) const = default;
};

// Kinds whose JSON has "sendTime" and "userInfo" at the top.
struct Like : DanmuCommon {
    // Adds no field, so only the alternative held in the variant tells a Like from an EnterRoom or
    // a FollowAuthor.
    bool operator==(const Like&) const = default;
};
struct EnterRoom : DanmuCommon {
    bool operator==(const EnterRoom&) const = default;
};
struct FollowAuthor : DanmuCommon {
    bool operator==(const FollowAuthor&) const = default;
};

struct DrawPoint {
    int64_t MarginLeft = 0;
    int64_t MarginTop = 0;
    double ScaleRatio = 0;
    bool Handup = false;
    int64_t PointWidth = 0;
    int64_t PointHeight = 0;
    bool operator==(const DrawPoint&) const = default;
};

struct DrawGiftInfo {
    int64_t ScreenWidth = 0;
    int64_t ScreenHeight = 0;
    std::vector<zelvodanmu::DrawPoint> DrawPoint;
    bool operator==(const DrawGiftInfo&) const = default;
};

struct Gift : DanmuCommon {
    zelvodanmu::GiftDetail GiftDetail;
    int32_t Count = 0;
    int32_t Combo = 0;
    int64_t Value = 0;
    std::string ComboID;
    int64_t SlotDisplayDuration = 0;
    int64_t ExpireDuration = 0;
    zelvodanmu::DrawGiftInfo DrawGiftInfo;
    bool operator==(const Gift&) const = default;
};

struct RichTextUserInfo {
    zelvodanmu::UserInfo UserInfo;
    std::string Color;
    bool operator==(const RichTextUserInfo&) const = default;
};
struct RichTextPlain {
    std::string Text;
    std::string Color;
    bool operator==(const RichTextPlain&) const = default;
};
struct RichTextImage {
    std::vector<std::string> Pictures;
    std::string AlternativeText;
    std::string AlternativeColor;
    bool operator==(const RichTextImage&) const = default;
};
// monostate: a segment of a kind this library does not know (JSON null).
using RichTextSegment =
    std::variant<std::monostate, RichTextUserInfo, RichTextPlain, RichTextImage>;

// Not derived from DanmuCommon because it has no sender field; the user has to be looked up among
// the segments. It still offers both accessors, which the visitors below require of a kind.
struct RichText {
    int64_t SendTime = 0;
    std::vector<RichTextSegment> Segments;
    int64_t GetSendTime() const { return SendTime; }
    // The user of the first user segment, else an empty record.
    const zelvodanmu::UserInfo& GetUserInfo() const;
    bool operator==(const RichText&) const = default;
};

// Keeps two users instead of one sender, hence its own accessors. Fields of FansInfo and UperInfo
// that are not filled keep their defaults and still appear in the JSON, for example "avatar" as an
// empty string and "managerType" as 0.
struct JoinClub {
    int64_t JoinTime = 0;
    UserInfo FansInfo;  // UserID and Nickname only
    UserInfo UperInfo;  // UserID and Nickname only
    int64_t GetSendTime() const { return JoinTime; }
    // The fan who joined.
    const zelvodanmu::UserInfo& GetUserInfo() const { return FansInfo; }
    bool operator==(const JoinClub&) const = default;
};

struct ShareLive : DanmuCommon {
    SharePlatformType SharePlatform = PlatformUnknown;
    std::string SharePlatformIcon;
    bool operator==(const ShareLive&) const = default;
};

using DanmuMessage = std::variant<Comment, Like, EnterRoom, FollowAuthor, ThrowBanana, Gift,
                                  RichText, JoinClub, ShareLive>;

// A kind added to DanmuMessage without a GetSendTime member fails to compile here.
inline int64_t GetSendTime(const DanmuMessage& m) {
    return std::visit([](const auto& k) { return k.GetSendTime(); }, m);
}
// The lambda spells out its reference return type; with plain deduction it would return a copy,
// and the caller would get a reference to a dead temporary. The result points into m (or to the
// static empty record of RichText), so it must not be used after m is changed or destroyed.
inline const UserInfo& GetUserInfo(const DanmuMessage& m) {
    return std::visit([](const auto& k) -> const UserInfo& { return k.GetUserInfo(); }, m);
}

inline const UserInfo& RichText::GetUserInfo() const {
    // Static, so that the reference returned when no user segment exists stays valid after the
    // call.
    static const zelvodanmu::UserInfo none;
    // The search stops at the first match: segments of plain text, user A, user B give A.
    for (const auto& s : Segments)
        if (const auto* u = std::get_if<RichTextUserInfo>(&s)) return u->UserInfo;
    return none;
}

// ---- live-room state ----

struct DisplayInfo {
    std::string WatchingCount;
    std::string LikeCount;
    int64_t LikeDelta = 0;
    bool operator==(const DisplayInfo&) const = default;
};

struct TopUser {
    zelvodanmu::UserInfo UserInfo;
    bool AnonymousUser = false;
    std::string DisplaySendAmount;
    std::string CustomData;
    bool operator==(const TopUser&) const = default;
};

struct Redpack {
    zelvodanmu::UserInfo UserInfo;
    RedpackDisplayStatus DisplayStatus = RedpackShow;
    int64_t GrabBeginTime = 0;
    int64_t GetTokenLatestTime = 0;
    std::string RedpackID;
    std::string RedpackBizUnit;
    int64_t RedpackAmount = 0;
    int64_t SettleBeginTime = 0;
    bool operator==(const Redpack&) const = default;
};

struct LiveInfo {
    std::string KickedOut;
    std::string ViolationAlert;
    ManagerState LiveManagerState = ManagerStateUnknown;
    std::string AllBananaCount;
    zelvodanmu::DisplayInfo DisplayInfo;
    std::vector<TopUser> TopUsers;
    std::vector<Comment> RecentComment;
    std::vector<Redpack> RedpackList;
    bool operator==(const LiveInfo&) const = default;
};

// ---- JSON ----

template <class J>
void to_json(J& j, const MedalInfo& m) {
    // Assigning an object discards whatever j held before. With ordered_json the keys then come
    // out in the order of the assignments below, so moving a line changes the output;
    // nlohmann::json sorts them by name.
    j = J::object();
    j["uperID"] = m.UperID;
    j["userID"] = m.UserID;
    j["clubName"] = m.ClubName;
    j["level"] = m.Level;
}

template <class J>
void to_json(J& j, const UserInfo& u) {
    j = J::object();
    j["userID"] = u.UserID;
    j["nickname"] = u.Nickname;
    j["avatar"] = u.Avatar;
    j["medal"] = J(u.Medal);
    // Written as a number, so a value without a name, say 7, comes out as 7.
    j["managerType"] = static_cast<int32_t>(u.ManagerType);
}

// Also accepts a derived kind through its base. A new kind derived from DanmuCommon but given no
// overload of its own would therefore compile and silently lose its extra fields.
template <class J>
void to_json(J& j, const DanmuCommon& d) {
    j = J::object();
    j["sendTime"] = d.SendTime;
    j["userInfo"] = J(d.UserInfo);
}

namespace detail {
// "danmuInfo" for the kinds that nest their common part.
template <class J>
J nestedCommon(const DanmuCommon& d) {
    // J(d) sees only the DanmuCommon part, so the overload for the base runs and not the one of
    // the calling kind, which would call back here without end. J cannot be deduced from the
    // argument, so callers name it.
    J j = J::object();
    j["danmuInfo"] = J(d);
    return j;
}
}  // namespace detail

template <class J>
void to_json(J& j, const Comment& c) {
    // Has to come first, as it replaces j as a whole; a key set earlier would be lost.
    j = detail::nestedCommon<J>(c);
    j["content"] = c.Content;
}

template <class J>
void to_json(J& j, const ThrowBanana& t) {
    j = detail::nestedCommon<J>(t);
    j["bananaCount"] = t.BananaCount;
}

template <class J>
void to_json(J& j, const Like& l) {
    // The cast selects the DanmuCommon overload; without it the call would resolve to this same
    // function and recurse forever.
    to_json(j, static_cast<const DanmuCommon&>(l));
}
template <class J>
void to_json(J& j, const EnterRoom& e) {
    to_json(j, static_cast<const DanmuCommon&>(e));
}
template <class J>
void to_json(J& j, const FollowAuthor& f) {
    to_json(j, static_cast<const DanmuCommon&>(f));
}

template <class J>
void to_json(J& j, const DrawPoint& p) {
    j = J::object();
    j["marginLeft"] = p.MarginLeft;
    j["marginTop"] = p.MarginTop;
    j["scaleRatio"] = p.ScaleRatio;
    j["handup"] = p.Handup;
    j["pointWidth"] = p.PointWidth;
    j["pointHeight"] = p.PointHeight;
}

template <class J>
void to_json(J& j, const DrawGiftInfo& d) {
    j = J::object();
    j["screenWidth"] = d.ScreenWidth;
    j["screenHeight"] = d.ScreenHeight;
    // Set before the loop so that a gift without points yields [] and not null, which is what an
    // untouched key would hold.
    j["drawPoint"] = J::array();
    for (const auto& p : d.DrawPoint) j["drawPoint"].push_back(J(p));
}

template <class J>
void to_json(J& j, const Gift& g) {
    j = detail::nestedCommon<J>(g);
    j["giftDetail"] = J(g.GiftDetail);
    j["count"] = g.Count;
    j["combo"] = g.Combo;
    j["value"] = g.Value;
    j["comboID"] = g.ComboID;
    j["slotDisplayDuration"] = g.SlotDisplayDuration;
    j["expireDuration"] = g.ExpireDuration;
    // Written for a gift without a drawing too, then with zero sizes and an empty "drawPoint".
    j["drawGiftInfo"] = J(g.DrawGiftInfo);
}

template <class J>
void to_json(J& j, const RichTextUserInfo& s) {
    j = J::object();
    j["userInfo"] = J(s.UserInfo);
    j["color"] = s.Color;
}
template <class J>
void to_json(J& j, const RichTextPlain& s) {
    j = J::object();
    j["text"] = s.Text;
    j["color"] = s.Color;
}
template <class J>
void to_json(J& j, const RichTextImage& s) {
    j = J::object();
    j["pictures"] = s.Pictures;
    j["alternativeText"] = s.AlternativeText;
    j["alternativeColor"] = s.AlternativeColor;
}

// Unknown segments are kept as null and not skipped, so positions in the array match Segments:
// user, unknown, plain gives an object, null, an object.
template <class J>
void to_json(J& j, const RichText& r) {
    j = J::object();
    j["sendTime"] = r.SendTime;
    j["segments"] = J::array();
    for (const auto& s : r.Segments) {
        J one;  // null for an unknown segment
        std::visit(
            [&](const auto& v) {
                // The check must be made at compile time, since there is no to_json here for
                // monostate and J(v) has to stay uninstantiated for it. The decay strips the const
                // and the reference from the type of v before the comparison.
                if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::monostate>)
                    one = J(v);
            },
            s);
        j["segments"].push_back(std::move(one));
    }
}

template <class J>
void to_json(J& j, const JoinClub& c) {
    j = J::object();
    j["joinTime"] = c.JoinTime;
    j["fansInfo"] = J(c.FansInfo);
    j["uperInfo"] = J(c.UperInfo);
}

template <class J>
void to_json(J& j, const ShareLive& s) {
    j = detail::nestedCommon<J>(s);
    j["sharePlatform"] = static_cast<int32_t>(s.SharePlatform);
    j["sharePlatformIcon"] = s.SharePlatformIcon;
}

// Adds no name of the kind, so a Like and an EnterRoom with equal data give identical JSON; a
// reader who must tell them apart needs the kind from elsewhere. DanmuMessage is a std::variant,
// yet J(m) can find this overload because the variant's template arguments belong to this
// namespace.
template <class J>
void to_json(J& j, const DanmuMessage& m) {
    std::visit([&](const auto& k) { to_json(j, k); }, m);
}

template <class J>
void to_json(J& j, const DisplayInfo& d) {
    j = J::object();
    j["watchingCount"] = d.WatchingCount;
    j["likeCount"] = d.LikeCount;
    j["likeDelta"] = d.LikeDelta;
}

template <class J>
void to_json(J& j, const TopUser& t) {
    j = J::object();
    j["userInfo"] = J(t.UserInfo);
    j["anonymousUser"] = t.AnonymousUser;
    j["displaySendAmount"] = t.DisplaySendAmount;
    j["customData"] = t.CustomData;
}

template <class J>
void to_json(J& j, const Redpack& r) {
    j = J::object();
    j["userInfo"] = J(r.UserInfo);
    j["displayStatus"] = static_cast<int32_t>(r.DisplayStatus);
    j["grabBeginTime"] = r.GrabBeginTime;
    j["getTokenLatestTime"] = r.GetTokenLatestTime;
    j["redpackID"] = r.RedpackID;
    j["redpackBizUnit"] = r.RedpackBizUnit;
    j["redpackAmount"] = r.RedpackAmount;
    j["settleBeginTime"] = r.SettleBeginTime;
}

template <class J>
void to_json(J& j, const LiveInfo& l) {
    j = J::object();
    j["kickedOut"] = l.KickedOut;
    j["violationAlert"] = l.ViolationAlert;
    j["liveManagerState"] = static_cast<int32_t>(l.LiveManagerState);
    j["allBananaCount"] = l.AllBananaCount;
    j["displayInfo"] = J(l.DisplayInfo);
    j["topUsers"] = J::array();
    for (const auto& t : l.TopUsers) j["topUsers"].push_back(J(t));
    j["recentComment"] = J::array();
    // Uses the Comment overload, so an entry has the same "danmuInfo" nesting as a comment
    // delivered as a message.
    for (const auto& c : l.RecentComment) j["recentComment"].push_back(J(c));
    j["redpackList"] = J::array();
    for (const auto& r : l.RedpackList) j["redpackList"].push_back(J(r));
}

}  // namespace zelvodanmu
