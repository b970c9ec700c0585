#pragma once
// The envelopes every pushed packet comes in, read in place: the fields are views into the
// bytes they were read from, so a packet's payload is not copied once per layer. Each
// reader accepts and rejects exactly what the generated parser of the same message does
// (wire types, nesting, UTF-8 of string fields), so the views stand for that message.
#include <cstdint>
#include <string_view>

#include "zelvodanmu/packet.h"

namespace zelvodanmu::detail::wire {

bool readDownstream(std::string_view bytes, DownstreamView& out);

// ZtLiveScMessage.
struct ScMessage {
    std::string_view messageType, payload;
    int32_t compressionType = 0;
};
bool readScMessage(std::string_view bytes, ScMessage& out);

// ZtLiveScActionSignal: false, and nothing called, unless the whole message is well formed;
// then f(signalType, payload) for each payload of each item in order, until f returns false.
template <class F>
bool forEachActionPayload(std::string_view bytes, F&& f);

// ---- the readers' parts ----

enum WireType : uint8_t {
    kVarint = 0,
    kFixed64 = 1,
    kLength = 2,
    kStartGroup = 3,
    kEndGroup = 4,
    kFixed32 = 5
};

struct Field {
    uint32_t number = 0;
    WireType type = kVarint;
    uint64_t varint = 0;
    std::string_view bytes;  // a length-delimited field's contents
};

// Walks the fields of one message. next() gives the following field, skipping groups
// whole; false at the end or on malformed bytes, which ok() then tells apart.
class Fields {
  public:
    explicit Fields(std::string_view bytes, int depth = kMaxDepth) : p_(bytes), depth_(depth) {}
    bool next(Field& f);
    bool ok() const { return ok_; }
    int depth() const { return depth_; }

    // The nesting a reader may go into below the message it starts with.
    static constexpr int kMaxDepth = 100;

  private:
    bool fail() { return ok_ = false; }
    bool skipGroup(uint32_t number, int depth);
    std::string_view p_;
    int depth_;
    bool ok_ = true;
};

bool validUtf8(std::string_view s);

inline bool readItemType(std::string_view item, int depth, std::string_view& type) {
    Fields fs(item, depth);
    Field f;
    while (fs.next(f)) {
        if (f.type != kLength) continue;
        if (f.number == 1) {
            if (!validUtf8(f.bytes)) return false;
            type = f.bytes;
        }
    }
    return fs.ok();
}

template <class F>
bool forEachActionPayload(std::string_view bytes, F&& f) {
    // The whole message is checked first: a malformed one yields nothing, as a failed parse.
    for (int pass = 0; pass < 2; ++pass) {
        Fields items(bytes);
        Field item;
        while (items.next(item)) {
            if (item.number != 1 || item.type != kLength) continue;
            if (items.depth() < 1) return false;
            std::string_view type;
            if (!readItemType(item.bytes, items.depth() - 1, type)) return false;
            if (pass == 0) continue;
            Fields ps(item.bytes, items.depth() - 1);
            Field p;
            while (ps.next(p))
                if (p.number == 2 && p.type == kLength && !f(type, p.bytes)) return true;
        }
        if (!items.ok()) return false;
    }
    return true;
}

}  // namespace zelvodanmu::detail::wire
