#pragma once
// Unpacking of gzip-encoded answers. Some servers label plain bodies as gzip, so bytes that
// are not gzip are read as received; a gzip body that unpacks past the size limit is a
// failure, since its compressed bytes are not the answer either.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "httpc/client.h"

namespace httpc {

enum class GunzipError {
    notGzip,   // not complete, valid gzip
    tooLarge,  // valid so far, but unpacks to more than the limit
};

// The unpacked bytes of `in` (one or more gzip members), at most `limit` of them. `pad` extra
// bytes of capacity are reserved for parsers that read past the end.
std::expected<std::string, GunzipError> gunzip(std::string_view in, size_t limit, size_t pad = 0);

// The body of an answer: unpacked when Content-Encoding is exactly "gzip" and the bytes are
// gzip, else as received. An error text (as bodyTooLarge gives) when unpacking passes `limit`.
std::expected<std::string, std::string> answerBody(Response&& r, size_t limit, size_t pad = 0);

}  // namespace httpc
