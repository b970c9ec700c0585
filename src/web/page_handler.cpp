/*
 * Copies the embedded page into the body of a 200 reply.
 */
#include "web/page_handler.h"

#include "web/page.h"

namespace zl::web {

Response webuiHandler(const Request&) {
    Response r;
    r.setHeader("Content-Type", "text/html; charset=utf-8");
    r.body.assign(pageHTML());
    return r;
}

}  // namespace zl::web
