#pragma once
// The recorded-file routes: the list of both output folders, downloads and removal.
#include <string>

#include "files/files.h"
#include "web/http_types.h"

namespace zl::web {

// GET /api/files
Response filesHandler(const files::FileFolders& f, const Request& req);
// GET /api/file?dir=&name=&inline=
Response fileDownloadHandler(const files::FileFolders& f, const Request& req);
// POST /api/file/remove with {"dir", "name"}
Response fileRemoveHandler(const files::FileFolders& f, const Request& req);
// The removal once the body is decoded: every status of POST /api/file/remove after decoding.
Response fileRemove(const files::FileFolders& f, const std::string& kind, const std::string& name);

}  // namespace zl::web
