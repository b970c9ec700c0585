/*
 * Checks a settings record, completes it and prepares the output folders. validateConfig stops at
 * the first bad value but edits the record as it goes, so after an error it may be partly
 * completed. checkConfig acts outside the record only once that has passed: first it logs the
 * warnings, then it creates the folders.
 */
#include "config/check.h"

#include "config/ffmpeg_locate.h"
#include "config/paths.h"
#include "core/fsutil.h"
#include "core/gotext.h"
#include "core/log.h"

namespace zl {

Status validateConfig(configData& c, std::vector<std::string>& warnings) {
    const char* file = "config.json";
    for (const auto& u : c.uids)
        if (u.uid <= 0) return Error("config.json里的 uid 必须大于 0");
    if (!(c.webPort == 0 || (c.webPort > 1023 && c.webPort < 65536)))
        return Error("config.json里的 webPort 必须为 0（不启动 web UI）或者大于 1023 且少于 65536");
    if (!c.directory.empty() && !isDirectory(c.directory))
        return Error(goSprintf("%s里的directory必须是存在的文件夹：%s", file, c.directory));
    if (!c.mergeOutputDir.empty() && !isDirectory(c.mergeOutputDir))
        return Error(
            goSprintf("%s里的mergeOutputDir必须是存在的文件夹：%s", file, c.mergeOutputDir));
    if (c.mergeBitrate < 0) return Error(goSprintf("%s里的mergeBitrate不能小于 0", file));
    if (c.defaultBitrate < 0) return Error(goSprintf("%s里的defaultBitrate不能小于 0", file));
    // Names made only of blanks count as empty. The defaults must be in place before the checks
    // below, which compare and inspect the final names.
    if (trimSpace(c.recordSubdir).empty()) c.recordSubdir = "record";
    if (trimSpace(c.mergeSubdir).empty()) c.mergeSubdir = "merged";
    if (isBadSubdir(c.recordSubdir))
        return Error(
            goSprintf("%s里的recordSubdir不能包含路径分隔符或非法字符：%s", file, c.recordSubdir));
    if (isBadSubdir(c.mergeSubdir))
        return Error(
            goSprintf("%s里的mergeSubdir不能包含路径分隔符或非法字符：%s", file, c.mergeSubdir));
    // Equal names are refused only while mergeOutputDir is empty; with it set, both may be the
    // same.
    if (c.recordSubdir == c.mergeSubdir && c.mergeOutputDir.empty())
        return Error(goSprintf("%s里的recordSubdir和mergeSubdir不能相同", file));
    std::string formatWarning;
    c.recordFormat = normalizeRecordFormat(c.recordFormat, &formatWarning);
    if (!formatWarning.empty()) warnings.push_back(std::move(formatWarning));
    // A bad path is not an error: it is reported as a warning and cleared, so the rest of the
    // settings stay usable.
    if (auto problem = checkFFmpegPath(c.ffmpegPath); !problem.empty()) {
        warnings.push_back(
            goSprintf("%s里的ffmpegPath不可用，将改为自动查找 ffmpeg：%s", file, problem));
        c.ffmpegPath.clear();
    }
    // before the folders are made: a rejected edit leaves nothing behind
    for (const auto& u : c.uids)
        if (u.bitrate < 0) return Error(goSprintf("%s里的uid %d的bitrate不能小于 0", file, u.uid));
    return std::nullopt;
}

Status checkConfig(configData& c, const std::string& recordDir) {
    std::vector<std::string> warnings;
    if (auto err = validateConfig(c, warnings)) return err;
    // Logged before the folders are made, so the warnings appear even if creating one fails.
    for (const auto& w : warnings) lPrintWarn(w);
    for (const auto& dir :
         {recordingDir(c, recordDir), recordSaveDir(c, recordDir), mergeSaveDir(c, recordDir)})
        if (auto err = mkdirAll(dir, 0755))
            return Error(goSprintf("创建文件夹 %s 失败：%v", dir, *err));
    return std::nullopt;
}

}  // namespace zl
