/*
 * Turns the site's JSON answers into the library's structs, and builds the query, form and
 * signature texts for requests. The token, start-play and gift-list readers go the same way:
 * parseJSON repairs faulty strings and limits the nesting, resultIs checks the result code, and
 * lenient getters then pick the fields. A missing or mistyped field thus gives a default, while
 * unreadable JSON or a wrong result code gives an error, the latter quoting the body cut to a
 * limit. In the other direction encodeForm writes form fields, and signClientRequest sorts texts
 * with naturalLess and signs them. The functions share no changing state, so calls may come in any
 * order.
 */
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

// Thrown by the parser callback to abandon a parse. It has no base class, so the handler for
// json::exception does not catch it and parseJSON can word its own error.
struct TooDeep {};

// Returns a pointer into j, valid as long as j lives unchanged, or nullptr when the key is absent
// or j is no object. intOf, stringOf, isTrue and firstURLOf accept that nullptr as an absent
// value.
const json* member(const json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

// Integer value of a JSON number without fraction that fits int64; else nullopt.
std::optional<int64_t> intOf(const json* v) {
    if (!v) return std::nullopt;
    // This test must come first: is_number_integer is true for unsigned numbers as well, and
    // get<int64_t> would turn 9223372036854775808 into a negative number.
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

// Just the JSON literal true counts; the number 1 and the string "true" read as false.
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

// A missing or non-integer result matches no wanted value, not even 0. With getInt it would read
// as 0, and readZelvoToken would take such an answer for a success.
bool resultIs(const json& j, int64_t want) {
    auto r = intOf(member(j, "result"));
    return r && *r == want;
}

// The "url" of element 0 of an array of pictures.
std::string firstURLOf(const json* list) {
    if (!list || !list->is_array() || list->empty()) return {};
    return getString((*list)[0], "url");
}

// Compact output on one line. The replace handler writes U+FFFD for ill-formed UTF-8, where the
// default handler would throw out of what is a mere log call.
std::string dumpJSON(const json& v) {
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Next maximal run of digits or of non-digits.
std::string_view nextRun(std::string_view& s) {
    // s must not be empty, since its first character decides the kind of run. Starting at 1 makes
    // the run at least one character long, so the loop in naturalLess always advances: "ab12c"
    // gives "ab", "12", "c".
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
    // With leading zeros gone, the longer run is the larger number, and runs of equal length
    // compare as text: 10 beats 9 by length, 19 beats 12 by its last digit. Nothing is converted,
    // so runs too long for an integer work too.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The unreserved set of RFC 3986, which encodeForm leaves as it is. Explicit ranges keep the
// result independent of the locale, which isalnum would follow.
bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Accepts both cases; -1 marks other characters and must be tested before the value is shifted
// into a number.
int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes leniently and cannot fail: a percent sign without two hex digits after it is copied as
// it stands, so "a%2Fb%zz" becomes "a/b%zz". The result can hold arbitrary bytes, ill-formed UTF-8
// included.
std::string percentDecode(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+' && plusIsSpace)
            out += ' ';
        else if (c == '%' && i + 2 < s.size() && hexVal(s[i + 1]) >= 0 && hexVal(s[i + 2]) >= 0) {
            out += char(hexVal(s[i + 1]) << 4 | hexVal(s[i + 2]));
            i += 2;
        } else
            out += c;
    }
    return out;
}

// The four hex digits at t[i] as a code unit; -1 when they are not four hex digits.
int32_t hex4At(std::string_view t, size_t i) {
    // The size is tested first because size() - 4 would wrap around for shorter text. An i beyond
    // the end is allowed and gives -1.
    if (t.size() < 4 || i > t.size() - 4) return -1;
    int32_t v = 0;
    for (size_t k = i; k < i + 4; ++k) {
        int h = hexVal(t[k]);
        if (h < 0) return -1;
        v = v << 4 | h;
    }
    return v;
}

// The length of the UTF-8 sequence at t[i] when well formed (shortest form, no surrogates, at
// most U+10FFFF); else minus the length of its longest ill-formed start, which one U+FFFD
// replaces (so a cut character costs one U+FFFD, a stray byte one each).
int utf8Step(std::string_view t, size_t i) {
    // Reading past the end gives 0, which is no continuation byte, so a sequence cut off by the
    // end of the text fails the range checks below without a length test of its own.
    auto at = [&](size_t k) { return i + k < t.size() ? uint8_t(t[i + k]) : uint8_t(0); };
    const uint8_t c = at(0);
    uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    int len;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        // The second byte alone decides these cases. After E0, 80..9F would be an overlong form;
        // after ED, A0..BF would be a surrogate. The limits for F0 and F4 below bar overlong forms
        // and values above U+10FFFF.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    if (at(1) < lo || at(1) > hi) return -1;
    // At this point k bytes were good: E2 82 41 gives -2, and the caller goes on at 41, which is a
    // character of its own.
    for (int k = 2; k < len; ++k)
        if (at(k) < 0x80 || at(k) > 0xBF) return -k;
    return len;
}

}  // namespace

// Shortens a body for use in error texts; the dots come on top of the limit. body[cut] is the
// first byte left out, so if a three-byte character starts one byte before the limit, cut moves
// back by one and the character is dropped whole.
std::string quoteBody(std::string_view body) {
    if (body.size() <= kMaxQuotedBody) return std::string(body);
    size_t cut = kMaxQuotedBody;
    // Back up over UTF-8 continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    return std::string(body.substr(0, cut)) + "...";
}

// Copies t with U+FFFD for each ill-formed part. utf8Step does not return 0, so each pass moves i
// forward and the loop ends.
std::string toValidUTF8(std::string_view t) {
    std::string out;
    out.reserve(t.size() + 8);
    size_t i = 0;
    while (i < t.size()) {
        // ASCII has to be taken here: utf8Step knows just the multi-byte forms and returns -1 for
        // a plain letter.
        if (uint8_t(t[i]) < 0x80) {
            out += t[i++];
        } else if (int n = utf8Step(t, i); n > 0) {
            out.append(t.substr(i, size_t(n)));
            i += size_t(n);
        } else {
            out.append("\xEF\xBF\xBD");
            i += size_t(-n);
        }
    }
    return out;
}

// Makes strings acceptable to the strict parser in one scan: bad escapes, lone surrogates, raw
// control characters and ill-formed UTF-8 inside strings are replaced. Errors outside strings are
// left for the parser to report. nullopt means nothing had to change, so a clean text is parsed
// without being copied.
std::optional<std::string> repairJSONStrings(std::string_view t) {
    std::string out;
    bool changed = false;
    size_t copied = 0;  // t[0, copied) is in out once changed
    // Puts with in place of t[at, at + len), after copying the untouched stretch since the last
    // change. Calls must come with rising, non-overlapping positions, which holds because the scan
    // just moves forward.
    auto replace = [&](size_t at, size_t len, std::string_view with) {
        if (!changed) out.reserve(t.size() + 32);
        changed = true;
        out.append(t.substr(copied, at - copied));
        out.append(with);
        copied = at + len;
    };
    static constexpr std::string_view kEscapedFFFD = "\\uFFFD", kFFFD = "\xEF\xBF\xBD";
    bool inString = false;
    size_t i = 0;
    while (i < t.size()) {
        const uint8_t c = uint8_t(t[i]);
        // Outside a string a byte is passed over, and a quote flips the state in either direction.
        // An escaped quote does not get here, as the escape branch steps over both of its
        // characters.
        if (!inString || c == '"') {
            inString = inString != (c == '"');
            ++i;
        } else if (c == '\\') {
            if (i + 1 == t.size()) break;  // cut short: the parser judges
            switch (t[i + 1]) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    i += 2;
                    continue;
                case 'u':
                    break;
                default:
                    // Just the backslash is replaced: a backslash followed by q becomes U+FFFD and
                    // then q, which the next pass reads as an ordinary character.
                    replace(i, 1, kEscapedFFFD);
                    ++i;
                    continue;
            }
            const int32_t u = hex4At(t, i + 2);
            if (u < 0) {
                replace(i, 1, kEscapedFFFD);
                ++i;
            } else if (u >= 0xD800 && u <= 0xDBFF) {
                // A high surrogate needs the escape of a low one right behind its own six
                // characters. The bound covers t[i + 7], hex4At checks the digits after it, and a
                // complete pair is twelve characters long.
                const bool paired = i + 8 <= t.size() && t[i + 6] == '\\' && t[i + 7] == 'u';
                const int32_t low = paired ? hex4At(t, i + 8) : -1;
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    i += 12;
                } else {
                    // Just the first escape is replaced; the one after it is examined afresh, as
                    // it may itself begin a valid pair.
                    replace(i, 6, kEscapedFFFD);
                    i += 6;
                }
            } else {
                // A low surrogate seen here stands alone, since one that belongs to a pair is
                // skipped together with its high half.
                if (u >= 0xDC00 && u <= 0xDFFF) replace(i, 6, kEscapedFFFD);
                i += 6;
            }
        } else if (c < 0x20) {
            // JSON forbids raw control characters in strings. The escape keeps the character
            // instead of losing it: a line feed, byte 0A, becomes the escape with digits 000A.
            replace(i, 1, fmt::format("\\u{:04X}", c));
            ++i;
        } else if (c < 0x80) {
            ++i;
        } else if (int n = utf8Step(t, i); n > 0) {
            i += size_t(n);
        } else {
            replace(i, size_t(-n), kFFFD);
            i += size_t(-n);
        }
    }
    if (!changed) return std::nullopt;
    out.append(t.substr(copied));
    return out;
}

