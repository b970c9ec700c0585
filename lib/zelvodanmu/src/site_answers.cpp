#include <openssl/hmac.h>

#include <fmt/printf.h>
#include <algorithm>

#include "zelvodanmu/encoding.h"
#include "zelvodanmu/log.h"
#include "zelvodanmu/site_api.h"

namespace zelvodanmu {
namespace {

using json = nlohmann::ordered_json;

// Real answers nest a handful of levels; anything deeper is refused before the
// recursive parts of the JSON library (copy, dump) could run out of stack.
constexpr int kMaxJSONDepth = 64;

struct TooDeep {};

const json* member(const json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

// Integer value of a JSON number without fraction that fits int64; else nullopt.
std::optional<int64_t> intOf(const json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        uint64_t u = v->get<uint64_t>();
        if (u > uint64_t(INT64_MAX)) return std::nullopt;
        return int64_t(u);
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    return std::nullopt;
}

std::string stringOf(const json* v) {
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool isTrue(const json* v) {
    return v && v->is_boolean() && v->get<bool>();
}

// Missing keys and other types read as 0, "" and false.
int64_t getInt(const json& j, const char* key) {
    return intOf(member(j, key)).value_or(0);
}
std::string getString(const json& j, const char* key) {
    return stringOf(member(j, key));
}
bool getTrue(const json& j, const char* key) {
    return isTrue(member(j, key));
}

bool resultIs(const json& j, int64_t want) {
    auto r = intOf(member(j, "result"));
    return r && *r == want;
}

// The "url" of element 0 of an array of pictures.
std::string firstURLOf(const json* list) {
    if (!list || !list->is_array() || list->empty()) return {};
    return getString((*list)[0], "url");
}

std::string dumpJSON(const json& v) {
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Next maximal run of digits or of non-digits.
std::string_view nextRun(std::string_view& s) {
    size_t n = 1;
    const bool digits = isDigit(s[0]);
    while (n < s.size() && isDigit(s[n]) == digits) ++n;
    std::string_view run = s.substr(0, n);
    s.remove_prefix(n);
    return run;
}

// Compares two digit runs by value, whatever their length: -1, 0 or 1.
int compareDigits(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
    while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Result<nlohmann::ordered_json> parseJSON(std::string_view text) {
    try {
        json::parser_callback_t guard = [](int depth, json::parse_event_t, json&) {
            if (depth > kMaxJSONDepth) throw TooDeep{};
            return true;
        };
        return json::parse(text.begin(), text.end(), guard);
    } catch (const TooDeep&) {
        return Error(fmt::format("JSON nested deeper than {} levels", kMaxJSONDepth));
    } catch (const json::exception& e) {
        return Error(e.what());
    }
}

Result<ZelvoTokenAnswer> readZelvoToken(std::string_view body, bool login) {
    auto j = parseJSON(body);
    if (!j) return j.error();
    if (!resultIs(*j, 0))
        return Error(fmt::sprintf("获取Zelvo token失败，响应为 %s", std::string(body)));
    ZelvoTokenAnswer a;
    a.userID = getInt(*j, "userId");
    a.securityKey = getString(*j, login ? "ssecurity" : "zelvoSecurity");
    a.serviceToken = getString(*j, login ? "zelvo.midground.api_st" : "zelvo.api.visitor_st");
    return a;
}

Result<StartPlayAnswer> readStartPlay(std::string_view body) {
    auto j = parseJSON(body);
    if (!j) return j.error();
    if (!resultIs(*j, 1))
        return Error(fmt::sprintf("获取直播详细信息失败，响应为 %s", std::string(body)));
    static const json none = json::object();
    const json* d = member(*j, "data");
    const json& data = d ? *d : none;
    StartPlayAnswer a;
    a.liveID = getString(data, "liveId");
    a.enterRoomAttach = getString(data, "enterRoomAttach");
    if (const json* t = member(data, "availableTickets"); t && t->is_array())
        for (const auto& e : *t) a.tickets.push_back(e.is_string() ? e.get<std::string>() : "");
    a.info.LiveID = a.liveID;
    a.info.Title = getString(data, "caption");
    a.info.LiveStartTime = getInt(data, "liveStartTime");
    a.info.Panoramic = getTrue(data, "panoramic");
    a.videoPlayRes = getString(data, "videoPlayRes");
    return a;
}

Status readVideoPlayRes(std::string_view text, StreamInfo& info) {
    auto j = parseJSON(text);
    if (!j) return j.error();
    info.StreamName = getString(*j, "streamName");
    info.StreamList.clear();
    const json* manifest = member(*j, "liveAdaptiveManifest");
    if (!manifest || !manifest->is_array() || manifest->empty()) return std::nullopt;
    const json* set = member((*manifest)[0], "adaptationSet");
    const json* reps = set ? member(*set, "representation") : nullptr;
    if (!reps || !reps->is_array()) return std::nullopt;
    for (const auto& r : *reps)
        info.StreamList.push_back(StreamURL{getString(r, "url"), getInt(r, "bitrate"),
                                            getString(r, "qualityType"), getString(r, "name")});
    return std::nullopt;
}

Result<GiftMap> readGiftList(std::string_view body) {
    auto j = parseJSON(body);
    if (!j) return j.error();
    if (!resultIs(*j, 1))
        return Error(fmt::sprintf("获取直播间的礼物列表失败，响应为 %s", std::string(body)));
    return updateGiftList(*j);
}

GiftMap updateGiftList(const nlohmann::ordered_json& answer) {
    GiftMap gifts;
    const json* data = member(answer, "data");
    const json* list = data ? member(*data, "giftList") : nullptr;
    if (!list || !list->is_array()) return gifts;
    for (const auto& g : *list) {
        GiftDetail d;
        if (g.is_object()) {
            for (const auto& [key, value] : g.items()) {
                const json* v = &value;
                if (key == "giftId")
                    d.GiftID = intOf(v).value_or(0);
                else if (key == "giftName")
                    d.GiftName = stringOf(v);
                else if (key == "arLiveName")
                    d.ARLiveName = stringOf(v);
                else if (key == "payWalletType")
                    d.PayWalletType = intOf(v).value_or(0);
                else if (key == "giftPrice")
                    d.Price = intOf(v).value_or(0);
                else if (key == "webpPicList")
                    d.WebpPic = firstURLOf(v);
                else if (key == "pngPicList")
                    d.PngPic = firstURLOf(v);
                else if (key == "smallPngPicList")
                    d.SmallPngPic = firstURLOf(v);
                else if (key == "allowBatchSendSizeList") {
                    if (v->is_array())
                        for (const auto& n : *v)
                            d.AllowBatchSendSizeList.push_back(intOf(&n).value_or(0));
                } else if (key == "canCombo")
                    d.CanCombo = isTrue(v);
                else if (key == "canDraw")
                    d.CanDraw = isTrue(v);
                else if (key == "magicFaceId")
                    d.MagicFaceID = intOf(v).value_or(0);
                else if (key == "vupArId")
                    d.VupArID = intOf(v).value_or(0);
                else if (key == "description")
                    d.Description = stringOf(v);
                else if (key == "redpackPrice")
                    d.RedpackPrice = intOf(v).value_or(0);
                else if (key == "cornerMarkerText")
                    d.CornerMarkerText = stringOf(v);
                else
                    logPrintf("礼物列表里出现未处理的key和value：%s %s", key, dumpJSON(value));
            }
        }
        gifts.insert_or_assign(d.GiftID, std::move(d));
    }
    return gifts;
}

// ---- forms ----

void formSet(Form& form, std::string_view key, std::string_view value) {
    for (auto& [k, v] : form)
        if (k == key) {
            v = value;
            return;
        }
    form.emplace_back(key, value);
}

std::string encodeForm(const Form& form) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    auto put = [&](std::string_view s) {
        for (unsigned char c : s) {
            if (unreserved(c))
                out += char(c);
            else if (c == ' ')
                out += '+';
            else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
    };
    for (const auto& [k, v] : form) {
        if (!out.empty()) out += '&';
        put(k);
        out += '=';
        put(v);
    }
    return out;
}

std::string decodeQueryComponent(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+')
            out += ' ';
        else if (c == '%' && i + 2 < s.size() && hexVal(s[i + 1]) >= 0 && hexVal(s[i + 2]) >= 0) {
            out += char(hexVal(s[i + 1]) << 4 | hexVal(s[i + 2]));
            i += 2;
        } else
            out += c;
    }
    return out;
}

// ---- signature ----

bool naturalLess(std::string_view a, std::string_view b) {
    while (!a.empty() && !b.empty()) {
        std::string_view ra = nextRun(a), rb = nextRun(b);
        if (isDigit(ra[0]) && isDigit(rb[0])) {
            int c = compareDigits(ra, rb);
            if (c != 0) return c < 0;
            continue;  // same value: 007 and 7 are equal here, the next runs decide
        }
        if (ra != rb) return ra < rb;
    }
    return a.empty() && !b.empty();
}

std::string liveAPIQuery(int64_t userID, std::string_view deviceID, std::string_view keyName,
                         std::string_view serviceToken) {
    return fmt::format("subBiz=mainApp&kpn=ZELVO_APP&kpf=PC_WEB&userId={}&did={}&{}={}", userID,
                       deviceID, keyName, serviceToken);
}

std::string signClientRequest(std::string_view path, std::vector<std::string> texts, uint64_t nonce,
                              std::string_view key) {
    std::stable_sort(texts.begin(), texts.end(),
                     [](const std::string& x, const std::string& y) { return naturalLess(x, y); });
    std::string msg = "POST&";
    msg += path;
    msg += '&';
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) msg += '&';
        msg += texts[i];
    }
    msg += '&';
    msg += std::to_string(nonce);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()),
         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &macLen);
    std::string sig;
    for (int shift = 56; shift >= 0; shift -= 8) sig += char(nonce >> shift & 0xff);
    sig.append(reinterpret_cast<const char*>(mac), macLen);
    return base64RawURL(sig);
}

}  // namespace zelvodanmu
