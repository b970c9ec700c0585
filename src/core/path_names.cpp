/*
 * Works on the text of a path alone and never asks the file system.
 */
#include "core/path_names.h"

namespace zl {

std::string fileNameOf(const std::string& path) {
    // Trailing slashes are left out first: "/r/a//" is read as "/r/a" and gives "a".
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    if (end == 0) return ".";
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return path.substr(0, end);
    // After the trimming above, a final slash can only be the root itself.
    if (slash == end - 1) return "/";
    return path.substr(slash + 1, end - slash - 1);
}

std::string withoutExt(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string extensionOf(const std::string& path) {
    // Going through fileNameOf keeps dots in folder names from counting.
    std::string name = fileNameOf(path);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? "" : name.substr(dot);
}

std::string withoutSuffix(std::string s, std::string_view suffix) {
    if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
    return s;
}

}  // namespace zl
