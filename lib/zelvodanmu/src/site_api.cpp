// The token's requests to the identity and live API hosts.
#include <fmt/printf.h>

#include "zelvodanmu/encoding.h"
#include "zelvodanmu/site_api.h"
#include "zelvodanmu/site_hosts.h"
#include "zelvodanmu/token.h"

namespace zelvodanmu {
namespace {

constexpr char kFormType[] = "application/x-www-form-urlencoded";

// Path and query of an absolute or relative URL (fragment dropped).
void splitURL(std::string_view url, std::string_view& path, std::string_view& query) {
    // The fragment goes first, so a '/' or '?' inside it can't be taken for the start of the path
    // or the query.
    if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
        auto end = url.find_first_of("/?");
        url.remove_prefix(end == std::string_view::npos ? url.size() : end);
    }
    auto q = url.find('?');
    // With no '?', q is npos and substr takes the whole rest as the path.
    path = url.substr(0, q);
    query = q == std::string_view::npos ? std::string_view() : url.substr(q + 1);
}

// "%d %s %s %s" template of a live API URL on the live API host.
std::string liveAPITemplate(std::string_view path) {
    // The host passed validation and holds no '%'.
    return "https://" + siteHost(SiteHost::api) + std::string(path) + "?" + kLiveAPIQueryTemplate;
}

}  // namespace

// Name of the query parameter that carries ServiceToken. It tests Cookies just as getZelvoToken
// does when it picks the endpoint, so Cookies must not switch between empty and filled after the
// token was fetched, or the token would go out under the other kind's name.
std::string token::serviceTokenKey() const {
    return Cookies.empty() ? "zelvo.api.visitor_st" : "zelvo.midground.api_st";
}

// Fetches the identity that the live API calls put in their URLs. DeviceID is stored before the
// request because the visitor login sends it as a cookie; UserID, SecurityKey and ServiceToken
// change only once the answer has been read. A failure can therefore leave a new DeviceID beside
// the older three values.
Status token::getZelvoToken() {
    auto fail = [](const Error& e) { return Error::wrap("getZelvoToken", e); };
    auto did = getDeviceID(http, entropy);
    if (!did) return fail(did.error());
    DeviceID = *did;

    // One flag picks the endpoint, the sid and the cookies, and also tells readZelvoToken which
    // kind of answer to expect.
    const bool login = !Cookies.empty();
    httpClient hc;
    hc.client = http;
    hc.method = "POST";
    hc.contentType = kFormType;
    hc.referer = livePage;
    if (login) {
        hc.url = "https://" + siteHost(SiteHost::id) + "/rest/web/token/get";
        hc.body = encodeForm({{"sid", "zelvo.midground.api"}});
        hc.cookies = Cookies;
    } else {
        hc.url = "https://" + siteHost(SiteHost::id) + "/rest/app/visitor/login";
        hc.body = encodeForm({{"sid", "zelvo.api.visitor"}});
        hc.cookies = {{"_did", DeviceID}};
    }
    auto body = request(hc, entropy);
    if (!body) return fail(body.error());
    auto answer = readZelvoToken(*body, login);
    if (!answer) return fail(answer.error());
    UserID = answer->userID;
    SecurityKey = answer->securityKey;
    ServiceToken = answer->serviceToken;
    return std::nullopt;
}

// Opens the live room of liverUID and loads what a session needs from it. UserID, DeviceID and
// ServiceToken must already be set, since they form the query. A liverUID of 0 means no room was
// chosen: the result is an empty StreamInfo, and no request is sent.
Result<StreamInfo> token::getLiveToken() {
    auto fail = [](const Error& e) { return Error::wrap("getLiveToken", e); };
    if (liverUID == 0) return StreamInfo{};

    httpClient hc;
    hc.client = http;
    hc.url = "https://" + siteHost(SiteHost::api) + "/rest/zt/live/web/startPlay?" +
             liveAPIQuery(UserID, DeviceID, serviceTokenKey(), ServiceToken);
    hc.method = "POST";
    hc.contentType = kFormType;
    hc.body = encodeForm({{"authorId", std::to_string(liverUID)}, {"pullStreamType", "FLV"}});
    hc.referer = livePage;
    hc.noReqID = true;
    auto body = request(hc, entropy);
    if (!body) return fail(body.error());
    auto answer = readStartPlay(*body);
    if (!answer) return fail(answer.error());

    // The room's values are stored before the later steps, so an error from the gift list or the
    // stream data returns with liveID and tickets already replaced and the session counters
    // already reset.
    liveID = answer->liveID;
    enterRoomAttach = answer->enterRoomAttach;
    tickets = answer->tickets;
    resetSession();

    auto list = getGiftList(liveID);
    if (!list) return fail(list.error());
    {
        // The list was downloaded before the lock is taken, so readers of gifts wait for a move
        // and not for the network.
        std::unique_lock lock(giftsMutex);
        gifts = std::move(*list);
    }

    StreamInfo info = answer->info;
    if (auto err = readVideoPlayRes(answer->videoPlayRes, info)) return fail(*err);
    return info;
}

