/*
 * Keeps the table of running lives current and answers questions about single streamers from it or
 * from the site. A refresh downloads a channel list, parses it into staged_ under fetchMu_, and
 * swaps it with rooms_ under mu_, so readers wait only for the swap. Lookups try rooms_ first
 * where a cached answer will do, then fetch one streamer's JSON through a parser guarded by
 * infoMu_. The page check is separate: it scans the HTML for size and nesting, parses it within a
 * memory budget and reads the closing notice. No network request is made while one of the three
 * mutexes is held.
 */
#include "site/live_rooms.h"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "site/json_fields.h"

namespace zl {

namespace {

// Compares whole words of the class attribute, split at HTML whitespace: "tip closed-tip" matches
// "closed-tip", while "closed-tips" does not. An element without the attribute never matches.
bool hasClass(const GumboElement& el, std::string_view want) {
    const GumboAttribute* a = gumbo_get_attribute(&el.attributes, "class");
    if (!a) return false;
    std::string_view v = a->value;
    size_t i = 0;
    while (i < v.size()) {
        while (i < v.size() && std::strchr(" \t\n\f\r", v[i])) ++i;
        size_t j = i;
        while (j < v.size() && !std::strchr(" \t\n\f\r", v[j])) ++j;
        if (j > i && v.substr(i, j - i) == want) return true;
        i = j;
    }
    return false;
}

// Text of every text node under n, in document order; iterative so page depth cannot
// exhaust the stack.
void appendText(const GumboNode* n, std::string& out) {
    std::vector<const GumboNode*> stack{n};
    while (!stack.empty()) {
        const GumboNode* c = stack.back();
        stack.pop_back();
        switch (c->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA:
                out += c->v.text.text;
                break;
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE:
            case GUMBO_NODE_DOCUMENT: {
                const GumboVector& kids =
                    c->type == GUMBO_NODE_DOCUMENT ? c->v.document.children : c->v.element.children;
                // Children go on the stack last to first, because the stack pops from the end: A,
                // B, C are pushed as C, B, A and visited as A, B, C. Pushing them forwards would
                // reverse the text.
                for (unsigned i = kids.length; i > 0; --i)
                    stack.push_back(static_cast<const GumboNode*>(kids.data[i - 1]));
                break;
            }
            default:
                break;
        }
    }
}

// v keeps -1 unless the field holds an integer, so a missing result, a text "0" or a fraction all
// count as a refusal.
bool resultIsZero(simdjson::dom::object obj) {
    int64_t v = -1;
    return field(obj, "result").get_int64().get(v) == simdjson::SUCCESS && v == 0;
}

}  // namespace

namespace {

// Gumbo's time and memory grow with the square of nesting depth, so a small hostile page can
// take gigabytes. Every block it takes is counted against a budget; past it the parse is
// abandoned (longjmp out of the C parser) and every block freed.
struct ParseBudget {
    // Header in front of each block, linking it into a ring that starts and ends at head. The ring
    // is what lets freeAll find blocks the parser was still holding when it was abandoned.
    struct Block {
        Block* prev;
        Block* next;
        size_t size;
    };
    // Header size rounded up to the strictest alignment, so the bytes after it suit any type, as
    // malloc's own result would. With a 24-byte Block and 16-byte alignment this gives (24 + 15) /
    // 16 * 16 = 32.
    static constexpr size_t kHdr = (sizeof(Block) + alignof(std::max_align_t) - 1) /
                                   alignof(std::max_align_t) * alignof(std::max_align_t);
    static unsigned char* dataOf(Block* b) { return reinterpret_cast<unsigned char*>(b) + kHdr; }
    // An empty ring is head pointing at itself, so linking and unlinking need no null checks. It
    // also means a ParseBudget must not be copied or moved: the copy's links would still point at
    // the old head.
    Block head{&head, &head, 0};
    size_t used = 0, limit = 0;
    std::jmp_buf out;

