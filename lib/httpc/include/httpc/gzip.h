#pragma once
// Unpacking of gzip-encoded answers. Some servers label plain bodies as gzip, so bytes that
// are not gzip are read as received; a gzip body that unpacks past the size limit is a
// failure, since its compressed bytes are not the answer either.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "httpc/client.h"

namespace httpc {

enum class GunzipError {
    none,
    notGzip,   // not complete, valid gzip
    tooLarge,  // valid so far, but unpacks to more than the limit
};

// The unpacked bytes of `in` (one or more gzip members), at most `limit` of them; empty on
// failure, with the reason in *why when given. `pad` extra bytes of capacity are reserved for
// parsers that read past the end.
std::optional<std::string> gunzip(std::string_view in, size_t limit, size_t pad = 0,
                                  GunzipError* why = nullptr);

// Sets body to the answer's body: unpacked when Content-Encoding is exactly "gzip" and the
// bytes are gzip, else as received. Returns an error text (as bodyTooLarge gives) instead when
// the body, as received or unpacked, passes `limit`.
std::optional<std::string> answerBody(Response&& r, std::string& body, size_t limit,
                                      size_t pad = 0);

}  // namespace httpc
