// Differential: the one-pass channel-list reader against the simdjson DOM reading of the same
// bytes with their strings repaired. They must agree on the outcome and, for a complete list,
// on every record.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string_view>

#include "dom_channel_list.h"
#include "site/channel_list.h"

namespace {

const char* outcomeName(zl::ChannelListOutcome o) {
    switch (o) {
        case zl::ChannelListOutcome::malformed:
            return "malformed";
        case zl::ChannelListOutcome::refused:
            return "refused";
        case zl::ChannelListOutcome::incomplete:
            return "incomplete";
        case zl::ChannelListOutcome::complete:
            return "complete";
    }
    return "?";
}

std::map<int64_t, zl::liveRoom> contents(const zl::RoomTable& t) {
    std::map<int64_t, zl::liveRoom> m;
    t.forEach([&](int64_t uid, const zl::liveRoom& r) { m[uid] = r; });
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    // Reused across inputs as the program reuses them across passes.
    static zl::ChannelListReader reader;
    static zl::RoomTable got, want;
    std::string why;
    zl::ChannelListOutcome a = reader.read(body, got);
    zl::ChannelListOutcome b = zl::testing::readChannelListDom(body, want, &why);
    if (a != b) {
        std::fprintf(stderr, "outcome: reader %s (%s), dom %s (%s)\n", outcomeName(a),
                     reader.reason().c_str(), outcomeName(b), why.c_str());
        __builtin_trap();
    }
    if (a == zl::ChannelListOutcome::malformed && reader.reason().empty()) __builtin_trap();
    if (a != zl::ChannelListOutcome::complete && !got.empty()) __builtin_trap();
    if (a == zl::ChannelListOutcome::complete && contents(got) != contents(want)) {
        std::fprintf(stderr, "records differ: reader %zu, dom %zu\n", got.size(), want.size());
        __builtin_trap();
    }
    return 0;
}
