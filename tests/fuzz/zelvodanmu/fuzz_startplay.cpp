// The start-play answer reader on arbitrary text, including the videoPlayRes JSON
// nested inside it, and the gift catalogue reader on the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zelvodanmu/log.h"
#include "zelvodanmu/site_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        zelvodanmu::setLogSink([](std::string_view) {});
        return true;
    }();
    (void)quiet;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto a = zelvodanmu::readStartPlay(text);
    if (a.ok()) {
        zelvodanmu::StreamInfo info = a->info;
        (void)zelvodanmu::readVideoPlayRes(a->videoPlayRes, info);
    }
    // The raw bytes as a videoPlayRes text too, so the inner reader is reached directly.
    zelvodanmu::StreamInfo direct;
    (void)zelvodanmu::readVideoPlayRes(text, direct);
    (void)zelvodanmu::readGiftList(text);
    return 0;
}
