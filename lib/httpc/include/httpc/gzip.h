#pragma once
// Unpacking of gzip-encoded answers. Callers decide what a failure means (both of ours fall
// back to the raw body, since some servers label plain bodies as gzip).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace httpc {

// The unpacked bytes of `in` (one or more gzip members), or empty when `in` is not complete,
// valid gzip or would unpack to more than `limit` bytes. `pad` extra bytes of capacity are
// reserved for parsers that read past the end.
std::optional<std::string> gunzip(std::string_view in, size_t limit, size_t pad = 0);

}  // namespace httpc
