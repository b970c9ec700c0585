#pragma once
// Test helpers: a protobuf wire reader/writer written from the wire format alone
// (independent of the generated code), and a capture of the library's log lines.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zelvodanmu/log.h"

namespace wire {

struct Field {
    uint32_t number = 0;
    int type = 0;       // 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
    uint64_t num = 0;   // varint / fixed value
    std::string bytes;  // length-delimited content
};

inline bool readVarint(std::string_view& in, uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (in.empty()) return false;
        uint8_t b = uint8_t(in[0]);
        in.remove_prefix(1);
        v |= uint64_t(b & 0x7f) << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

// Fields in wire order; an empty list with ok=false on malformed input.
inline std::vector<Field> parse(std::string_view in, bool* ok = nullptr) {
    std::vector<Field> out;
    if (ok) *ok = true;
    while (!in.empty()) {
        uint64_t tag;
        Field f;
        if (!readVarint(in, tag)) goto bad;
        f.number = uint32_t(tag >> 3);
        f.type = int(tag & 7);
        switch (f.type) {
            case 0:
                if (!readVarint(in, f.num)) goto bad;
                break;
            case 1:
            case 5: {
                size_t n = f.type == 1 ? 8 : 4;
                if (in.size() < n) goto bad;
                for (size_t i = 0; i < n; ++i) f.num |= uint64_t(uint8_t(in[i])) << (8 * i);
                in.remove_prefix(n);
                break;
            }
            case 2: {
                uint64_t n;
                if (!readVarint(in, n) || n > in.size()) goto bad;
                f.bytes = std::string(in.substr(0, n));
                in.remove_prefix(n);
                break;
            }
            default:
                goto bad;
        }
        out.push_back(std::move(f));
    }
    return out;
bad:
    if (ok) *ok = false;
    return {};
}

// Field numbers in wire order.
inline std::vector<uint32_t> numbers(std::string_view in) {
    std::vector<uint32_t> v;
    for (auto& f : parse(in)) v.push_back(f.number);
    return v;
}

// The single field with that number (first one); a default Field when absent.
inline Field get(std::string_view in, uint32_t number) {
    for (auto& f : parse(in))
        if (f.number == number) return f;
    return {};
}

inline void putVarint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out += char((v & 0x7f) | 0x80);
        v >>= 7;
    }
    out += char(v);
}

// Builder for hand-made messages: m.v(1, 5).s(2, "text").
struct Msg {
    std::string out;
    Msg& v(uint32_t n, uint64_t value) {
        putVarint(out, uint64_t(n) << 3 | 0);
        putVarint(out, value);
        return *this;
    }
    Msg& s(uint32_t n, std::string_view value) {
        putVarint(out, uint64_t(n) << 3 | 2);
        putVarint(out, value.size());
        out.append(value);
        return *this;
    }
    Msg& f32(uint32_t n, uint32_t value) {
        putVarint(out, uint64_t(n) << 3 | 5);
        for (int i = 0; i < 4; ++i) out += char(value >> (8 * i) & 0xff);
        return *this;
    }
    Msg& f64(uint32_t n, uint64_t value) {
        putVarint(out, uint64_t(n) << 3 | 1);
        for (int i = 0; i < 8; ++i) out += char(value >> (8 * i) & 0xff);
        return *this;
    }
    operator std::string() const { return out; }
    operator std::string_view() const { return out; }
};

}  // namespace wire

// Collects the library's log lines (timestamp stripped) while alive.
class LogCapture {
  public:
    LogCapture() {
        old_ = zelvodanmu::setLogSink([this](std::string_view line) {
            std::lock_guard lock(mu_);
            // "2006/01/02 15:04:05 " is 20 bytes.
            lines_.emplace_back(line.size() >= 20 ? line.substr(20) : line);
        });
    }
    ~LogCapture() { zelvodanmu::setLogSink(std::move(old_)); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    zelvodanmu::LogSink old_;
};

inline std::string fromHex(std::string_view hex) {
    std::string out;
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(nib(hex[i]) << 4 | nib(hex[i + 1]));
    return out;
}
