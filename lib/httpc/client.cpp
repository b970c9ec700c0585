/*
 * Runs blocking HTTP exchanges on pooled libcurl handles. perform checks the request, builds the
 * header list, takes a handle, sets its options anew and starts the transfer. Meanwhile curl calls
 * onHeader, onBody and onProgress, which fill the Response and enforce the limits through one
 * Transfer on perform's stack. A callback that stops the transfer leaves its reason in fault,
 * which perform prefers to curl's own text. Concurrent calls share the handle pool, guarded by
 * poolMu, and curl's DNS and TLS session caches, guarded by shareLocks.
 */
#include "httpc/client.h"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace httpc {
namespace {

// Handles parked for reuse; each keeps its own live connections. More than this many idle
// at once are closed instead of parked.
constexpr size_t kMaxIdleHandles = 32;

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

// Also strips CR and LF from the end, since curl hands header lines over with their line ending.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// Accepts the characters HTTP allows in a method or header name. Spaces, control bytes, separators
// and non-ASCII are refused, so a name cannot break out of its place in the request.
bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7f) return false;
        switch (c) {
            case '(':
            case ')':
            case '<':
            case '>':
            case '@':
            case ',':
            case ';':
            case ':':
            case '\\':
            case '"':
            case '/':
            case '[':
            case ']':
            case '?':
            case '=':
            case '{':
            case '}':
                return false;
            default:
                break;
        }
    }
    return true;
}

// CR or LF would start a new header line, and a NUL would cut the value short, because the list is
// built from C strings.
bool isFieldValue(std::string_view s) {
    for (unsigned char c : s) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

// curl's global setup has to finish before other curl calls and is not thread-safe in every build,
// so clients constructed at the same time go through one call_once.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks of one transfer write into.
struct Transfer {
    Response* resp = nullptr;
    CURL* handle = nullptr;
    size_t maxBody = 0;
    size_t headerBytes = 0;
    std::chrono::steady_clock::duration stall{};
    // Inactivity is measured from the moment the request starts going out (connecting has
    // its own limit) or from the last byte that moved, whichever is later.
    bool sending = false;
    // Bytes received plus bytes sent at the last change, so traffic in either direction counts as
    // activity.
    curl_off_t moved = 0;
    std::chrono::steady_clock::time_point lastMove{};
    std::optional<std::string> fault;  // set when a callback aborts the transfer
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    // The body never grows past maxBody, so the subtraction cannot wrap: with a limit of 100 and
    // 90 bytes stored, a chunk of 11 fails and one of 10 fits. Returning 0 for a non-empty chunk
    // makes curl abort.
    if (len > t->maxBody - t->resp->body.size()) {
        t->fault = bodyTooLarge(t->maxBody);
        return 0;
    }
    t->resp->body.append(data, len);
    return len;
}

// curl calls this regularly even when no data moves, which is what lets a silent peer be noticed.
// Returning non-zero aborts the transfer.
int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    auto now = std::chrono::steady_clock::now();
    if (!t->sending) {
        curl_off_t pre = 0;
        // The pre-transfer time stays 0 until name lookup, connection and TLS setup are done, so
        // the stall clock does not run during them.
        if (curl_easy_getinfo(t->handle, CURLINFO_PRETRANSFER_TIME_T, &pre) != CURLE_OK || pre == 0)
            return 0;
        t->sending = true;
        t->moved = dlnow + ulnow;
        t->lastMove = now;
        return 0;
    }
    if (dlnow + ulnow != t->moved) {
        t->moved = dlnow + ulnow;
        t->lastMove = now;
        return 0;
    }
    if (now - t->lastMove >= t->stall) {
        t->fault =
            "Operation timed out: no data moved for " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t->stall).count()) +
            " seconds";
        return 1;
    }
    return 0;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    auto& hs = t->resp->headers;
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim (1xx) answer's headers are not the final ones.
        hs.clear();
        t->headerBytes = 0;
        return len;
    }
    t->headerBytes += len;
    // The byte count starts again at each status line, so an interim answer does not use up the
    // final answer's allowance.
    if (t->headerBytes > kMaxHeaderBytes || hs.size() >= kMaxHeaderCount) {
        t->fault = "response headers too large";
        return 0;
    }
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        // Obsolete line folding continues the previous value.
        auto more = trim(line);
        // "X: a" followed by "  b" becomes "a b". A folded line with no header before it is
        // dropped.
        if (!hs.empty() && !more.empty()) {
            hs.back().second.append(" ").append(more);
        }
        return len;
    }
    auto v = trim(line);
    if (v.empty()) return len;
    auto colon = v.find(':');
    if (colon == std::string_view::npos || colon == 0) return len;  // not a header line
    // Splits at the first colon, so a value such as "a:b" stays whole. Repeated names are kept as
    // separate entries.
    hs.emplace_back(std::string(trim(v.substr(0, colon))), std::string(trim(v.substr(colon + 1))));
    return len;
}

