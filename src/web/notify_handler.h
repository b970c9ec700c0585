#pragma once
// POST /api/notify/test: a test notification to the typed or the saved receiver, sent while the
// request waits.
#include <string>

#include "notify/notify.h"
#include "web/http_types.h"

namespace zl::web {

struct NotifyTestForm {
    std::string url, token, group;
};

// The reply for a decoded form (an undecodable body is an empty form).
Response notifyTest(const NotifyTestForm& form, const notify::notifySetting& saved,
                    notify::NotifyClient& client);

// POST /api/notify/test
Response notifyTestHandler(const Request& req, const notify::notifySetting& saved,
                           notify::NotifyClient& client);

}  // namespace zl::web
