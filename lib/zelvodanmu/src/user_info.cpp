// User records from the wire, with the medal read from the badge's JSON text.
#include "zelvodanmu/log.h"
#include "zelvodanmu/proto/live_signal.pb.h"
#include "zelvodanmu/site_api.h"
#include "zelvodanmu/zelvodanmu.h"

namespace zelvodanmu {
namespace {

namespace zd = ZelvoDanmu;

// Copies the known fields of "medalInfo" into medal and leaves the others as they were. Text that
// doesn't parse is logged; JSON without a "medalInfo" object is passed over silently.
void readMedal(const std::string& badge, MedalInfo& medal) {
    auto doc = parseJSON(badge);
    if (!doc) {
        logPrintf("分析守护徽章的json数据出现错误：%v", doc.error().message());
        return;
    }
    if (!doc->is_object()) return;
    auto it = doc->find("medalInfo");
    if (it == doc->end() || !it->is_object()) return;
    for (const auto& [key, v] : it->items()) {
        // Key and type are tested together, so a known key with an unexpected type ends in the log
        // branch: for "level":"7" the string is logged and medal.Level stays unchanged.
        if (key == "uperId" && v.is_number_integer()) {
            medal.UperID = v.get<int64_t>();
        } else if (key == "userId" && v.is_number_integer()) {
            medal.UserID = v.get<int64_t>();
        } else if (key == "clubName" && v.is_string()) {
            medal.ClubName = v.get<std::string>();
        } else if (key == "level" && v.is_number_integer()) {
            medal.Level = v.get<int64_t>();
        } else {
            logPrintf("守护徽章里出现未处理的key和value：%s %s", key, v.dump());
        }
    }
}

}  // namespace

UserInfo NewUserInfo(const zd::ZtLiveUserInfo& u) {
    UserInfo out;
    out.UserID = u.userid();
    out.Nickname = u.nickname();
    // Only the first avatar is used; with none, Avatar keeps its default.
    if (u.avatar_size() > 0) out.Avatar = u.avatar(0).url();
    if (u.has_useridentity()) out.ManagerType = ManagerType(u.useridentity().managertype());
    // An empty badge is normal for a user without a medal, and skipping it avoids a parse error in
    // the log.
    if (!u.badge().empty()) readMedal(u.badge(), out.Medal);
    return out;
}

}  // namespace zelvodanmu
