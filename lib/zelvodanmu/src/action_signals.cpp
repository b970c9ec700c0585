// Action signals: the danmu messages of a pushed signal, sorted by send time, queued
// together; the gift lookup with its catalogue refresh.
#include <fmt/format.h>
#include <google/protobuf/arena.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "session.h"
#include "threads.h"
#include "wire_read.h"
#include "wire_view.h"
#include "zelvodanmu/log.h"
#include "zelvodanmu/proto/live_command.pb.h"
#include "zelvodanmu/proto/live_signal.pb.h"

namespace zelvodanmu::detail {
namespace {

namespace zd = ZelvoDanmu;

// What the gift lookups of one signal have done so far.
struct GiftLookups {
    // Set before the first wait, so a signal waits for at most one refresh even when that refresh
    // fails or times out.
    bool refreshed = false;
};

// The leaf messages of one signal are parsed into an arena that starts on a block of the
// thread, so a comment costs no allocation per message object. What outgrows the block is
// freed with the arena, so a large signal pins nothing.
class LeafArena {
  public:
    // The first arena on a thread takes the block. One made while another is still alive there
    // finds the flag set and starts without the block, allocating its own memory.
    LeafArena() : arena_(options(taken_)) {}
    ~LeafArena() {
        // Only the arena that took the block gives it back; one that started without it must leave
        // the flag alone, or a third could start on memory still in use.
        if (taken_) inUse() = false;
    }
    template <class Msg>
    Msg* make() {
        // The arena owns the message, so callers neither delete it nor keep a pointer to it past
        // the arena's life.
        return google::protobuf::Arena::CreateMessage<Msg>(&arena_);
    }

