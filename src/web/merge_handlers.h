#pragma once
// The manual merge's two routes: the request body decoded, the merge's answers mapped to
// 200 / 400 / 409.
#include "merge/manual_merge.h"
#include "web/http_types.h"

namespace zl::web {

Response mergeInfoHandler(const ManualMerge& merge, const Request& req);
Response mergeHandler(ManualMerge& merge, const Request& req);

}  // namespace zl::web
