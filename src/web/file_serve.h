#pragma once
// Static-file replies for a file that is already open and checked: content type, validators,
// conditional requests and single byte ranges. The body is handed to the server as the open
// descriptor, so the file is never read into memory.
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "core/unique_fd.h"
#include "web/http_types.h"

namespace zl::web {

// "attachment; filename*=UTF-8''" and the name percent-encoded.
std::string attachmentDisposition(std::string_view name);

// The content type for the name's extension; empty when the extension says nothing.
std::string contentTypeByExt(std::string_view name);

// HTTP date (IMF-fixdate) of Unix seconds, and its parse; -1 when the text is not one.
std::string httpDate(int64_t unixSeconds);
int64_t parseHTTPDate(std::string_view text);

// The byte range asked by a Range header for a file of `size` bytes.
struct ByteRange {
    enum Kind { whole, part, unsatisfiable } kind = whole;
    uint64_t offset = 0;
    uint64_t length = 0;
};
ByteRange parseRange(std::string_view header, uint64_t size);

// The reply for `req` from the open file `fd` (a regular file of `st`, named `name`). The
// size is taken at this moment: a file still being written is served as far as it goes now.
Response serveFile(const Request& req, UniqueFd fd, const struct stat& st, std::string_view name);

}  // namespace zl::web
