/*
 * Encodes a notification as JSON, POSTs it with libcurl and turns the outcome into a Status. post
 * borrows an idle handle or makes one, sets its options afresh, and returns it to idle_ only after
 * a transfer without a curl error, so an open connection can serve the next post. A handle is out
 * of idle_ while in use, so concurrent posts never share one and mu_ is not held during the
 * exchange. An HTTP error such as 500 is judged by status code, apart from curl's own result.
 */
#include "notify/post.h"

#include <curl/curl.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/gotext.h"
#include "core/json_text.h"

namespace zl::notify {

namespace {

struct Reply {
    std::string body;
    bool capped = false;  // the body went on past kReplyBytes
};

// curl may call this many times for one answer. With 1000 bytes kept and 100 arriving, 24 are
// added and capped is set; an answer of exactly 1024 bytes is not capped. Returning less than len
// makes curl fail with CURLE_WRITE_ERROR, which post tells from a real failure by capped.
size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* r = static_cast<Reply*>(user);
    size_t len = size * n;
    size_t room = kReplyBytes - r->body.size();
    if (len > room) {
        r->body.append(data, room);
        r->capped = true;
        return 0;  // ends the transfer: the rest is not needed
    }
    r->body.append(data, len);
    return len;
}

// No control character may reach a request header: a line break would split it and the
// others are refused by receivers or cut by proxies.
bool headerSafe(const std::string& v) {
    // Unsigned, so UTF-8 bytes from 0x80 up pass instead of counting as negative.
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

std::string encodePayload(const notifyPayload& p) {
    // ordered_json keeps the order of insertion; plain json would sort the keys.
    nlohmann::ordered_json j;
    j["event"] = p.event;
    j["uid"] = p.uid;
    j["name"] = p.name;
    j["title"] = p.title;
    j["url"] = p.url;
    j["file"] = p.file;
    j["group"] = p.group;
    j["text"] = p.text;
    j["time"] = p.time;
    return goJSON(j);
}

NotifyClient::NotifyClient(long timeoutMs, std::string caFile)
    : timeoutMs_(timeoutMs), caFile_(std::move(caFile)) {
    if (caFile_.empty())
        if (const char* env = std::getenv("SSL_CERT_FILE")) caFile_ = env;
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

NotifyClient::~NotifyClient() {
    for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

Status NotifyClient::post(const std::string& addr, const std::string& token,
                          const std::string& body) {
    if (!headerSafe(token)) return Error("推送口令里有不能放进请求头的字符");
    CURL* h = nullptr;
    {
        std::lock_guard lk(mu_);
        if (!idle_.empty()) {
            h = static_cast<CURL*>(idle_.back());
            idle_.pop_back();
        }
    }
    if (!h) h = curl_easy_init();
    if (!h) return Error("curl_easy_init failed");
    // Drops the options of the last post but keeps its open connections.
    curl_easy_reset(h);

    curl_slist* headers =
        curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
    if (!token.empty()) {
        headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
        headers = curl_slist_append(headers, ("X-Auth-Token: " + token).c_str());
    }
    // The whole body goes at once; waiting for a 100 answer only costs time.
    headers = curl_slist_append(headers, "Expect:");

    Reply reply;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, addr.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A 3xx answer thus ends as an error below, and the token goes to no other address.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs_);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs_);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying, so body must stay alive until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The list and errbuf end with this call, so the handle must forget both before it is kept or
    // cleaned up.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);
    // A transfer cut by our own cap leaves the connection unusable; drop its handle.
    if (rc == CURLE_OK) {
        std::lock_guard lk(mu_);
        idle_.push_back(h);
    } else {
        curl_easy_cleanup(h);
    }

    // A capped answer is no failure by itself: a 200 with a 5000-byte page succeeds, a 500 reports
    // its first 1024 bytes.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && reply.capped)) {
        std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        return Error(goSprintf("Post %q: %s", addr, why));
    }
    if (status >= 200 && status <= 299) return std::nullopt;
    return Error(goSprintf("HTTP %d %s", status, trimSpace(reply.body)));
}

Status postNotify(NotifyClient& client, const std::string& addr, const std::string& token,
                  const notifyPayload& payload) {
    return client.post(addr, token, encodePayload(payload));
}

std::string checkNotifyURL(const std::string& addr) {
    std::string a = trimSpace(addr);
    if (a.empty()) return {};
    if (a.rfind("http://", 0) == 0 || a.rfind("https://", 0) == 0) return {};
    return "推送地址必须以 http:// 或 https:// 开头：" + a;
}

}  // namespace zl::notify
