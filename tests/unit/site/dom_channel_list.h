#pragma once
// The channel-list reading as the simdjson DOM parser does it on the answer with its strings
// repaired and its numbers out of range read as null, kept as the reference the one-pass reader is
// compared with (unit tests and the differential fuzz target).
#include <string>
#include <string_view>

#include "site/channel_list.h"
#include "site/room_table.h"

namespace zl::testing {

// Same contract as ChannelListReader::read; reason gets the parser's message when malformed.
ChannelListOutcome readChannelListDom(std::string_view body, RoomTable& out,
                                      std::string* reason = nullptr);

}  // namespace zl::testing