// Parses text and reports failure as an Error, not an exception. The guard throws rather than
// returning false, because false would make the parser drop the deep part and deliver the rest as
// if it were complete.
Result<nlohmann::ordered_json> parseJSON(std::string_view text) {
    try {
        json::parser_callback_t guard = [](int depth, json::parse_event_t, json&) {
            if (depth > kMaxJSONDepth) throw TooDeep{};
            return true;
        };
        if (auto repaired = repairJSONStrings(text))
            return json::parse(repaired->begin(), repaired->end(), guard);
        return json::parse(text.begin(), text.end(), guard);
    } catch (const TooDeep&) {
        return Error(fmt::format("JSON nested deeper than {} levels", kMaxJSONDepth));
    } catch (const json::exception& e) {
        return Error(e.what());
    }
}

// login chooses the key names, as the two kinds of token answer name the security key and the
// token differently. Success is result 0 here, while readStartPlay and readGiftList expect 1.
// Fields missing from a successful answer come back as 0 or empty, not as an error.
Result<ZelvoTokenAnswer> readZelvoToken(std::string_view body, bool login) {
    auto j = parseJSON(body);
    if (!j) return j.error();
    if (!resultIs(*j, 0))
        return Error(fmt::sprintf("获取Zelvo token失败，响应为 %s", quoteBody(body)));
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
        return Error(fmt::sprintf("获取直播详细信息失败，响应为 %s", quoteBody(body)));
    // Takes the place of an absent "data", so the getters below give defaults. It is static
    // because data is a reference and needs an object that outlives this statement.
    static const json none = json::object();
    const json* d = member(*j, "data");
    const json& data = d ? *d : none;
    StartPlayAnswer a;
    a.liveID = getString(data, "liveId");
    a.enterRoomAttach = getString(data, "enterRoomAttach");
    // A ticket that is no string becomes an empty one instead of being skipped, so the others keep
    // their index.
    if (const json* t = member(data, "availableTickets"); t && t->is_array())
        for (const auto& e : *t) a.tickets.push_back(e.is_string() ? e.get<std::string>() : "");
    a.info.LiveID = a.liveID;
    a.info.Title = getString(data, "caption");
    a.info.LiveStartTime = getInt(data, "liveStartTime");
    a.info.Panoramic = getTrue(data, "panoramic");
    a.videoPlayRes = getString(data, "videoPlayRes");
    return a;
}