// Owns the header list until perform returns. curl keeps only the pointer, so the list must
// outlive the transfer.
struct SList {
    curl_slist* head = nullptr;
    ~SList() { curl_slist_free_all(head); }
    bool add(const std::string& s) {
        // A failed append returns null and leaves the old list intact; head is replaced only on
        // success so that the destructor can still free it.
        auto* next = curl_slist_append(head, s.c_str());
        if (!next) return false;
        head = next;
        return true;
    }
};

}  // namespace

std::string bodyTooLarge(size_t limit) {
    return "response body larger than " + std::to_string(limit) + " bytes";
}

std::string Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (equalFold(k, name)) return v;
    }
    return {};
}

// Works on each header by itself: sid="abc"; Path=/ gives ("sid", "abc"). Entries without '=' or
// without a name are skipped, and duplicates stay in the order received.
std::vector<std::pair<std::string, std::string>> Response::setCookies() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, v] : headers) {
        if (!equalFold(k, "Set-Cookie")) continue;
        std::string_view pair(v);
        pair = pair.substr(0, pair.find(';'));
        auto eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        auto name = trim(pair.substr(0, eq));
        auto value = trim(pair.substr(eq + 1));
        if (name.empty()) continue;
        // The size check keeps a lone quote, which is both first and last character, from being
        // taken for a pair.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        out.emplace_back(std::string(name), std::string(value));
    }
    return out;
}

struct Client::Impl {
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, so a DNS lookup does not wait for the TLS session
    // cache. Shared and exclusive requests from curl are both served as exclusive.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
    std::mutex poolMu;
    std::vector<CURL*> idle;  // guarded by poolMu
    std::string caFile;

