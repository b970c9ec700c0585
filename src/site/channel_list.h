#pragma once
// A one-pass reader of the channel-list answer. It walks the text once with a small fixed
// stack, checks the answer's JSON grammar (with the nesting limit of the DOM parser used
// elsewhere), and keeps only what a refresh needs, so a pass allocates nothing beyond the
// records it fills (plus scratch for the few strings that carry escapes).
// What is not kept is not judged, since one odd value in one live must not cost the whole
// list: the contents of strings not kept are not examined, nor the size of numbers not kept
// (a kept one out of range reads as unusable). Kept texts are repaired as
// zelvodanmu::repairJSONStrings repairs them (invalid UTF-8, unpaired surrogate escapes and
// backslashes that start no escape become U+FFFD; raw control bytes stay).
// Not thread-safe: one reader per caller, reused from pass to pass.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "site/room_table.h"

namespace zl {

enum class ChannelListOutcome {
    malformed,   // not JSON; reason() says why
    refused,     // JSON, but no `channelListData` object with `result` 0
    incomplete,  // `pcursor` is not "no_more": the site has more lives than were asked for
    complete,    // the lives are in the table
};

class ChannelListReader {
  public:
    // Non-empty arrays and objects may nest this deep, exclusive (empty ones do not count).
    static constexpr size_t kMaxDepth = 1024;

    // Reads one answer. The table is cleared first and holds the lives only on complete;
    // lives without a positive integer `authorId` are left out, a later duplicate uid wins.
    ChannelListOutcome read(std::string_view body, RoomTable& out);
    // Why the last read was malformed.
    const std::string& reason() const { return reason_; }

  private:
    ChannelListOutcome walk(std::string_view body, RoomTable& out);
    ChannelListOutcome fail(const char* at, const char* what);
    // The text of kept string contents [s, q), decoded and repaired into buf when needed.
    std::string_view kept(const char* s, const char* q, bool escaped, std::string& buf);

    const char* begin_ = nullptr;
    std::string reason_;
    // Decoded copies of kept strings that carry escapes; plain ones are viewed in place.
    std::string key_, title_, liveID_, name_, cursor_, repaired_;
    bool bodyValid_ = true;  // the whole answer is valid UTF-8
    std::array<uint8_t, kMaxDepth> stack_{};
};

}  // namespace zl