// Reads the stream name and the entries under
// liveAdaptiveManifest[0].adaptationSet.representation; further manifests are not read. A text
// that does not parse leaves info untouched. One that parses but lacks this path is no error and
// leaves the list empty, since the old list is cleared first.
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
        return Error(fmt::sprintf("获取直播间的礼物列表失败，响应为 %s", quoteBody(body)));
    return updateGiftList(*j);
}

// Builds the map from an answer that is already parsed; the result code is readGiftList's
// business. An absent list gives an empty map. The keys of a gift are walked rather than looked
// up, so that a key not handled here shows up in the log.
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
                    // An entry that is no integer becomes 0, so the number of sizes and their
                    // positions stay as sent.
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
        // When an id occurs twice, the later entry wins.
        gifts.insert_or_assign(d.GiftID, std::move(d));
    }
    return gifts;
}

// ---- forms ----

void formSet(Form& form, std::string_view key, std::string_view value) {
    // Changes the value of an existing key in place and appends a new one at the end, so fields
    // keep the order in which they were first set; encodeForm writes them in that order.
    for (auto& [k, v] : form)
        if (k == key) {
            v = value;
            return;
        }
    form.emplace_back(key, value);
}

// Writes the fields as key=value joined by &, with a space as + and other bytes outside the
// unreserved set as % and two capital hex digits. Key "a b" with value "x/y" gives "a+b=x%2Fy".
std::string encodeForm(const Form& form) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    auto put = [&](std::string_view s) {
        // The byte must be unsigned: where char is signed, E4 would be negative, and c >> 4 would
        // index outside hex instead of giving E.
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

// Reverses encodeForm for one key or value. Here + is a space; decodePath keeps it, since in a
// path it is an ordinary character.
std::string decodeQueryComponent(std::string_view s) {
    return percentDecode(s, true);
}

std::string decodePath(std::string_view s) {
    return percentDecode(s, false);
}

// ---- signature ----

bool naturalLess(std::string_view a, std::string_view b) {
    // Goes through both texts run by run, comparing numbers by value and the rest as text. For
    // "a2" and "a10" the runs "a" are equal, then 2 is below 10, so "a2" comes first, although
    // plain text order puts "a10" first.
    while (!a.empty() && !b.empty()) {
        std::string_view ra = nextRun(a), rb = nextRun(b);
        if (isDigit(ra[0]) && isDigit(rb[0])) {
            int c = compareDigits(ra, rb);
            if (c != 0) return c < 0;
            continue;  // same value: 007 and 7 are equal here, the next runs decide
        }
        if (ra != rb) return ra < rb;
    }
    // One text has run out with no difference found. The one with nothing left is the smaller; if
    // both ended together neither is less, as the sort requires for equal elements such as x7 and
    // x007.
    return a.empty() && !b.empty();
}

// The arguments fill the template by position, so a change to kLiveAPIQueryTemplate must keep its
// placeholders in this order.
std::string liveAPIQuery(int64_t userID, std::string_view deviceID, std::string_view keyName,
                         std::string_view serviceToken) {
    return fmt::sprintf(kLiveAPIQueryTemplate, userID, deviceID, keyName, serviceToken);
}

// Computes HMAC-SHA256 under key over method, path, sorted texts and decimal nonce, joined by &.
// Path /p, texts b=10 and b=9 and nonce 5 give "POST&/p&b=9&b=10&5"; with no texts two & stand
// side by side. The result encodes 40 bytes: 8 of the nonce, then 32 of the MAC. texts is taken by
// value because it is sorted here.
std::string signClientRequest(std::string_view path, std::vector<std::string> texts, uint64_t nonce,
                              std::string_view key) {
    // The order is part of what is signed, so a different sort gives a different signature. Texts
    // that compare equal, such as a=7 and a=07, stay in the caller's order.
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
    // The nonce goes in front with its highest byte first, whatever the machine's byte order: 258
    // gives six zero bytes, then 1 and 2. It is the same number that was signed above as decimal
    // text.
    for (int shift = 56; shift >= 0; shift -= 8) sig += char(nonce >> shift & 0xff);
    sig.append(reinterpret_cast<const char*>(mac), macLen);
    return base64RawURL(sig);
}

}  // namespace zelvodanmu
