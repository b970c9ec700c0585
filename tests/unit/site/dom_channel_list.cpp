/*
 * Turns a channel-list answer into a RoomTable and an outcome by way of a full simdjson DOM. The
 * text is prepared first: strings repaired, numbers out of range replaced by null, padding
 * reserved. After the parse, the checks run in a fixed order, malformed, then refused, then
 * incomplete, and rooms are filled in once those have passed. The table is cleared at the start,
 * so an early return leaves it empty.
 */
#include "dom_channel_list.h"

#include <simdjson.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>

#include "site/json_fields.h"
#include "zelvodanmu/site_api.h"

namespace zl::testing {
namespace {

// simdjson refuses a number out of range wherever it is; the reader judges only the numbers
// it keeps and reads one out of range there as unusable, as it reads null.
std::string nullOutOfRange(std::string_view s) {
    std::string out;
    bool inString = false;
    for (size_t i = 0; i < s.size();) {
        char c = s[i];
        if (inString) {
            out += c;
            // The escaped character is copied together with its backslash while c stays the
            // backslash, so the quote in \" does not end the string.
            if (c == '\\' && i + 1 < s.size()) out += s[++i];
            if (c == '"') inString = false;
            ++i;
            continue;
        }
        if (c == '"') inString = true;
        if (c != '-' && !(c >= '0' && c <= '9')) {
            out += c;
            ++i;
            continue;
        }
        // Takes the whole run of number characters, so 1-2 is one token that fails the pattern and
        // is copied unchanged.
        size_t j = s.find_first_not_of("0123456789+-.eE", i);
        if (j == std::string_view::npos) j = s.size();
        std::string token(s.substr(i, j - i));
        static const std::regex kNumber(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
        bool outOfRange = false;
        if (!std::regex_match(token, kNumber)) {
            // Not a number: the parser judges it as it stands.
        } else if (token.find_first_of(".eE") == std::string::npos) {
            errno = 0;
            // The sign picks the range: 18446744073709551615 fits and stays, while
            // 18446744073709551616 and -9223372036854775809 become null.
            if (token[0] == '-')
                (void)std::strtoll(token.c_str(), nullptr, 10);
            else
                (void)std::strtoull(token.c_str(), nullptr, 10);
            outOfRange = errno == ERANGE;
        } else {
            // Overflow alone counts here: 1e400 becomes null, while 1e-400 underflows without
            // reaching infinity and stays.
            outOfRange = std::isinf(std::strtod(token.c_str(), nullptr));
        }
        out += outOfRange ? "null" : token;
        i = j;
    }
    return out;
}

}  // namespace

ChannelListOutcome readChannelListDom(std::string_view body, RoomTable& out, std::string* reason) {
    out.clear();
    // The reader's leniency in strings is the library's repair followed by a strict parse.
    auto repaired = zelvodanmu::repairJSONStrings(body);
    if (repaired) body = *repaired;
    std::string padded = nullOutOfRange(body);
    // The false passed to parse stops simdjson from making its own padded copy, so this buffer
    // must have the spare bytes it may read past the end.
    padded.reserve(padded.size() + simdjson::SIMDJSON_PADDING);
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (auto err = parser.parse(padded.data(), padded.size(), false).get(doc)) {
        if (reason) *reason = simdjson::error_message(err);
        return ChannelListOutcome::malformed;
    }
    simdjson::dom::object top, d;
    int64_t result = -1;
    if (doc.get_object().get(top) != simdjson::SUCCESS ||
        field(top, "channelListData").get_object().get(d) != simdjson::SUCCESS ||
        field(d, "result").get_int64().get(result) != simdjson::SUCCESS || result != 0)
        return ChannelListOutcome::refused;
    if (stringOf(field(d, "pcursor")) != "no_more") return ChannelListOutcome::incomplete;
    simdjson::dom::array list;
    // A missing or non-array liveList still counts as complete, with no rooms.
    if (field(d, "liveList").get_array().get(list) != simdjson::SUCCESS)
        return ChannelListOutcome::complete;
    for (simdjson::dom::element el : list) {
        simdjson::dom::object live;
        if (el.get_object().get(live) != simdjson::SUCCESS) continue;
        int64_t uid = 0;
        std::string_view name, title, liveID;
        // These flags make the first of repeated keys count even when its value is unusable.
        bool seenUID = false, seenTitle = false, seenID = false, seenUser = false;
        for (auto [k, v] : live) {
            if (k == "authorId" && !seenUID) {
                seenUID = true;
                if (v.get_int64().get(uid)) uid = 0;
            } else if (k == "title" && !seenTitle) {
                seenTitle = true;
                title = stringOf(JsonValue(simdjson::dom::element(v)));
            } else if (k == "liveId" && !seenID) {
                seenID = true;
                liveID = stringOf(JsonValue(simdjson::dom::element(v)));
            } else if (k == "user" && !seenUser) {
                seenUser = true;
                simdjson::dom::object user;
                if (v.get_object().get(user) == simdjson::SUCCESS)
                    name = stringOf(field(user, "name"));
            }
        }
        if (uid <= 0) continue;
        // A later entry with the same uid overwrites all three texts, empty ones included.
        liveRoom& r = out.upsert(uid);
        r.name.assign(name);
        r.title.assign(title);
        r.liveID.assign(liveID);
    }
    return ChannelListOutcome::complete;
}

}  // namespace zl::testing
