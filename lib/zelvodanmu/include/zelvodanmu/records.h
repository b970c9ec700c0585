/*
 * Holds account, stream and gift data as plain records and converts them to JSON objects. Outer
 * records convert their inner ones through J(...), which picks the to_json overload by the
 * argument's type, so TokenInfo relies on the one for Cookie and StreamInfo on the one for
 * StreamURL. GiftDetail is also embedded in the Gift message of danmu.h, so a change to its fields
 * or keys shows up there too.
 */
#pragma once
// Public records filled from the site's web services: credentials, the stream
// description of a live and the gift catalogue. Plain values; no locking.
// to_json writes each record under its public JSON keys (works for both
// nlohmann::json and nlohmann::ordered_json).
#include <cstdint>
#include <string>
#include <vector>

namespace zelvodanmu {

struct Cookie {
    std::string Name;
    std::string Value;
    bool operator==(const Cookie&) const = default;
};

// Unlike the other records here it defines no operator==, so comparing two tokens does not
// compile. The security key is written to JSON as the base64 text it is held in, not decoded.
struct TokenInfo {
    int64_t UserID = 0;
    std::string SecurityKey;  // base64 (standard alphabet), issued by the site
    std::string ServiceToken;
    std::string DeviceID;
    std::vector<Cookie> Cookies;  // login cookies; empty for a visitor
};

struct StreamURL {
    std::string URL;
    int64_t Bitrate = 0;
    std::string QualityType;
    std::string QualityName;
    bool operator==(const StreamURL&) const = default;
};

struct StreamInfo {
    std::string LiveID;
    std::string Title;
    int64_t LiveStartTime = 0;
    bool Panoramic = false;
    // Order counts in comparisons: the same streams listed differently make two StreamInfo values
    // unequal.
    std::vector<StreamURL> StreamList;  // in the order the site lists them
    std::string StreamName;
    bool operator==(const StreamInfo&) const = default;
};

struct GiftDetail {
    int64_t GiftID = 0;
    std::string GiftName;
    std::string ARLiveName;
    int64_t PayWalletType = 0;
    int64_t Price = 0;
    std::string WebpPic;
    std::string PngPic;
    std::string SmallPngPic;
    std::vector<int64_t> AllowBatchSendSizeList;
    bool CanCombo = false;
    bool CanDraw = false;
    int64_t MagicFaceID = 0;
    int64_t VupArID = 0;
    std::string Description;
    int64_t RedpackPrice = 0;
    std::string CornerMarkerText;
    bool operator==(const GiftDetail&) const = default;
};

template <class J>
void to_json(J& j, const Cookie& c) {
    // The library reads a braced list of pairs that start with a string as an object, so a cookie
    // a=1 becomes {"name":"a","value":"1"} and not an array of arrays.
    j = J{{"name", c.Name}, {"value", c.Value}};
}

template <class J>
void to_json(J& j, const TokenInfo& t) {
    j = J::object();
    j["userID"] = t.UserID;
    j["securityKey"] = t.SecurityKey;
    j["serviceToken"] = t.ServiceToken;
    j["deviceID"] = t.DeviceID;
    // Creates the array up front so that a visitor without cookies gives [] and not null.
    j["cookies"] = J::array();
    for (const auto& c : t.Cookies) j["cookies"].push_back(J(c));
}

template <class J>
void to_json(J& j, const StreamURL& s) {
    j = J::object();
    j["url"] = s.URL;
    j["bitrate"] = s.Bitrate;
    j["qualityType"] = s.QualityType;
    j["qualityName"] = s.QualityName;
}

template <class J>
void to_json(J& j, const StreamInfo& s) {
    j = J::object();
    j["liveID"] = s.LiveID;
    j["title"] = s.Title;
    j["liveStartTime"] = s.LiveStartTime;
    j["panoramic"] = s.Panoramic;
    j["streamList"] = J::array();
    for (const auto& u : s.StreamList) j["streamList"].push_back(J(u));
    j["streamName"] = s.StreamName;
}

template <class J>
void to_json(J& j, const GiftDetail& g) {
    j = J::object();
    j["giftID"] = g.GiftID;
    j["giftName"] = g.GiftName;
    j["arLiveName"] = g.ARLiveName;
    j["payWalletType"] = g.PayWalletType;
    j["price"] = g.Price;
    j["webpPic"] = g.WebpPic;
    j["pngPic"] = g.PngPic;
    j["smallPngPic"] = g.SmallPngPic;
    // The library turns the vector into a JSON array by itself, so sizes 1 and 10 give [1,10] and
    // an empty list gives [].
    j["allowBatchSendSizeList"] = g.AllowBatchSendSizeList;
    j["canCombo"] = g.CanCombo;
    j["canDraw"] = g.CanDraw;
    j["magicFaceID"] = g.MagicFaceID;
    j["vupArID"] = g.VupArID;
    j["description"] = g.Description;
    j["redpackPrice"] = g.RedpackPrice;
    j["cornerMarkerText"] = g.CornerMarkerText;
}

}  // namespace zelvodanmu
