#pragma once
#include "web/http_types.h"

namespace zl::web {

// GET /: the embedded page; no token needed.
Response webuiHandler(const Request& req);

}  // namespace zl::web
