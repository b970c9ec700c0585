/*
 * Turns the settings into absolute folder paths and vets record formats and subfolder names. The
 * folder functions build on one another: saveRootDir picks the configured directory or recordDir,
 * and the save folders append a subfolder to it. This is path arithmetic that creates no folder
 * and does not test whether one exists.
 */
#include "config/paths.h"

#include <array>
#include <filesystem>

#include "core/gotext.h"
#include "core/log.h"

namespace fs = std::filesystem;

namespace zl {
namespace {

bool isRecordFormat(const std::string& f) {
    return f == "mp4" || f == "flv" || f == "ts" || f == "mkv";
}

// Appending an absolute name replaces dir altogether, and normalizing folds ".." textually:
// "/data" with "../x" gives "/x".
std::string join(const std::string& dir, const std::string& name) {
    return (fs::path(dir) / name).lexically_normal().string();
}

}  // namespace

std::string absOrSelf(const std::string& path) {
    if (path.empty()) return "";
    std::error_code ec;
    auto p = fs::absolute(path, ec);
    if (ec) return path;
    p = p.lexically_normal();
    // "/data/" and "/data" name one folder; keep one spelling so paths compare equal
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p.string();
}

std::string saveRootDir(const configData& c, const std::string& recordDir) {
    return c.directory.empty() ? absOrSelf(recordDir) : absOrSelf(c.directory);
}

// Stays under recordDir even when c.directory is set; recordSaveDir follows c.directory, so the
// two can differ only in that case.
std::string recordingDir(const configData& c, const std::string& recordDir) {
    return join(absOrSelf(recordDir), c.recordSubdir);
}

std::string recordSaveDir(const configData& c, const std::string& recordDir) {
    return join(saveRootDir(c, recordDir), c.recordSubdir);
}

std::string mergeSaveDir(const configData& c, const std::string& recordDir) {
    if (!c.mergeOutputDir.empty()) return absOrSelf(c.mergeOutputDir);
    return join(saveRootDir(c, recordDir), c.mergeSubdir);
}

std::string normalizeRecordFormat(const std::string& format, std::string* warning) {
    std::string f = toLower(trimSpace(format));
    if (f.empty()) return "mp4";
    if (isRecordFormat(f)) return f;
    // The message quotes the format as it was given, not the trimmed and lowered f.
    std::string text =
        goSprintf("不支持的录播格式 %q，改用 %s（可选：mp4、flv、ts、mkv）", format, "mp4");
    if (warning)
        *warning = std::move(text);
    else
        lPrintWarn(text);
    return "mp4";
}

std::string recordFileExt(const std::string& recordFormat) {
    std::string f = toLower(trimSpace(recordFormat));
    return isRecordFormat(f) ? "." + f : ".mp4";
}

bool isBadSubdir(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return true;
    if (name.find_first_of("\\/:*?\"<>|") != std::string::npos) return true;
    // Windows drops trailing spaces and dots from names, so "rec." would end up as "rec".
    if (name.back() == ' ' || name.back() == '.') return true;
    static const std::array<const char*, 22> reserved = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
        "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    // Windows device names ignore case, so "con" has to match "CON".
    std::string up = toUpper(name);
    for (const char* r : reserved)
        if (up == r) return true;
    return false;
}

}  // namespace zl
