/*
 * Turns a request body into typed C++ variables. The builder methods record a key, a kind and the
 * address of the caller's variable in fields_; decode then parses the body, looks up each recorded
 * key with findKey and writes through the stored pointer. The first failure ends the walk and is
 * returned as text, so fields registered earlier may already be written when an error comes back.
 * badJSON wraps such a text in a 400 reply.
 */
#include "web/body_decoder.h"

#include <strings.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

namespace zl::web {

using nlohmann::ordered_json;

namespace {

// Signed and unsigned integers are separate types in the library; both land in the default branch
// and share one name.
const char* kindName(const ordered_json& v) {
    switch (v.type()) {
        case ordered_json::value_t::null:
            return "null";
        case ordered_json::value_t::boolean:
            return "布尔值";
        case ordered_json::value_t::string:
            return "文本";
        case ordered_json::value_t::array:
            return "数组";
        case ordered_json::value_t::object:
            return "对象";
        case ordered_json::value_t::number_float:
            return "小数";
        default:
            return "整数";
    }
}

std::string typeError(std::string_view key, const char* want, const ordered_json& v) {
    return std::string("字段 ") + std::string(key) + " 应为" + want + "，实际是" + kindName(v);
}

// Sizes are compared first because a string_view need not end in NUL, so strncasecmp must be
// bounded by a length valid for both.
bool sameFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Returns a pointer into obj, valid while obj lives unchanged, or null when no key matches. For
// "name", {"NAME":1,"name":2,"Name":3} gives 2; without the exact key it gives 3.
const ordered_json* findKey(const ordered_json& obj, std::string_view key) {
    const ordered_json* folded = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (it.key() == key) return &it.value();
        if (sameFold(it.key(), key)) folded = &it.value();  // the last one, as later keys replace
    }
    return folded;
}

std::optional<std::string> readInt(std::string_view key, const ordered_json& v, int64_t& out) {
    // is_number_integer is also true for unsigned values, hence the second test. The parser stores
    // -5 as signed and 5 as unsigned, so 5 takes the next branch.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<int64_t>();
        return std::nullopt;
    }
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        // 9223372036854775807 is the largest value accepted; one more would turn negative in the
        // cast below. A float such as 3.0 reaches neither branch and is a type error.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return "字段 " + std::string(key) + " 的数值超出范围";
        out = static_cast<int64_t>(u);
        return std::nullopt;
    }
    return typeError(key, "整数", v);
}

}  // namespace

// The view and the address are stored, not the text or the value, so both must outlive decode. The
// Kind must match the type of out, since decode casts the void pointer back by it.
BodyFields& BodyFields::text(std::string_view key, std::string& out) {
    fields_.push_back({key, Kind::text, &out});
    return *this;
}
BodyFields& BodyFields::boolean(std::string_view key, bool& out) {
    fields_.push_back({key, Kind::boolean, &out});
    return *this;
}
BodyFields& BodyFields::integer(std::string_view key, int64_t& out) {
    fields_.push_back({key, Kind::integer, &out});
    return *this;
}
BodyFields& BodyFields::optInteger(std::string_view key, std::optional<int64_t>& out) {
    fields_.push_back({key, Kind::optInteger, &out});
    return *this;
}
BodyFields& BodyFields::optNumber(std::string_view key, std::optional<double>& out) {
    fields_.push_back({key, Kind::optNumber, &out});
    return *this;
}
BodyFields& BodyFields::textList(std::string_view key, std::vector<std::string>& out) {
    fields_.push_back({key, Kind::textList, &out});
    return *this;
}

std::optional<std::string> BodyFields::decode(std::string_view body, bool tooLarge) const {
    // Tested before parsing, because an oversized body holds just the part that fit and would
    // yield a misleading syntax error.
    if (tooLarge) return std::string("请求体超过 1 MiB 的上限");
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return std::string("请求体为空");
    ordered_json doc;
    try {
        // One value; what follows it is left unread.
        std::istringstream in{std::string(body)};
        in >> doc;
    } catch (const nlohmann::json::exception& e) {
        // Drops the library's prefix: "[json.exception.parse_error.101] parse error" becomes
        // "parse error".
        std::string what = e.what();
        if (auto close = what.find("] ");
            what.rfind("[json.exception", 0) == 0 && close != std::string::npos)
            what.erase(0, close + 2);
        // The text the parser quotes may hold a secret (a new token): it is not echoed.
        if (auto quoted = what.find("; last read:"); quoted != std::string::npos)
            what.erase(quoted);
        return what;
    }
    // A bare null counts as a successful read that leaves every output as it was.
    if (doc.is_null()) return std::nullopt;
    if (!doc.is_object()) return std::string("请求体应为 json 对象，实际是") + kindName(doc);

    for (const Field& f : fields_) {
        const ordered_json* v = findKey(doc, f.key);
        if (!v) continue;
        // Null leaves plain fields untouched but empties optional and list fields, whatever they
        // held before.
        bool null = v->is_null();
        switch (f.kind) {
            case Kind::text:
                if (null) break;
                if (!v->is_string()) return typeError(f.key, "文本", *v);
                *static_cast<std::string*>(f.out) = v->get<std::string>();
                break;
            case Kind::boolean:
                if (null) break;
                if (!v->is_boolean()) return typeError(f.key, "布尔值", *v);
                *static_cast<bool*>(f.out) = v->get<bool>();
                break;
            case Kind::integer:
                if (null) break;
                if (auto err = readInt(f.key, *v, *static_cast<int64_t*>(f.out))) return err;
                break;
            case Kind::optInteger: {
                auto& out = *static_cast<std::optional<int64_t>*>(f.out);
                if (null) {
                    out.reset();
                    break;
                }
                // Read into a local so that a failure leaves the caller's optional unchanged.
                int64_t n = 0;
                if (auto err = readInt(f.key, *v, n)) return err;
                out = n;
                break;
            }
            case Kind::optNumber: {
                auto& out = *static_cast<std::optional<double>*>(f.out);
                if (null) {
                    out.reset();
                    break;
                }
                if (!v->is_number()) return typeError(f.key, "数字", *v);
                // Integers are accepted too and converted; beyond 2^53 they may lose precision.
                out = v->get<double>();
                break;
            }
            case Kind::textList: {
                auto& out = *static_cast<std::vector<std::string>*>(f.out);
                if (null) {
                    out.clear();
                    break;
                }
                if (!v->is_array()) return typeError(f.key, "文本数组", *v);
                // Built aside and moved in at the end, so a bad element leaves the caller's list
                // as it was.
                std::vector<std::string> items;
                for (const auto& e : *v) {
                    // A null element keeps its place as an empty string: ["a",null,"b"] gives
                    // three items. The error below names the type of the offending element, not of
                    // the list.
                    if (e.is_null()) {
                        items.emplace_back();
                        continue;
                    }
                    if (!e.is_string()) return typeError(f.key, "文本数组", e);
                    items.push_back(e.get<std::string>());
                }
                out = std::move(items);
                break;
            }
        }
    }
    return std::nullopt;
}

Response badJSON(std::string_view decoderError) {
    return replyError(400, "请求不是合法的 json：" + std::string(decoderError));
}

}  // namespace zl::web
