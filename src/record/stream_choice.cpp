/*
 * Looks up a live's streams, with retries, and picks one by bitrate. The live ID travels with the
 * URL, so the recorder can notice that the stream belongs to another live.
 */
#include "record/stream_choice.h"

#include <optional>

#include "core/gotext.h"
#include "zelvodanmu/zelvodanmu.h"

namespace zl {

Result<zelvodanmu::StreamInfo> SiteStreamSource::fetchStreamInfo(int64_t uid) {
    // The library logs "初始化失败：…" itself; its error text is the one shown to the user.
    auto live = zelvodanmu::NewZelvoLive({zelvodanmu::SetLiverUID(uid)});
    if (!live) return Error(live.error().message());
    return (*live)->GetStreamInfo();
}

// Scans from the end, so the closest fit relies on ascending bitrates: from 250, 400, 800, a limit
// of 500 gives 400, 100 falls back to 250, and 0 takes 800. The result points into list, which
// must outlive it.
const zelvodanmu::StreamURL* chooseStream(const std::vector<zelvodanmu::StreamURL>& list,
                                          int64_t bitrate) {
    if (list.empty()) return nullptr;
    if (bitrate <= 0) return &list.back();
    for (size_t i = list.size(); i-- > 0;)
        if (list[i].Bitrate <= bitrate) return &list[i];
    return &list.front();
}

Result<ChosenStream> getStreamURL(StreamSource& source, int64_t uid, int64_t bitrate,
                                  const Sleeper& sleep) {
    std::optional<zelvodanmu::StreamInfo> info;
    auto err = runThrice(
        [&]() -> Status {
            auto r = source.fetchStreamInfo(uid);
            if (!r) return r.error();
            info = std::move(*r);
            return std::nullopt;
        },
        sleep);
    // Past this check info is set, as success is reported only after filling it.
    if (err) return *err;
    const zelvodanmu::StreamURL* s = chooseStream(info->StreamList, bitrate);
    if (!s) return Error(goSprintf("uid 为%d的主播没有可用的直播源", uid));
    return ChosenStream{s->URL, s->QualityName, info->LiveID};
}

}  // namespace zl
