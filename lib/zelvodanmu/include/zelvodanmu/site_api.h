#pragma once
// Requests to the site's web services and the readers of their answers.
//
// The readers are pure (no network): they take the answer text and give the
// library's records, so they can be tested and fuzzed alone. The request side
// goes through httpc; the shared default client is safe for concurrent use.
// Every failure comes back wrapped in "name() error: " of the failing operation.
#include <httpc/client.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelvodanmu/entropy.h"
#include "zelvodanmu/error.h"
#include "zelvodanmu/records.h"

namespace zelvodanmu {

inline constexpr char kUserAgent[] =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/127.0.0.0 Safari/537.36";

// One request, filled by the caller and not kept. Empty fields take the defaults.
struct httpClient {
    httpc::Client* client = nullptr;  // nullptr: the shared default client
    std::string url;
    std::string body;
    std::string method;  // empty: "GET"
    std::vector<Cookie> cookies;
    std::string contentType;
    std::string referer;    // empty: the live web host's root URL
    std::string userAgent;  // empty: kUserAgent
    std::string deviceID;   // non-empty: sent as the _did cookie
    bool noReqID = false;   // false: the cur_req_id and cur_group_id cookies are added
};

// One per process: 10 s read and write stall limits, the transport's whole-exchange deadline,
// idle connections kept 90 s.
httpc::Client& defaultClient();

Result<httpc::Response> doRequest(const httpClient& hc, const Entropy& entropy = systemEntropy());
Result<std::string> request(const httpClient& hc, const Entropy& entropy = systemEntropy());
// The body, gunzipped when the answer says "gzip" and it inflates cleanly; otherwise the raw
// body. More than `limit` bytes after unpacking is an error (request() passes the answer
// limit of the client it used, so one figure bounds both counts).
Result<std::string> getBody(httpc::Response resp, size_t limit = httpc::kDefaultMaxBody);

// A uniform number in [0, 999999999] in decimal, then 7 uppercase hex digits.
std::string genRandomNum(const Entropy& entropy = systemEntropy());

// The _did cookie the live web host sets on its root page.
Result<std::string> getDeviceID(httpc::Client* client = nullptr,
                                const Entropy& entropy = systemEntropy());
// Exactly getDeviceID, for the program.
Result<std::string> GetDeviceID();

// ---- forms ----

// Fields in the order they were added.
using Form = std::vector<std::pair<std::string, std::string>>;
// Replaces the value of an existing key, else appends.
void formSet(Form& form, std::string_view key, std::string_view value);
// application/x-www-form-urlencoded: [A-Za-z0-9-._~] kept, space as '+', the rest %XX.
std::string encodeForm(const Form& form);
// Percent-decoding of a query component ('+' is a space); bad escapes stay as they are.
std::string decodeQueryComponent(std::string_view s);
// Percent-decoding of a URL path ('+' stays); bad escapes stay as they are.
std::string decodePath(std::string_view s);

// ---- answer readers ----

// Answers quoted in error texts are cut to this many bytes.
inline constexpr size_t kMaxQuotedBody = 4096;
// An answer for an error text: at most kMaxQuotedBody bytes, cut on a character boundary and
// then marked with "...".
std::string quoteBody(std::string_view body);

// The text with every invalid UTF-8 sequence replaced by U+FFFD, as repairJSONStrings does
// inside strings.
std::string toValidUTF8(std::string_view text);

// The answer text with every string made acceptable to a strict JSON parser, its structure
// unchanged: invalid UTF-8 becomes U+FFFD, and so do \u escapes of unpaired surrogates and
// backslashes that start no escape (the byte after one is read as plain text); raw control
// bytes become \u00XX escapes of themselves. Empty when the text needs no change. One bad
// byte in a title must not cost the whole answer.
std::optional<std::string> repairJSONStrings(std::string_view text);

// Parses JSON (strings repaired as above) with a nesting limit, so hostile answers cannot
// exhaust the stack.
Result<nlohmann::ordered_json> parseJSON(std::string_view text);

struct ZelvoTokenAnswer {
    int64_t userID = 0;
    std::string securityKey;
    std::string serviceToken;
};
// Visitor answer ("zelvoSecurity", "zelvo.api.visitor_st") or, with login, the
// "ssecurity" and "zelvo.midground.api_st" keys. Needs "result" 0.
Result<ZelvoTokenAnswer> readZelvoToken(std::string_view body, bool login);

struct StartPlayAnswer {
    std::string liveID;
    std::string enterRoomAttach;
    std::vector<std::string> tickets;
    StreamInfo info;           // LiveID, Title, LiveStartTime, Panoramic
    std::string videoPlayRes;  // JSON inside a text; read by readVideoPlayRes
};
// Needs "result" 1.
Result<StartPlayAnswer> readStartPlay(std::string_view body);
// Fills StreamName and StreamList from the videoPlayRes text.
Status readVideoPlayRes(std::string_view text, StreamInfo& info);

using GiftMap = std::unordered_map<int64_t, GiftDetail>;
// Needs "result" 1, then updateGiftList.
Result<GiftMap> readGiftList(std::string_view body);
// "data"."giftList" into a map by gift id; unknown keys are logged.
GiftMap updateGiftList(const nlohmann::ordered_json& answer);

// ---- signature ----

// Natural order: digit runs compare by value (007 == 7, 9 < 10), other runs by bytes,
// and with all compared runs equal the text with fewer runs first.
bool naturalLess(std::string_view a, std::string_view b);

// The query of both live API calls, with printf verbs for the user id, device id, service-token
// key name and service token (inserted verbatim).
inline constexpr char kLiveAPIQueryTemplate[] =
    "subBiz=mainApp&kpn=ZELVO_APP&kpf=PC_WEB&userId=%d&did=%s&%s=%s";
// kLiveAPIQueryTemplate filled in.
std::string liveAPIQuery(int64_t userID, std::string_view deviceID, std::string_view keyName,
                         std::string_view serviceToken);

// The signature from its parts: path, the "key=value" texts (sorted here), the nonce
// and the raw key. URL-safe base64 without padding of nonce(8, big-endian) + MAC(32).
std::string signClientRequest(std::string_view path, std::vector<std::string> texts, uint64_t nonce,
                              std::string_view key);

}  // namespace zelvodanmu
