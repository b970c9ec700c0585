#include "record/filename.h"

#include <filesystem>

#include "core/active_files.h"
#include "core/fsutil.h"
#include "core/log.h"

namespace fs = std::filesystem;

namespace zl {

std::string freeOutputPath(const std::string& path, const std::string& ext,
                           const std::string& saveDir,
                           const std::function<bool(const std::string&)>& used) {
    auto taken = [&](const std::string& candidate) {
        std::string name = fs::path(candidate).filename().string();
        return pathExists(candidate) ||
               (!saveDir.empty() && pathExists((fs::path(saveDir) / name).string())) ||
               (used && used(candidate));
    };
    // A name is reserved as an active file before ffmpeg creates it, so two runs choosing at
    // the same moment never share one.
    auto take = [&](const std::string& candidate) {
        return !taken(candidate) && activeFiles().claim(candidate);
    };
    std::string first = path + ext;
    if (take(first)) return first;
    for (int n = 1;; ++n) {
        std::string candidate = path + " (" + std::to_string(n) + ")" + ext;
        if (!take(candidate)) continue;
        lPrintWarnf("文件 %s 已经存在，本次录制改存为 %s", first, candidate);
        return candidate;
    }
}

}  // namespace zl
