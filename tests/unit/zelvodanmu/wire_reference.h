#pragma once
// The in-place readers against the generated parser of the same message, on the same bytes:
// what each accepts, and every field it reads.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire_view.h"
#include "zelvodanmu/proto/basic.pb.h"
#include "zelvodanmu/proto/live_command.pb.h"

namespace wire_ref {

namespace zw = zelvodanmu::detail::wire;

inline std::string verdict(bool a, bool b) {
    return std::string(a ? "accepts" : "rejects") + " where the parser " +
           (b ? "accepts" : "rejects");
}

// Empty when the three readers agree with the parser on bytes; else what differs.
inline std::string mismatch(std::string_view bytes) {
    const int n = int(bytes.size());
    {
        ZelvoDanmu::Im::Basic::DownstreamPayload m;
        zelvodanmu::DownstreamView v;
        const bool want = m.ParseFromArray(bytes.data(), n), got = zw::readDownstream(bytes, v);
        if (want != got) return "DownstreamPayload: " + verdict(got, want);
        if (want && (v.command != m.command() || v.payloadData != m.payloaddata() ||
                     v.errorMsg != m.errormsg() || v.errorData != m.errordata() ||
                     v.errorCode != m.errorcode()))
            return "DownstreamPayload: a field differs";
    }
    {
        ZelvoDanmu::ZtLiveScMessage m;
        zw::ScMessage v;
        const bool want = m.ParseFromArray(bytes.data(), n), got = zw::readScMessage(bytes, v);
        if (want != got) return "ZtLiveScMessage: " + verdict(got, want);
        if (want && (v.messageType != m.messagetype() || v.payload != m.payload() ||
                     v.compressionType != int32_t(m.compressiontype())))
            return "ZtLiveScMessage: a field differs";
    }
    {
        ZelvoDanmu::ZtLiveScActionSignal m;
        std::vector<std::pair<std::string, std::string>> want, got;
        const bool wantOk = m.ParseFromArray(bytes.data(), n);
        if (wantOk)
            for (const auto& item : m.item())
                for (const auto& p : item.payload()) want.emplace_back(item.signaltype(), p);
        const bool gotOk =
            zw::forEachActionPayload(bytes, [&](std::string_view t, std::string_view p) {
                got.emplace_back(t, p);
                return true;
            });
        if (wantOk != gotOk) return "ZtLiveScActionSignal: " + verdict(gotOk, wantOk);
        if (!gotOk && !got.empty()) return "ZtLiveScActionSignal: payloads of a rejected message";
        if (want != got) return "ZtLiveScActionSignal: the payloads differ";
    }
    return {};
}

}  // namespace wire_ref
