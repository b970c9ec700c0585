/*
 * Turns the settings record into JSON text and back. Decoding parses the text into a tree, then
 * copies the known keys onto the caller's record, so a key the text lacks leaves its field as it
 * was; the first wrong-typed value becomes the error while later keys still apply. The uid list
 * has its own reader, shared by config.json and the stand-alone list, which accepts a list whole
 * or not at all. Encoding dumps an ordered tree and splices in the uid list as hand-built text.
 */
#include "config/config_data.h"

#include <nlohmann/json.hpp>

#include "core/gotext.h"
#include "core/json_text.h"

namespace zl {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Looks a key up as Go's decoder does: exact match first, then ignoring letter case.
const json* findKey(const json& obj, const std::string& key) {
    auto it = obj.find(key);
    if (it != obj.end()) return &*it;
    std::string low = toLower(key);
    // json keeps keys sorted by byte value, so with WEBPORT and WebPort both present and no exact
    // match, webPort is read from WEBPORT.
    for (auto i = obj.begin(); i != obj.end(); ++i)
        if (toLower(i.key()) == low) return &i.value();
    return nullptr;
}

std::string typeError(const std::string& key, const char* want) {
    return goSprintf("设置文件config.json里的 %s 的类型不对，应该是%s", key, want);
}

// A missing, null or wrong-typed key leaves dst untouched; of these the wrong type alone is an
// error. obj is a reference, so the tree must outlive the Decoder.
struct Decoder {
    const json& obj;
    std::string firstError;

    void fail(std::string msg) {
        if (firstError.empty()) firstError = std::move(msg);
    }
    void str(const std::string& key, std::string& dst) {
        const json* v = findKey(obj, key);
        if (!v || v->is_null()) return;
        if (v->is_string())
            dst = v->get<std::string>();
        else
            fail(typeError(key, "文本"));
    }
    void boolean(const std::string& key, bool& dst) {
        const json* v = findKey(obj, key);
        if (!v || v->is_null()) return;
        if (v->is_boolean())
            dst = v->get<bool>();
        else
            fail(typeError(key, "true 或 false"));
    }
    void integer(const std::string& key, int64_t& dst) {
        const json* v = findKey(obj, key);
        if (!v || v->is_null()) return;
        // Non-negative numbers are parsed as unsigned, and one above INT64_MAX would turn negative
        // in the conversion, so 9223372036854775808 is refused. So is 1.0, a float to the library.
        if (v->is_number_integer() &&
            !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)))
            dst = v->get<int64_t>();
        else
            fail(typeError(key, "整数"));
    }
};

bool readInt(const json& v, int64_t& out) {
    if (!v.is_number_integer()) return false;
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) return false;
    out = v.get<int64_t>();
    return true;
}

Result<uidList> uidListFrom(const json& v) {
    const Error bad(
        "设置文件config.json里的 uids 的格式不对，应该是 uid 的列表，或者含有 "
        "uid、danmu、record、bitrate 的对象列表");
    // "uids": null clears the list, while null under the other keys keeps the old value.
    if (v.is_null()) return uidList{};
    if (!v.is_array()) return bad;
    uidList out;
    out.reserve(v.size());
    if (v.empty()) return out;
    // The first element fixes the form for the whole list, so [1, {"uid": 2}] is refused.
    // is_number also lets 1.5 through to readInt, which turns it down.
    bool ints = v.front().is_number();
    for (const auto& e : v) {
        uidSetting s;
        if (ints) {
            if (!readInt(e, s.uid)) return bad;
            s.danmu = s.record = true;
        } else {
            if (!e.is_object()) return bad;
            Decoder d{e, {}};
            d.integer("uid", s.uid);
            d.boolean("danmu", s.danmu);
            d.boolean("record", s.record);
            d.integer("bitrate", s.bitrate);
            // The Decoder's message names just the inner key, so the text describing the whole
            // list format is returned instead. A missing uid is no error and stays 0.
            if (!d.firstError.empty()) return bad;
        }
        out.push_back(s);
    }
    return out;
}

}  // namespace

namespace {

// The uids array as the indented dump writes it, without a JSON tree: with ten thousand
// streamers the tree costs most of a save. Numbers and booleans only, so nothing to escape.
std::string encodeUids(const uidList& uids) {
    if (uids.empty()) return "[]";
    std::string out = "[\n";
    out.reserve(uids.size() * 110);
    for (size_t i = 0; i < uids.size(); ++i) {
        const auto& u = uids[i];
        // The blanks follow goJSON's four per level: the list is at level one, so braces get 8,
        // keys 12 and the closing bracket 4.
        out += "        {\n            \"uid\": ";
        out += std::to_string(u.uid);
        out += ",\n            \"danmu\": ";
        out += u.danmu ? "true" : "false";
        out += ",\n            \"record\": ";
        out += u.record ? "true" : "false";
        out += ",\n            \"bitrate\": ";
        out += std::to_string(u.bitrate);
        out += i + 1 < uids.size() ? "\n        },\n" : "\n        }\n";
    }
    out += "    ]";
    return out;
}

}  // namespace

