#pragma once
// The settings record persisted as config.json, and its JSON form (keys in this order).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace zl {

struct uidSetting {
    int64_t uid = 0;
    bool danmu = false;
    bool record = false;
    int64_t bitrate = 0;
    bool operator==(const uidSetting&) const = default;
};

using uidList = std::vector<uidSetting>;

struct configData {
    uidList uids;
    std::string directory;
    int64_t webPort = 51880;
    bool autoMerge = false;
    bool mergeDelVideo = false;
    bool mergeDelDanmu = false;
    std::string mergeOutputDir;
    int64_t mergeBitrate = 0;
    int64_t defaultBitrate = 0;
    bool webExternal = false;
    std::string authToken;
    std::string notifyUrl;
    std::string notifyToken;
    std::string notifyGroup;
    bool notifyLiveOn = false;
    bool notifyLiveOff = false;
    bool notifyRecordStart = false;
    bool notifyMergeDone = false;
    std::string ffmpegPath;
    std::string recordFormat;
    std::string recordSubdir = "record";
    std::string mergeSubdir = "merged";
    bool operator==(const configData&) const = default;
};

// Indented by four blanks, keys in table order, uids in the object form.
std::string encodeConfig(const configData& c);

enum class DecodeFailure { none, syntax, type };
struct DecodeResult {
    DecodeFailure failure = DecodeFailure::none;
    std::string message;  // for type failures: names the key
};

// Decodes JSON text onto `into`: keys present replace their field, absent keys leave it.
// A syntax error changes nothing. A wrong-typed value is reported; the other keys still apply.
DecodeResult decodeConfig(const std::string& text, configData& into);

// The same in two steps, so that the slow one (the parse) can run with no lock held.
struct ParsedConfig {
    nlohmann::json tree;  // discarded on a syntax error
};
ParsedConfig parseConfig(const std::string& text);
DecodeResult decodeConfig(const ParsedConfig& parsed, configData& into);

// Both list forms: integers (flags on, bitrate 0) or objects (absent keys false/0).
Result<uidList> decodeUidList(const std::string& jsonText);

}  // namespace zl