    // Never returns null to the parser: running over the budget and a failed malloc both jump to
    // parseWithin. That is valid only while parseWithin is still on the call stack. used counts
    // the requested bytes without the headers.
    static void* alloc(void* ud, size_t n) {
        auto* b = static_cast<ParseBudget*>(ud);
        // n is compared alone first, so that a huge n cannot wrap the sum and slip under the
        // limit.
        if (n > b->limit || b->used + n > b->limit) std::longjmp(b->out, 1);
        auto* blk = static_cast<Block*>(std::malloc(kHdr + n));
        if (!blk) std::longjmp(b->out, 1);
        blk->size = n;
        blk->next = b->head.next;
        blk->prev = &b->head;
        b->head.next->prev = blk;
        b->head.next = blk;
        b->used += n;
        return dataOf(blk);
    }
    // Steps back kHdr bytes from the data pointer to reach the header, so it may only be given
    // pointers that alloc returned. The size stored there gives the budget back exactly what was
    // taken.
    static void release(void* ud, void* p) {
        if (!p) return;
        auto* b = static_cast<ParseBudget*>(ud);
        auto* blk = reinterpret_cast<Block*>(static_cast<unsigned char*>(p) - kHdr);
        blk->prev->next = blk->next;
        blk->next->prev = blk->prev;
        b->used -= blk->size;
        std::free(blk);
    }
    void freeAll() {
        while (head.next != &head) release(this, dataOf(head.next));
    }
};

// Kept free of C++ objects with destructors: a longjmp lands here.
GumboOutput* parseWithin(ParseBudget& budget, GumboOptions& opts, const char* data, size_t n) {
    // setjmp returns 0 on the direct call and 1 when alloc jumps back. In the second case the
    // output is half built, so the blocks are freed through the ring and not by walking the tree.
    if (setjmp(budget.out)) {
        budget.freeAll();
        return nullptr;
    }
    return gumbo_parse_with_options(&opts, data, n);
}

}  // namespace

// Walks the tags once with a stack of open element names, without building a tree. Running out of
// input inside a comment, a tag or a raw-text element returns true, because no further element can
// follow there.
bool htmlWithinLimits(std::string_view h, size_t maxDepth, size_t maxTags) {
    static constexpr std::string_view kVoid[] = {"area",  "base",   "br",    "col",  "embed",
                                                 "hr",    "img",    "input", "link", "meta",
                                                 "param", "source", "track", "wbr"};
    static constexpr std::string_view kRaw[] = {"script", "style",  "textarea", "title",
                                                "xmp",    "iframe", "noembed",  "noframes"};
    auto lower = [](std::string_view s) {
        std::string o(s);
        for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return o;
    };
    std::vector<std::string> open;
    size_t tags = 0, i = 0;
    // The needle must already be lower case, since only the page's side is folded.
    auto findCI = [&](std::string_view needle, size_t from) {
        for (size_t p = from; p + needle.size() <= h.size(); ++p) {
            size_t k = 0;
            while (k < needle.size() &&
                   std::tolower(static_cast<unsigned char>(h[p + k])) == needle[k])
                ++k;
            if (k == needle.size()) return p;
        }
        return std::string_view::npos;
    };
    while ((i = h.find('<', i)) != std::string_view::npos) {
        if (h.compare(i, 4, "<!--") == 0) {
            size_t e = h.find("-->", i + 4);
            if (e == std::string_view::npos) return true;
            i = e + 3;
            continue;
        }
        bool end = i + 1 < h.size() && h[i + 1] == '/';
        size_t n = i + 1 + (end ? 1 : 0), ne = n;
        while (ne < h.size() && std::isalnum(static_cast<unsigned char>(h[ne]))) ++ne;
        // Text such as "<3" or "<!DOCTYPE" is not a tag name, so the scan moves on by one
        // character. The ne == n test comes first because h[n] may lie past the end when no name
        // follows.
        if (ne == n || !std::isalpha(static_cast<unsigned char>(h[n]))) {
            ++i;
            continue;
        }
        std::string name = lower(h.substr(n, ne - n));
        size_t gt = h.find('>', ne);
        if (gt == std::string_view::npos) return true;
        i = gt + 1;
        if (end) {
            // Pop to the nearest matching open element; a stray end tag closes nothing.
            for (size_t k = open.size(); k > 0 && open.size() - k < 64; --k)
                if (open[k - 1] == name) {
                    // Drops the match and everything opened inside it: with div, p, span open,
                    // "</div>" leaves nothing open. Only the 64 innermost elements are searched,
                    // which bounds the work per end tag; a match further out stays open and keeps
                    // the estimate high.
                    open.resize(k - 1);
                    break;
                }
            continue;
        }
        // Void and raw-text elements count here too, although they never add to the depth.
        if (++tags > maxTags) return false;
        if (std::find(std::begin(kVoid), std::end(kVoid), name) != std::end(kVoid) ||
            h[gt - 1] == '/')
            continue;
        if (std::find(std::begin(kRaw), std::end(kRaw), name) != std::end(kRaw)) {
            // Markup inside script, style and the like is plain text, so the scan jumps to the
            // matching end tag. That tag is then read by the main loop and closes nothing, as raw
            // elements are never pushed.
            size_t e = findCI("</" + name, i);
            if (e == std::string_view::npos) return true;
            i = e;
            continue;
        }
        open.push_back(std::move(name));
        if (open.size() > maxDepth) return false;
    }
    return true;
}

// An empty string means the page was parsed and has no such text; nullopt means it could not be
// examined. Callers must keep the two apart, because isLiveOnByPage takes the first as live and
// the second as a failure.
std::optional<std::string> closedTipText(std::string_view html, size_t memLimit) {
    // The parser's time grows with tags times nesting depth: refuse pages far beyond any real
    // live page before it starts.
    if (!htmlWithinLimits(html, kMaxPageDepth, kMaxPageTags)) return std::nullopt;
    ParseBudget budget;
    budget.limit = memLimit;
    GumboOptions opts = kGumboDefaultOptions;
    opts.max_errors = 0;
    // The same allocator pair and userdata must serve both the parse and gumbo_destroy_output,
    // since release expects the header that alloc wrote.
    opts.allocator = &ParseBudget::alloc;
    opts.deallocator = &ParseBudget::release;
    opts.userdata = &budget;
    GumboOutput* out = parseWithin(budget, opts, html.data(), html.size());
    if (!out) return std::nullopt;
    std::string text;
    std::vector<const GumboNode*> stack{out->document};
    while (!stack.empty()) {
        const GumboNode* c = stack.back();
        stack.pop_back();
        if (c->type != GUMBO_NODE_ELEMENT && c->type != GUMBO_NODE_TEMPLATE &&
            c->type != GUMBO_NODE_DOCUMENT)
            continue;
        if (c->type != GUMBO_NODE_DOCUMENT && c->v.element.tag == GUMBO_TAG_P &&
            hasClass(c->v.element, "closed-tip"))
            appendText(c, text);
        const GumboVector& kids =
            c->type == GUMBO_NODE_DOCUMENT ? c->v.document.children : c->v.element.children;
        for (unsigned i = kids.length; i > 0; --i)
            stack.push_back(static_cast<const GumboNode*>(kids.data[i - 1]));
    }
    // text already holds copies of what was wanted, so the tree can go. freeAll then finds an
    // empty ring unless the library left blocks behind.
    gumbo_destroy_output(&opts, out);
    budget.freeAll();
    return text;
}

// req is kept as a reference and client as a bare pointer, so both must outlive this object.
LiveRooms::LiveRooms(const Requester& req, SiteHosts hosts, httpc::Client* client)
    : req_(req), hosts_(std::move(hosts)), client_(client) {}

// limit is applied twice, to the bytes received and to the unpacked body. A transport error is
// passed on unchanged because doRequest already put the URL in its text; an unpacking error gets
// the same wording here.
Result<std::string> LiveRooms::get(const std::string& url, const char* ua, size_t limit,
                                   size_t pad) const {
    httpClient c;
    c.client = client_;
    c.url = url;
    c.maxBody = limit;
    if (ua) c.userAgent = ua;
    auto r = req_.doRequest(c);
    if (!r) return r.error();
    auto body = getBody(std::move(r.value()), limit, pad);
    if (!body) return Error(goSprintf("请求 %s 时出错，错误为 %v", url, body.error().message()));
    return body;
}

// The lock covers the reading of reason() as well, so the text belongs to this answer and not to
// one parsed by another thread.
Result<bool> LiveRooms::stageListBody(std::string_view body) {
    std::lock_guard lk(fetchMu_);
    switch (listReader_.read(body, staged_)) {
        case ChannelListOutcome::malformed:
            return Error(goSprintf("fetchLiveRoom() error: %v", listReader_.reason()));
        case ChannelListOutcome::refused:
            return Error(
                goSprintf("fetchLiveRoom() error: %v",
                          goSprintf("无法获取Zelvo直播间列表，响应为：%s", quoteBody(body))));
        case ChannelListOutcome::incomplete:
            return false;
        case ChannelListOutcome::complete:
            break;
    }
    return true;
}

// The download happens before stageListBody takes fetchMu_, so a slow site does not hold the
// staging table.
Result<bool> LiveRooms::fetchLiveRoom(int64_t count) {
    std::string url =
        goSprintf("https://%s/api/channel/list?count=%d&pcursor=0", hosts_.live, count);
    auto body = get(url, nullptr, kMaxAnswerBody, 0);
    if (!body) return Error(goSprintf("fetchLiveRoom() error: %v", body.error()));
    return stageListBody(*body);
}

// Only an incomplete list leads to a larger count; an error ends the pass at once. With 25,000
// lives, the request for 10,000 is incomplete and the one for 100,000 completes. The last count
// tried is 100,000,000, as ten times that exceeds the bound.
bool LiveRooms::fetchAllRooms() {
    for (int64_t count = 10000; count <= 999999999; count *= 10) {
        auto r = fetchLiveRoom(count);
        if (!r) {
            lPrintErr(r.error());
            return false;
        }
        if (*r) return true;
        if (count == 100000000) lPrintErr("获取正在直播的直播间列表失败");
    }
    return false;
}

// Locks fetchMu_ before mu_; code that needs both must keep this order. Call it once per complete
// fetch: a second call would swap in the table just cleared and leave the cache empty. Clearing
// comes after mu_ is released, so readers do not wait for it.
void LiveRooms::makeCurrent() {
    std::lock_guard flk(fetchMu_);
    {
        std::unique_lock lk(mu_);
        std::swap(rooms_, staged_);
    }
    // The old records stay with the staging table for the next pass to reuse.
    staged_.clear();
}

// fetchMu_ is released before makeCurrent locks it again, since a std::mutex must not be locked
// twice by one thread. A complete list with no rooms still replaces the cache.
bool LiveRooms::refresh() {
    if (!fetchAllRooms()) return false;
    bool empty;
    {
        std::lock_guard lk(fetchMu_);
        empty = staged_.empty();
    }
    if (empty) lPrintWarn("没有人在直播");
    makeCurrent();
    return true;
}

// The ten seconds start after a pass ends, so a slow fetch lengthens the cycle. A failed pass gets
// no extra retry; the next one comes after the usual pause.
void LiveRooms::cycleFetch(const Context& ctx) {
    while (!ctx.cancelled()) {
        refresh();
        if (!ctx.sleepFor(std::chrono::seconds(10))) break;
    }
}

Result<std::pair<bool, liveRoom>> LiveRooms::fetchLiveInfo(int64_t uid) {
    std::string url = goSprintf("https://%s/api/live/info?authorId=%d", hosts_.live, uid);
    // The padding is spare capacity behind the body: the parse below is told not to copy its
    // input, and simdjson may read that far past the end.
    auto got = get(url, nullptr, kMaxAnswerBody, simdjson::SIMDJSON_PADDING);
    if (!got) return Error(goSprintf("fetchLiveInfo() error: %v", got.error()));
    std::string& body = *got;

    // One bad byte in a title must not hide the streamer: strings are repaired, not refused.
    if (auto repaired = zelvodanmu::repairJSONStrings(body)) {
        // The repaired text is a new string without the spare capacity, so it is reserved again
        // before parsing.
        body = std::move(*repaired);
        body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
    }
    bool live = false;
    liveRoom room;
    {
        // Held until the texts are copied into room, because the parsed values point into the
        // shared parser and the next parse overwrites them. done is declared after lk, so the
        // parser is trimmed before the mutex is released.
        std::lock_guard lk(infoMu_);
        // Every way out of this block leaves the parser as small as a normal answer needs.
        struct Done {
            ReusedParser& p;
            ~Done() { p.done(); }
        } done{infoParser_};
        simdjson::dom::element doc;
        simdjson::dom::object top;
        auto e = infoParser_.get().parse(body.data(), body.size(), false).get(doc);
        if (!e) e = doc.get_object().get(top);
        if (e) return Error(goSprintf("fetchLiveInfo() error: %v", simdjson::error_message(e)));
        if (!resultIsZero(top))
            return Error(
                goSprintf("无法获取uid为%d的主播的直播信息，响应为：%s", uid, quoteBody(body)));
        JsonValue id = field(top, "liveId");
        // The presence of liveId alone decides whether the streamer is live; a value that is not
        // text still counts, with an empty ID.
        live = id.error() == simdjson::SUCCESS;
        if (live) {
            room.liveID = stringOf(id);
            room.title = stringOf(field(top, "title"));
        }
        simdjson::dom::object user;
        if (field(top, "user").get_object().get(user) == simdjson::SUCCESS)
            room.name = stringOf(field(user, "name"));
    }
    if (!live) room.title.clear();
    return std::make_pair(live, std::move(room));
}

// The lambda stores a good result in out and reports success with nullopt; the initial Error("")
// is only a placeholder. Pauses between attempts use retrySleep_, so the calling thread can be
// blocked for some time.
Result<std::pair<bool, liveRoom>> LiveRooms::tryFetchLiveInfo(int64_t uid) {
    Result<std::pair<bool, liveRoom>> out = Error("");
    Status st = runThrice(
        [&]() -> Status {
            auto r = fetchLiveInfo(uid);
            if (!r) return r.error();
            out = std::move(r);
            return std::nullopt;
        },
        retrySleep_);
    if (st) return *st;
    return out;
}

std::string LiveRooms::cachedName(int64_t uid) const {
    std::shared_lock lk(mu_);
    const liveRoom* r = rooms_.find(uid);
    return r ? r->name : std::string();
}

// The shared lock ends before the site is asked, or a slow request would hold up the swap. The
// site's answer is not stored in the cache, so each miss costs a new request.
std::string LiveRooms::getName(int64_t uid) {
    {
        std::shared_lock lk(mu_);
        if (const liveRoom* r = rooms_.find(uid)) return r->name;
    }
    auto r = tryFetchLiveInfo(uid);
    return r ? r->second.name : std::string();
}

std::string LiveRooms::getTitle(int64_t uid) {
    {
        std::shared_lock lk(mu_);
        if (const liveRoom* r = rooms_.find(uid)) return r->title;
    }
    auto r = tryFetchLiveInfo(uid);
    return r && r->first ? r->second.title : std::string();
}

std::string LiveRooms::getLiveID(int64_t uid) {
    auto r = tryFetchLiveInfo(uid);
    return r && r->first ? r->second.liveID : std::string();
}

bool LiveRooms::isLiveOn(int64_t uid) const {
    std::shared_lock lk(mu_);
    return rooms_.find(uid) != nullptr;
}

std::string LiveRooms::cachedLiveID(int64_t uid) const {
    std::shared_lock lk(mu_);
    const liveRoom* r = rooms_.find(uid);
    return r ? r->liveID : std::string();
}

std::string LiveRooms::getURL(int64_t uid) const {
    // asked for every streamer of each status: no format parsing
    return "https://" + hosts_.live + "/live/" + std::to_string(uid);
}

// out[i] belongs to uids[i]. A listed live with an empty title gives an empty string, while an
// unlisted uid gives nullopt.
std::vector<std::optional<std::string>> LiveRooms::cachedTitles(const std::vector<int64_t>& uids) {
    std::vector<std::optional<std::string>> out(uids.size());
    std::shared_lock lk(mu_);
    for (size_t i = 0; i < uids.size(); ++i)
        if (const liveRoom* r = rooms_.find(uids[i])) out[i] = r->title;
    return out;
}

bool LiveRooms::isLiveOnByPage(const streamer& s) {
    std::string url = goSprintf("https://%s/live/detail/%d", hosts_.mobile, s.UID);
    auto body = get(url, kMobileUA, kMaxLivePage, 0);
    Status err;
    std::optional<std::string> tip;
    if (!body) {
        err = body.error();
    } else {
        tip = closedTipText(*body);
        if (!tip) err = Error("直播页面结构过于复杂，无法解析");
    }
    if (err) {
        lPrintErr("Recovering from panic in isLiveOnByPage(), the error is:", *err);
        lPrintErr("获取" + s.longID() + "的直播页面时出错");
        return false;
    }
    // Only this exact text means the live has ended. An empty tip, from a page without the
    // element, counts as live.
    return *tip != "直播已结束";
}

size_t LiveRooms::size() const {
    std::shared_lock lk(mu_);
    return rooms_.size();
}

// A slow f delays the next swap, and the references it receives are valid only during the call.
void LiveRooms::forEachRoom(const std::function<void(int64_t, const liveRoom&)>& f) const {
    std::shared_lock lk(mu_);
    rooms_.forEach(f);
}

}  // namespace zl
