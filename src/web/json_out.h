#pragma once
// Appends JSON text straight into a reply body, written exactly as goJSON writes the same
// values (<, > and & escaped, U+2028/U+2029 escaped, bad UTF-8 replaced). For documents that
// are large and asked for often, where building a JSON tree first costs most of the time.
#include <cstdint>
#include <string>
#include <string_view>

namespace zl::web {

void appendJSONString(std::string& out, std::string_view s);

// A flat writer for objects and arrays; the caller keeps the nesting right.
class JsonOut {
  public:
    // atStart false: out already holds an element of the object or array being written.
    explicit JsonOut(std::string& out, bool atStart = true) : out_(out), first_(atStart) {}
    JsonOut& beginObject();
    JsonOut& endObject();
    JsonOut& beginArray();
    JsonOut& endArray();
    // k is a plain ASCII name; then exactly one value follows.
    JsonOut& key(std::string_view k);
    JsonOut& value(std::string_view s);
    JsonOut& value(const char* s) { return value(std::string_view(s)); }
    JsonOut& value(const std::string& s) { return value(std::string_view(s)); }
    JsonOut& value(bool b);
    JsonOut& value(int64_t n);
    JsonOut& value(double d);
    JsonOut& null();
    // A value already written as JSON text.
    JsonOut& raw(std::string_view json);

  private:
    void comma();
    std::string& out_;
    bool first_ = true;
};

}  // namespace zl::web
