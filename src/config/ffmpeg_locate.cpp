/*
 * Finds an ffmpeg to run by trying the configured path first, then the PATH folders, then places
 * under the program's own folder, and returns the first entry that exists and is not a folder.
 * checkFFmpegPath judges the setting alone and takes no part in that search, so a setting it
 * complains about can still end in a usable ffmpeg from a later step.
 */
#include "config/ffmpeg_locate.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/fsutil.h"
#include "core/gotext.h"

namespace fs = std::filesystem;

namespace zl {
namespace {

bool entryExists(const fs::path& p) {
    return pathExists(p.string());
}
bool isFolder(const fs::path& p) {
    return isDirectory(p.string());
}
bool isFileEntry(const fs::path& p) {
    return entryExists(p) && !isFolder(p);
}

std::string lookPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return "";
    std::string all = path;
    size_t start = 0;
    // `<=` admits an empty last entry: "/a:" has size 3, start becomes 3 for a final pass, then
    // end + 1 makes it 4 and the loop stops.
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        fs::path dir = all.substr(start, end - start);
        start = end + 1;
        // An empty or relative entry would run whatever "ffmpeg" lies in the working folder.
        if (!dir.is_absolute()) continue;
        fs::path cand = dir / name;
        if (isFileEntry(cand) && ::access(cand.c_str(), X_OK) == 0) return cand.string();
    }
    return "";
}

}  // namespace

std::string getFFmpeg(const std::string& ffmpegPath, const std::string& exeDir) {
    std::string p = trimSpace(ffmpegPath);
    if (!p.empty()) {
        fs::path cand = p;
        if (p[0] != '/') {
            fs::path j = fs::path(exeDir) / p;
            // A relative setting such as "tools" is looked up beside the program first; when
            // nothing exists there, cand keeps p and fs::absolute below resolves it against the
            // working folder.
            if (j.string().starts_with("/") && entryExists(j)) cand = j;
        }
        std::error_code ec;
        auto abs = fs::absolute(cand, ec);
        if (!ec) cand = abs;
        if (isFolder(cand)) cand /= "ffmpeg";
        if (isFileEntry(cand)) return cand.string();
    }
    if (auto found = lookPath("ffmpeg"); !found.empty()) return found;
    for (const char* sub : {"", "bin", "ffmpeg", "ffmpeg/bin"}) {
        fs::path cand = fs::path(exeDir) / sub / "ffmpeg";
        if (isFileEntry(cand)) return cand.lexically_normal().string();
    }
    return "";
}

std::string checkFFmpegPath(const std::string& path) {
    std::string p = trimSpace(path);
    if (p.empty()) return "";
    if (!entryExists(p)) return "ffmpeg 路径不存在：" + p;
    if (isFolder(p) && !entryExists(fs::path(p) / "ffmpeg")) return "文件夹里没有找到 ffmpeg：" + p;
    return "";
}

}  // namespace zl
