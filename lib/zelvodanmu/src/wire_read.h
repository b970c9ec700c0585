#pragma once
// Small readers shared by the payload handlers.
#include <fmt/format.h>

#include <string_view>

#include "zelvodanmu/danmu.h"
#include "zelvodanmu/error.h"
#include "zelvodanmu/zelvodanmu.h"

namespace zelvodanmu::detail {

template <class Msg>
Status parse(Msg& m, std::string_view bytes, std::string_view what) {
    if (!m.ParseFromArray(bytes.data(), int(bytes.size())))
        return Error(fmt::format("proto: cannot parse {}", what));
    return std::nullopt;
}

inline Error noUser(std::string_view what) {
    return Error(fmt::format("{} 里没有用户信息", what));
}

// The common part of a kind that has a userInfo sub-message.
template <class Wire>
Status common(const Wire& w, std::string_view what, DanmuCommon& out) {
    if (!w.has_userinfo()) return noUser(what);
    out.SendTime = w.sendtimems();
    out.UserInfo = NewUserInfo(w.userinfo());
    return std::nullopt;
}

}  // namespace zelvodanmu::detail