std::string encodeConfig(const configData& c) {
    ojson j;
    j["uids"] = ojson::array();  // written by encodeUids below
    j["directory"] = c.directory;
    j["webPort"] = c.webPort;
    j["autoMerge"] = c.autoMerge;
    j["mergeDelVideo"] = c.mergeDelVideo;
    j["mergeDelDanmu"] = c.mergeDelDanmu;
    j["mergeOutputDir"] = c.mergeOutputDir;
    j["mergeBitrate"] = c.mergeBitrate;
    j["defaultBitrate"] = c.defaultBitrate;
    j["webExternal"] = c.webExternal;
    j["authToken"] = c.authToken;
    j["notifyUrl"] = c.notifyUrl;
    j["notifyToken"] = c.notifyToken;
    j["notifyGroup"] = c.notifyGroup;
    j["notifyLiveOn"] = c.notifyLiveOn;
    j["notifyLiveOff"] = c.notifyLiveOff;
    j["notifyRecordStart"] = c.notifyRecordStart;
    j["notifyMergeDone"] = c.notifyMergeDone;
    j["ffmpegPath"] = c.ffmpegPath;
    j["recordFormat"] = c.recordFormat;
    j["recordSubdir"] = c.recordSubdir;
    j["mergeSubdir"] = c.mergeSubdir;
    std::string text = goJSON(j, 4);
    const std::string empty = "\"uids\": []";
    // uids is the first key, so the first match is the placeholder and not part of a setting's
    // value. It is 10 characters long, so the 2 replaced at p + 8 are the brackets.
    if (auto p = text.find(empty); p != std::string::npos && !c.uids.empty())
        text.replace(p + empty.size() - 2, 2, encodeUids(c.uids));
    return text;
}

ParsedConfig parseConfig(const std::string& text) {
    // The last argument turns exceptions off: malformed text gives a discarded tree.
    return ParsedConfig{json::parse(text, nullptr, false)};
}

DecodeResult decodeConfig(const std::string& text, configData& into) {
    return decodeConfig(parseConfig(text), into);
}

DecodeResult decodeConfig(const ParsedConfig& parsed, configData& into) {
    const json& j = parsed.tree;
    if (j.is_discarded()) return {DecodeFailure::syntax, ""};
    if (j.is_null()) return {};
    if (!j.is_object())
        return {DecodeFailure::type, "设置文件config.json的内容应该是一个 json 对象"};
    Decoder d{j, {}};
    // Runs before the other keys, so a bad list is the error reported when several values are
    // wrong; into.uids then keeps its old content.
    if (const json* u = findKey(j, "uids")) {
        auto list = uidListFrom(*u);
        if (list)
            into.uids = std::move(*list);
        else
            d.fail(list.error().message());
    }
    d.str("directory", into.directory);
    d.integer("webPort", into.webPort);
    d.boolean("autoMerge", into.autoMerge);
    d.boolean("mergeDelVideo", into.mergeDelVideo);
    d.boolean("mergeDelDanmu", into.mergeDelDanmu);
    d.str("mergeOutputDir", into.mergeOutputDir);
    d.integer("mergeBitrate", into.mergeBitrate);
    d.integer("defaultBitrate", into.defaultBitrate);
    d.boolean("webExternal", into.webExternal);
    d.str("authToken", into.authToken);
    d.str("notifyUrl", into.notifyUrl);
    d.str("notifyToken", into.notifyToken);
    d.str("notifyGroup", into.notifyGroup);
    d.boolean("notifyLiveOn", into.notifyLiveOn);
    d.boolean("notifyLiveOff", into.notifyLiveOff);
    d.boolean("notifyRecordStart", into.notifyRecordStart);
    d.boolean("notifyMergeDone", into.notifyMergeDone);
    d.str("ffmpegPath", into.ffmpegPath);
    d.str("recordFormat", into.recordFormat);
    d.str("recordSubdir", into.recordSubdir);
    d.str("mergeSubdir", into.mergeSubdir);
    // By now the well-typed keys have been written to into, so a caller that wants all or nothing
    // must pass a copy.
    if (!d.firstError.empty()) return {DecodeFailure::type, d.firstError};
    return {};
}

Result<uidList> decodeUidList(const std::string& jsonText) {
    json j = json::parse(jsonText, nullptr, false);
    if (j.is_discarded()) return Error("uids 不是合法的 json");
    return uidListFrom(j);
}

}  // namespace zl