  private:
    static bool& inUse() {
        thread_local bool used = false;
        return used;
    }
    static google::protobuf::ArenaOptions options(bool& taken) {
        constexpr size_t kBlock = 8192;
        // Made on first use: only the threads that handle signals pay for it.
        thread_local std::unique_ptr<char[]> block;
        google::protobuf::ArenaOptions o;
        taken = !inUse();  // one arena on the block at a time
        if (taken) {
            if (!block) block.reset(new char[kBlock]);
            inUse() = true;
            // The arena does not own an initial block and never frees it. It is thread_local, so
            // the arena has to be used and destroyed on the thread that made it.
            o.initial_block = block.get();
            o.initial_block_size = kBlock;
        }
        return o;
    }
    // Must stay declared before arena_: members are initialised in declaration order, and
    // options() writes this flag while arena_ is being built. The other way round, the default
    // false would overwrite the result and the block would never be released.
    bool taken_ = false;
    google::protobuf::Arena arena_;
};

// Fills only the id and the nickname; the other fields of UserInfo keep their defaults, unlike the
// result of NewUserInfo.
UserInfo zelvoUser(const zd::ZelvoUserInfo& u) {
    UserInfo out;
    out.UserID = u.userid();
    out.Nickname = u.name();
    return out;
}

// Ids a refresh did not bring are not asked for again for this long.
constexpr auto kMissingFor = std::chrono::minutes(10);
// A hostile service may name any number of ids; past this many the memory starts again.
constexpr size_t kMissingMax = 4096;

// The catalogue fetched again on its own task; the result replaces gifts when it comes.
Result<std::shared_ptr<GiftRefresh>> startGiftRefresh(LiveState& s) {
    // Held until giftRefresh is set at the end. The task takes the same lock before it resets the
    // pointer, so even a fetch that finishes at once cannot reset it first and leave a finished
    // refresh behind.
    std::lock_guard lk(s.giftRefreshMu);
    if (s.giftRefresh) return s.giftRefresh;
    auto r = std::make_shared<GiftRefresh>();
    // The deadline belongs to the refresh and not to the caller. With a giftWait of 5000 ms, a
    // caller that joins 3000 ms after the start waits 2000 ms at most.
    r->deadline = std::chrono::steady_clock::now() + s.giftWait;
    // The task is detached, so it holds its own references to the session state and to the
    // refresh; both outlive a caller that has stopped waiting.
    auto t = startThread([sp = s.shared_from_this(), r] {
        auto list = sp->t.getGiftList(sp->t.liveID);
        Status err;
        if (list) {
            // Locked only for the swap, after the request is over, so lookups go on during the
            // fetch. A failed fetch leaves the old catalogue in place.
            std::unique_lock gl(sp->t.giftsMutex);
            sp->t.gifts = std::move(*list);
        } else {
            err = list.error();
        }
        {
            std::lock_guard lk(sp->giftRefreshMu);
            // Cleared before done is set, so a caller that was woken and needs another refresh
            // starts a new one instead of joining this finished one.
            sp->giftRefresh.reset();
        }
        {
            std::lock_guard lk(r->mu);
            // Set after the catalogue was replaced: a waiter that sees done without an error finds
            // the new gifts in its next lookup.
            r->done = true;
            r->err = std::move(err);
        }
        r->cv.notify_all();
    });
    if (!t) return t.error();
    t->detach();
    s.giftRefresh = r;
    return r;
}

// Returns a copy, because a refresh may replace the whole map as soon as the shared lock is
// released.
std::optional<GiftDetail> findGift(LiveState& s, int64_t id) {
    std::shared_lock lk(s.t.giftsMutex);
    if (auto it = s.t.gifts.find(id); it != s.t.gifts.end()) return it->second;
    return std::nullopt;
}

// Expired entries are removed only when their id is asked for. An id remembered at 12:00 counts as
// missing at 12:09; at 12:11 it is erased and the answer is false, so the id may cause a refresh
// again.
bool knownMissing(LiveState& s, int64_t id) {
    std::lock_guard lk(s.giftRefreshMu);
    auto it = s.giftsMissing.find(id);
    if (it == s.giftsMissing.end()) return false;
    if (it->second > std::chrono::steady_clock::now()) return true;
    s.giftsMissing.erase(it);
    return false;
}

void rememberMissing(LiveState& s, int64_t id) {
    std::lock_guard lk(s.giftRefreshMu);
    // Keeps the map at 4096 entries or fewer: when it is full, the next id clears it and becomes
    // its only entry. Forgotten ids can cause a refresh again.
    if (s.giftsMissing.size() >= kMissingMax) s.giftsMissing.clear();
    s.giftsMissing[id] = std::chrono::steady_clock::now() + kMissingFor;
}

// Waits for the refresh until its deadline; false (logged) when it did not bring a catalogue.
bool awaitGiftRefresh(LiveState& s) {
    auto r = startGiftRefresh(s);
    if (!r) {
        logPrintf("获取礼物列表出现错误：%v", r.error().message());
        return false;
    }
    GiftRefresh& g = **r;
    std::unique_lock lk(g.mu);
    // The predicate covers a refresh that finished before this wait began. After a timeout the
    // task runs on and can still be joined; its deadline has passed by then, so a later caller
    // gets its result if it is done and otherwise returns at once.
    if (!g.cv.wait_until(lk, g.deadline, [&] { return g.done; })) {
        logPrintf("获取礼物列表出现错误：%v",
                  fmt::format("{} 毫秒内没有得到礼物列表", s.giftWait.count()));
        return false;
    }
    if (g.err) {
        logPrintf("获取礼物列表出现错误：%v", g.err->message());
        return false;
    }
    return true;
}

// Unknown ids of one signal share one refresh, and an id that a refresh did not bring is
// remembered, so a signal holds later packets for one request limit at most.
GiftDetail lookupGift(LiveState& s, GiftLookups& seen, int64_t id) {
    // Asked before knownMissing, so an id remembered as missing is found as soon as a late refresh
    // brings it.
    if (auto g = findGift(s, id)) return *g;
    GiftDetail unknown;
    unknown.GiftID = id;
    unknown.GiftName = "未知礼物";
    if (knownMissing(s, id)) return unknown;
    if (!seen.refreshed) {
        seen.refreshed = true;
        awaitGiftRefresh(s);
        if (auto g = findGift(s, id)) return *g;
    }
    // Also reached after a failed or timed-out refresh. If a signal names unknown ids 7 and 8, id
    // 7 waits for the refresh; id 8 is looked up in the resulting catalogue and, if absent, is
    // remembered without another wait.
    rememberMissing(s, id);
    return unknown;
}

Status comment(LeafArena& arena, std::string_view bytes, Comment& c) {
    auto& w = *arena.make<zd::CommonActionSignalComment>();
    if (auto err = parse(w, bytes, "CommonActionSignalComment")) return err;
    if (auto err = common(w, "CommonActionSignalComment", c)) return err;
    c.Content = w.content();
    return std::nullopt;
}

template <class Kind, class Wire>
Status simple(LeafArena& arena, std::string_view bytes, std::string_view what,
              std::vector<DanmuMessage>& out) {
    // For kinds that need nothing beyond what common() fills in; a kind with fields of its own
    // needs its own branch in actionItem.
    auto& w = *arena.make<Wire>();
    if (auto err = parse(w, bytes, what)) return err;
    Kind k;
    if (auto err = common(w, what, k)) return err;
    out.emplace_back(std::move(k));
    return std::nullopt;
}

Status gift(LiveState& s, GiftLookups& seen, std::string_view bytes,
            std::vector<DanmuMessage>& out) {
    zd::CommonActionSignalGift w;
    if (auto err = parse(w, bytes, "CommonActionSignalGift")) return err;
    Gift g;
    if (auto err = common(w, "CommonActionSignalGift", g)) return err;
    // May block until the refresh deadline. It comes after the parse and the common fields, so a
    // malformed gift fails without starting a refresh.
    g.GiftDetail = lookupGift(s, seen, w.giftid());
    g.Count = w.batchsize();
    g.Combo = w.combocount();
    g.Value = w.rank();
    g.ComboID = w.combokey();
    g.SlotDisplayDuration = w.slotdisplaydurationms();
    g.ExpireDuration = w.expiredurationms();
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

Status richText(std::string_view bytes, std::vector<DanmuMessage>& out) {
    zd::CommonActionSignalRichText w;
    if (auto err = parse(w, bytes, "CommonActionSignalRichText")) return err;
    RichText r;
    // This message does not go through common(): only the send time is read at the top level, and
    // users appear inside the segments.
    r.SendTime = w.sendtimems();
    for (const auto& seg : w.segments()) {
        if (seg.has_userinfo()) {
            // One user segment without a user fails the whole message, and with it the whole
            // signal.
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
            // An empty segment holds the place, so the number and order of the segments stay as
            // they were sent.
            r.Segments.emplace_back();
        }
    }
    out.emplace_back(std::move(r));
    return std::nullopt;
}

// Appends at most one message to out, and only after the item was read completely. The type must
// match exactly.
Status actionItem(LiveState& s, GiftLookups& seen, LeafArena& arena, std::string_view type,
                  std::string_view bytes, std::vector<DanmuMessage>& out) {
    if (type == "CommonActionSignalComment") {
        Comment c;
        if (auto err = comment(arena, bytes, c)) return err;
        out.emplace_back(std::move(c));
        return std::nullopt;
    }
    if (type == "CommonActionSignalLike")
        return simple<Like, zd::CommonActionSignalLike>(arena, bytes, type, out);
    if (type == "CommonActionSignalUserEnterRoom")
        return simple<EnterRoom, zd::CommonActionSignalUserEnterRoom>(arena, bytes, type, out);
    if (type == "CommonActionSignalUserFollowAuthor")
        return simple<FollowAuthor, zd::CommonActionSignalUserFollowAuthor>(arena, bytes, type,
                                                                            out);
    if (type == "ZelvoActionSignalThrowBanana") {
        zd::ZelvoActionSignalThrowBanana w;
        if (auto err = parse(w, bytes, type)) return err;
        if (!w.has_visitor()) return noUser(type);
        ThrowBanana b;
        b.SendTime = w.sendtimems();
        b.UserInfo = zelvoUser(w.visitor());
        b.BananaCount = w.count();
        out.emplace_back(std::move(b));
        return std::nullopt;
    }
    if (type == "CommonActionSignalGift") return gift(s, seen, bytes, out);
    if (type == "CommonActionSignalRichText") return richText(bytes, out);
    if (type == "ZelvoActionSignalJoinClub") {
        zd::ZelvoActionSignalJoinClub w;
        if (auto err = parse(w, bytes, type)) return err;
        // Both people are required; a join with only one of them is an error, not a half-filled
        // record.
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
        sh.SharePlatform = SharePlatformType(w.shareplatformid());
        sh.SharePlatformIcon = w.shareplatformicon();
        out.emplace_back(std::move(sh));
        return std::nullopt;
    }
    logUnknown(
        "未知的Action Signal item.SignalType：%s\npayload string:\n%s\npayload base64:\n%s\n", type,
        bytes);
    // An unknown type counts as success, so the remaining items of the signal are still handled.
    return std::nullopt;
}

}  // namespace

Status handleActionSignal(LiveState& s, std::string_view payload) {
    std::vector<DanmuMessage> out;
    GiftLookups seen;
    LeafArena arena;
    Status err;
    if (!wire::forEachActionPayload(payload, [&](std::string_view type, std::string_view bytes) {
            // The first error ends the signal. The messages collected before it are dropped with
            // out, since both error returns below come before putAll.
            err = actionItem(s, seen, arena, type, bytes, out);
            return !err;
        }))
        return Error("proto: cannot parse ZtLiveScActionSignal");
    if (err) return err;
    // Strictly less, so equal times count as in order and the stable sort keeps them as sent:
    // times 5, 3, 5 become 3, 5, 5 with the first 5 still ahead of the other.
    auto earlier = [](const DanmuMessage& a, const DanmuMessage& b) {
        return GetSendTime(a) < GetSendTime(b);
    };
    // Mostly sent in order already; the sort would allocate even then.
    if (!std::is_sorted(out.begin(), out.end(), earlier))
        std::stable_sort(out.begin(), out.end(), earlier);
    // An error also when the session has no queue at all, not only when the queue refuses the
    // messages.
    if (!s.q || !s.q->putAll(std::move(out))) return Error("弹幕队列已关闭");
    return std::nullopt;
}

}  // namespace zelvodanmu::detail
