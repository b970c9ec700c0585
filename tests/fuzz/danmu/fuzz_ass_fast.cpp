// The reader's hand-written forms of its three expressions against the expressions: on any
// text, the same answer, and no match only where the expression has none.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "danmu/ass_lines.h"
#include "danmu/ass_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto hand = zl::handAssClock(text);
    auto re = zl::parseAssClock(text);
    if (hand.has_value() != re.has_value()) __builtin_trap();
    if (hand && std::memcmp(&*hand, &*re, sizeof(double)) != 0) __builtin_trap();

    std::string_view hn, hu, rn, ru;
    bool h = zl::handAssSpeaker(text, hn, hu), r = zl::regexAssSpeaker(text, rn, ru);
    if (h != r || (h && (hn != rn || hu != ru))) __builtin_trap();

    for (int64_t fontSize : {int64_t(0), int64_t(1), int64_t(7), int64_t(60), INT64_MAX})
        for (bool nick : {false, true}) {
            auto lane = zl::handAssLane(text, fontSize, nick);
            if (lane.value_or(0) != zl::assLane(text, fontSize, nick)) __builtin_trap();
        }
    // the nick width by parts, for every split of the text into name and content
    const int64_t uid = size > 0 ? int64_t(data[0]) * 1000003 : 0;
    for (size_t cut = 0; cut <= size && cut < 16; ++cut)
        for (int64_t fontSize : {int64_t(0), int64_t(61), INT64_MAX, INT64_MIN}) {
            auto name = text.substr(0, cut), content = text.substr(cut);
            if (zl::nickTextWidth(name, uid, content, fontSize) !=
                zl::textWidth(zl::speakerText(name, uid, content), fontSize))
                __builtin_trap();
        }
    return 0;
}
