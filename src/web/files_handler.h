#pragma once
// The recorded-file routes: the list of both output folders, downloads and removal.
#include <string>

#include "files/files.h"
#include "web/http_types.h"
#include "web/link_sign.h"

namespace zl::web {

// GET /api/files; with links, every entry carries a signed "link" to open it.
Response filesHandler(const files::FileFolders& f, const Request& req,
                      const LinkSigner* links = nullptr);
// GET /api/file?dir=&name=&inline=
Response fileDownloadHandler(const files::FileFolders& f, const Request& req);
// POST /api/file/remove with {"dir", "name"}
Response fileRemoveHandler(const files::FileFolders& f, const Request& req);
// The removal once the body is decoded: every status of POST /api/file/remove after decoding.
Response fileRemove(const files::FileFolders& f, const std::string& kind, const std::string& name);

}  // namespace zl::web