    static void lock(CURL*, curl_lock_data d, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->shareLocks[size_t(d) % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlock(CURL*, curl_lock_data d, void* user) {
        static_cast<Impl*>(user)->shareLocks[size_t(d) % CURL_LOCK_DATA_LAST].unlock();
    }

    // Hands the handle to one caller alone, since a curl handle must not be used by two threads at
    // once. Null only when curl cannot create one.
    CURL* take() {
        {
            std::lock_guard g(poolMu);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }

    void give(CURL* h) {
        {
            std::lock_guard g(poolMu);
            if (idle.size() < kMaxIdleHandles) {
                idle.push_back(h);
                return;
            }
        }
        // Runs after the lock is released, because closing a handle may close its connections and
        // would hold up other threads.
        curl_easy_cleanup(h);
    }
};

Client::Client(Options o) : opts_(std::move(o)), impl_(std::make_unique<Impl>()) {
    globalInit();
    if (opts_.caFile.empty()) {
        if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env) impl_->caFile = env;
    } else {
        impl_->caFile = opts_.caFile;
    }
    // Without a share object the client still works; each handle then uses its own caches.
    impl_->share = curl_share_init();
    if (impl_->share) {
        curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
        curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
        // The callbacks get the address of Impl, which lives on the heap and stays put for the
        // client's lifetime.
        curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
        curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

// Handles go before the share object, because curl refuses to free a share still attached to one.
// No perform may be running, as its handle would not be in idle.
Client::~Client() {
    for (CURL* h : impl_->idle) curl_easy_cleanup(h);
    impl_->idle.clear();
    if (impl_->share) curl_share_cleanup(impl_->share);
}

std::optional<std::string> Client::perform(const Request& req, Response& resp) {
    // Clears leftovers from an earlier call, so a request refused by the checks below also leaves
    // an empty response.
    resp = Response{};
    if (req.url.empty()) return std::string("empty URL");
    const std::string method = req.method.empty() ? std::string("GET") : req.method;
    if (!isToken(method)) return std::string("invalid request method");

    SList list;
    bool hasAccept = false, hasExpect = false, hasType = false;
    for (const auto& [k, v] : req.headers) {
        if (!isToken(k) || !isFieldValue(v)) return std::string("invalid request header");
        hasAccept |= equalFold(k, "Accept");
        hasExpect |= equalFold(k, "Expect");
        hasType |= equalFold(k, "Content-Type");
        // "Name;" is curl's way of sending a header with an empty value.
        if (!list.add(v.empty() ? k + ";" : k + ": " + v)) return std::string("out of memory");
    }
    // Keep curl from adding headers of its own that the caller did not ask for.
    if (!hasAccept && !list.add("Accept:")) return std::string("out of memory");
    // "Name:" with nothing after it tells curl to leave that header out. Otherwise it may add
    // "Expect: 100-continue" to larger uploads and a form Content-Type to requests with a body.
    if (!hasExpect && !list.add("Expect:")) return std::string("out of memory");
    if (!hasType && !list.add("Content-Type:")) return std::string("out of memory");

    CURL* h = impl_->take();
    if (!h) return std::string("cannot create a transfer");

    Transfer t;
    t.resp = &resp;
    t.handle = h;
    t.maxBody = req.maxBody ? req.maxBody : opts_.maxBody;
    t.stall = opts_.stallTimeout;
    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = 0;

    // Drops the options of the previous request but keeps the handle's live connections, which is
    // the point of pooling.
    curl_easy_reset(h);
    if (impl_->share) curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for timeouts, which is not sound in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!impl_->caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, impl_->caFile.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, long(opts_.connectTimeout.count()));
    // Progress calls are off by default; without this line onProgress would not run and a stall
    // would go unnoticed.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (opts_.totalTimeout.count() > 0) {
        curl_easy_setopt(h, CURLOPT_TIMEOUT, long(opts_.totalTimeout.count()));
    }
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, long(opts_.idleKeep.count()));
    // Lets curl fail early when the announced length is over the limit. onBody still counts, since
    // an answer may announce no length.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(t.maxBody));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.head);

    if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (!req.body.empty() || method == "POST") {
        // The explicit size lets the body contain NUL bytes. curl does not copy the data, so
        // req.body must stay unchanged until the transfer ends.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The handle must not keep pointers into this call's stack or request.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
    impl_->give(h);

    if (rc != CURLE_OK) {
        std::string text;
        // Our own reason comes first, because curl only knows that a callback stopped the
        // transfer.
        if (t.fault) {
            text = *t.fault;
        } else if (rc == CURLE_FILESIZE_EXCEEDED) {
            text = bodyTooLarge(t.maxBody);
        } else if (errbuf[0]) {
            text = trim(errbuf);
        } else {
            text = curl_easy_strerror(rc);
        }
        // Headers or part of a body may already have arrived; a failed call does not hand them
        // out.
        resp = Response{};
        return text;
    }
    resp.status = status;
    return std::nullopt;
}

}  // namespace httpc
