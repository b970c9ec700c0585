#pragma once
// Taking file names apart: the last element of a path, its extension, a known suffix.
#include <string>
#include <string_view>

namespace zl {

// The last element of a path ("/" for the root, "." for an empty path).
std::string fileNameOf(const std::string& path);
// The name without what follows its last dot ("a.b.flv" -> "a.b"); unchanged without a dot.
std::string withoutExt(const std::string& name);
// The extension of the last element, with its dot ("/r/a.b.flv" -> ".flv"); empty without one.
std::string extensionOf(const std::string& path);
// s without a final suffix, compared byte for byte; unchanged when it does not end so.
std::string withoutSuffix(std::string s, std::string_view suffix);

}  // namespace zl
