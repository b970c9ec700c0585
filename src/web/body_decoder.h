#pragma once
// Request bodies: one JSON object read onto named fields. Keys match without regard to letter
// case (an exact match wins), unknown keys are ignored, missing ones keep their zero value and
// anything after the first value is ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http_types.h"

namespace zl::web {

class BodyFields {
  public:
    BodyFields& text(std::string_view key, std::string& out);
    BodyFields& boolean(std::string_view key, bool& out);
    BodyFields& integer(std::string_view key, int64_t& out);
    // Absent or null: nullopt.
    BodyFields& optInteger(std::string_view key, std::optional<int64_t>& out);
    BodyFields& optNumber(std::string_view key, std::optional<double>& out);
    BodyFields& textList(std::string_view key, std::vector<std::string>& out);

    // The decoder's error text, or nullopt when the body was read.
    std::optional<std::string> decode(std::string_view body, bool tooLarge = false) const;
    std::optional<std::string> decode(const Request& req) const {
        return decode(req.body, req.bodyTooLarge);
    }

  private:
    enum class Kind { text, boolean, integer, optInteger, optNumber, textList };
    struct Field {
        std::string_view key;
        Kind kind;
        void* out;
    };
    std::vector<Field> fields_;
};

// 400 "请求不是合法的 json：" + the decoder's error.
Response badJSON(std::string_view decoderError);

}  // namespace zl::web
