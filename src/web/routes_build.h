#pragma once
// The full route table's handlers: this module's own, and those other modules provide.
#include "web/api.h"
#include "web/chain.h"

namespace zl::web {

// Routes served by other modules; an empty one answers 501 until it is wired.
struct PeerHandlers {
    Handler notifyTest, files, file, fileRemove, mergeInfo, merge;
};

RouteHandlers buildRouteHandlers(Api& api, const PeerHandlers& peers);

}  // namespace zl::web
