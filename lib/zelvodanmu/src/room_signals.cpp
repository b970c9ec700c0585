// State and notify signals: the room's live information.
#include <mutex>

#include "session.h"
#include "wire_read.h"
#include "zelvodanmu/proto/live_command.pb.h"
#include "zelvodanmu/proto/live_signal.pb.h"

namespace zelvodanmu::detail {
namespace {

namespace zd = ZelvoDanmu;

// Runs fn under the exclusive lock, so a reader holding the shared lock never sees a half-written
// update. Callers parse and build their values first and only assign inside, which keeps the lock
// short; fn must not lock info.mu again.
template <class Fn>
void withLiveInfo(LiveState& s, Fn&& fn) {
    std::unique_lock lk(s.info.mu);
    fn(s.info.live);
}

// Handles one item by its type name. Display data is parsed and then replaces the matching
// LiveInfo field, the chat signals are parsed only to check them, and unknown types are logged
// without failing, so one new type does not block the items after it.
Status stateItem(LiveState& s, const std::string& type, const std::string& bytes) {
    if (type == "CommonStateSignalDisplayInfo") {
        zd::CommonStateSignalDisplayInfo w;
        if (auto err = parse(w, bytes, type)) return err;
        withLiveInfo(s, [&](LiveInfo& l) {
            // The values are matched by position, so their order here has to follow the
            // declaration of DisplayInfo.
            l.DisplayInfo = {w.watchingcount(), w.likecount(), w.likedelta()};
        });
    } else if (type == "ZelvoStateSignalDisplayInfo") {
        zd::ZelvoStateSignalDisplayInfo w;
        if (auto err = parse(w, bytes, type)) return err;
        withLiveInfo(s, [&](LiveInfo& l) { l.AllBananaCount = w.bananacount(); });
    } else if (type == "CommonStateSignalTopUsers") {
        zd::CommonStateSignalTopUsers w;
        if (auto err = parse(w, bytes, type)) return err;
        // Collected aside and swapped in at the end: if any entry lacks its user the function
        // returns early and the previous list stays whole. An empty signal clears the list, since
        // each one carries the full state and is not merged.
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
            // The shared comment fields are filled first, and a comment that fails there discards
            // the entire new list, not just itself.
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
            // A red pack without a sender fails the item before anything is stored, so the list
            // shown so far remains.
            if (!r.has_sender()) return noUser(type);
            list.push_back({NewUserInfo(r.sender()), RedpackDisplayStatus(r.displaystatus()),
                            r.grabbegintimems(), r.gettokenlatesttimems(), r.redpackid(),
                            r.redpackbizunit(), r.redpackamount(), r.settlebegintime()});
        }
        withLiveInfo(s, [&](LiveInfo& l) { l.RedpackList = std::move(list); });
    } else if (type == "CommonStateSignalChatCall") {
        zd::CommonStateSignalChatCall w;
        // The parsed message is dropped and LiveInfo is not touched; the result only tells whether
        // the bytes were well formed. The chat branches below work the same way.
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
        // Both the text and the base64 form are logged, since the payload is normally binary and
        // the text alone could not be read back.
        logUnknown(
            "未知的State Signal item.SignalType：%s\npayload string:\n%s\npayload base64:\n%s\n",
            type, bytes);
    }
    return std::nullopt;
}

// Same scheme as stateItem, for notices: each known type overwrites a single LiveInfo field, so
// only the latest kick reason, violation text or manager state is kept.
Status notifyItem(LiveState& s, const std::string& type, const std::string& bytes) {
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
        logUnknown("未知的Notify Signal signalType：%s\npayload string:\n%s\npayload base64:\n%s\n",
                   type, bytes);
    }
    return std::nullopt;
}

}  // namespace

// Items are applied in order and the first failure ends the loop. Those before it stay applied and
// those after it are skipped, so a signal can take effect in part. The lock is taken per item, so
// a reader may see the state between two of them.
Status handleStateSignal(LiveState& s, std::string_view payload) {
    zd::ZtLiveScStateSignal sig;
    if (auto err = parse(sig, payload, "ZtLiveScStateSignal")) return err;
    for (const auto& item : sig.item())
        if (auto err = stateItem(s, item.signaltype(), item.payload())) return err;
    return std::nullopt;
}

// Stops at the first failing item in the same way as handleStateSignal, with earlier notices kept.
// A signal without items succeeds and changes nothing.
Status handleNotifySignal(LiveState& s, std::string_view payload) {
    zd::ZtLiveScNotifySignal sig;
    if (auto err = parse(sig, payload, "ZtLiveScNotifySignal")) return err;
    for (const auto& item : sig.item())
        if (auto err = notifyItem(s, item.signaltype(), item.payload())) return err;
    return std::nullopt;
}

}  // namespace zelvodanmu::detail
