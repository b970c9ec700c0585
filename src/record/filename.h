#pragma once
// Output names of recordings.
#include <functional>
#include <string>

#include "core/file_naming.h"

namespace zl {

// path + ext, unless that name is taken in its folder, in saveDir (where finished files go) or
// by `used` (names given out before, whose file may never have been made): then the first free
// "path (n)" + ext, and the clash is logged. Two runs that start within the same second must not
// write over each other, nor share a name that a merge would later take for both. The name
// returned is marked active (see core/active_files.h); the caller unmarks it when done.
std::string freeOutputPath(const std::string& path, const std::string& ext,
                           const std::string& saveDir,
                           const std::function<bool(const std::string&)>& used = {});

}  // namespace zl