// The order matters: getLiveToken builds its query from the user ID and service token that
// getZelvoToken stores.
Result<StreamInfo> token::getToken() {
    if (auto err = getZelvoToken()) return Error::wrap("getToken", *err);
    auto info = getLiveToken();
    if (!info) return Error::wrap("getToken", info.error());
    return info;
}

Form token::defaultForm(std::string_view live) const {
    return {{"visitorId", std::to_string(UserID)}, {"liveId", std::string(live)}};
}

// Posts a form to a live API URL. The template's conversions must take the user ID, device ID,
// token name and token value in that order, as in "%d %s %s %s". A null form stands for
// defaultForm(liveID), so liveID must be set by then.
Result<std::string> token::fetchMoravellAPI(std::string_view urlTemplate, const Form* form,
                                            bool sign) {
    auto fail = [](const Error& e) { return Error::wrap("fetchMoravellAPI", e); };
    std::string url;
    try {
        url = fmt::sprintf(urlTemplate, UserID, DeviceID, serviceTokenKey(), ServiceToken);
    } catch (const fmt::format_error& e) {
        // fmt reports a malformed template by throwing; it becomes an Error here like the other
        // failures.
        return fail(Error(e.what()));
    }
    Form f = form ? *form : defaultForm(liveID);
    if (sign) {
        // The signature covers the final URL and the form as it stands before __clientSign is
        // added, so a field added to f after this point would be sent unsigned.
        auto s = genClientSign(url, f);
        if (!s) return fail(s.error());
        formSet(f, "__clientSign", *s);
    }
    httpClient hc;
    hc.client = http;
    hc.url = url;
    hc.method = "POST";
    hc.contentType = kFormType;
    hc.body = encodeForm(f);
    hc.referer = livePage;
    hc.noReqID = true;
    auto body = request(hc, entropy);
    if (!body) return fail(body.error());
    return body;
}

// Takes the live ID as an argument and builds its own form from it, so it doesn't depend on the
// stored liveID. The request goes out without a signature.
Result<GiftMap> token::getGiftList(std::string_view live) {
    auto fail = [](const Error& e) { return Error::wrap("getGiftList", e); };
    const Form form = defaultForm(live);
    auto body = fetchMoravellAPI(liveAPITemplate("/rest/zt/live/web/gift/list"), &form, false);
    if (!body) return fail(body.error());
    auto gifts = readGiftList(*body);
    if (!gifts) return fail(gifts.error());
    return gifts;
}

// Collects the decoded query arguments and the form fields as "key=value" texts and signs them
// with the path, a nonce and the decoded SecurityKey. That key comes from getZelvoToken unless it
// was set beforehand; text that isn't valid base64 gives an error.
Result<std::string> token::genClientSign(std::string_view fullURL, const Form& form) {
    std::string_view path, query;
    splitURL(fullURL, path, query);
    std::vector<std::string> texts;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view arg = query.substr(0, amp);
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        // Skips the empty piece in a query such as "a=1&&b=2".
        if (arg.empty()) continue;
        auto eq = arg.find('=');
        std::string key = decodeQueryComponent(arg.substr(0, eq));
        // An argument without '=' counts as having an empty value, so "flag" is signed as "flag=".
        std::string value =
            eq == std::string_view::npos ? std::string() : decodeQueryComponent(arg.substr(eq + 1));
        texts.push_back(key + "=" + value);
    }
    for (const auto& [k, v] : form) texts.push_back(k + "=" + v);

    const uint64_t minutes = uint64_t(entropy.unixMillis() / 1000 / 60);
    // The high half holds 31 random bits and the low half the minutes since the Unix epoch. With a
    // random value of 1 and a clock of 120000 ms, minutes is 2 and the nonce is
    // 0x0000000100000002. The mask keeps the top bit clear, so the value also fits a signed 64-bit
    // integer.
    const uint64_t nonce =
        uint64_t(entropy.uniform32() & 0x7fffffff) << 32 | (minutes & 0xffffffff);
    auto key = decodeBase64Std(SecurityKey);
    if (!key) return Error::wrap("genClientSign", key.error());
    std::string p = decodePath(path);
    // A URL with no path is signed as "/".
    return signClientRequest(p.empty() ? "/" : p, std::move(texts), nonce, *key);
}

}  // namespace zelvodanmu
