/*
 * Answers the list, download and removal of recorded files by turning what the files:: calls
 * report into HTTP replies. The list reads the record folder, and the merge folder when it is a
 * different one, adds outputs still being made, sorts and writes JSON. Download and removal share
 * an order: resolve the folder kind and name to a path, turn away working-file names, then open or
 * remove and map a refusal to a status. Nothing is kept between requests; the folders come from
 * FileFolders each time.
 */
#include "web/files_handler.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

#include "core/active_files.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/work_files.h"
#include "files/checked_open.h"
#include "web/body_decoder.h"
#include "web/file_serve.h"

namespace zl::web {

namespace {

// A path that cannot be made absolute is returned as configured, so the list is still answered.
std::string absOr(const std::string& dir) {
    std::error_code ec;
    auto p = std::filesystem::absolute(dir, ec);
    return ec ? dir : p.lexically_normal().string();
}

constexpr const char* kNoFile = "文件不存在";

// The reply for a refused open or removal; none when the file was used.
std::optional<Response> refusalReply(const files::Outcome& o, const std::string& failPrefix) {
    switch (o.refusal) {
        case files::Refusal::none:
            return std::nullopt;
        case files::Refusal::outside:
            return replyError(400, files::kBadName);
        case files::Refusal::missing:
            return replyError(404, kNoFile);
        case files::Refusal::failed:
            break;
    }
    // A plain failure is the one refusal that leaves the switch; its error text follows the
    // caller's prefix.
    return replyError(500, failPrefix + o.error);
}

// Names the file routes answer for: not a burn's or merge's working file, and one they accept.
bool addressable(const files::FileFolders& f, const std::string& kind, const std::string& name) {
    return !isWorkFileName(name) && static_cast<bool>(files::resolveFile(f, kind, name));
}

// The user's files of one folder, plus the results being made there under a hidden name,
// shown under their final names.
void listFolder(const files::FileFolders& f, const std::string& dir, const std::string& kind,
                std::vector<files::fileEntry>& out) {
    // Names found on disk, so that an output in progress under the same final name is not listed
    // twice.
    std::set<std::string> names;
    for (auto& e : files::listFiles(dir)) {
        // The same two tests that download and removal make, so the list offers no name they would
        // turn away for its form.
        if (!addressable(f, kind, e.name)) continue;
        names.insert(e.name);
        e.dir = kind;
        out.push_back(std::move(e));
    }
    for (const auto& a : activeFiles().within(dir)) {
        std::string name = std::filesystem::path(a.path).filename().string();
        if (names.count(name) || !addressable(f, kind, name)) continue;
        // Size 0 and the present time stand in until the stat below succeeds; they stay when there
        // is no written name yet.
        files::fileEntry e{name, kind, 0, static_cast<int64_t>(::time(nullptr)), true};
        struct stat st {};
        // The bytes are going into writtenAs, so the size and time are read there and not under
        // the final name.
        if (!a.writtenAs.empty() && ::stat(a.writtenAs.c_str(), &st) == 0) {
            e.size = st.st_size;
            e.modTime = st.st_mtim.tv_sec;
        }
        out.push_back(std::move(e));
    }
}

// The live's start from the time a recording's name begins with ("2024-05-01 20-30-05 …"),
// read in the program's own zone; 0 when the name begins otherwise.
int64_t nameStart(const std::string& name) {
    struct tm t {};
    int used = 0;
    // %n gives the characters consumed: 10 for the date, 1 blank, 8 for the time, 1 blank, so 20.
    // "2024-5-01 20-30-05 x" stops at 19, and so does a name with no blank after the seconds; both
    // give 0.
    if (std::sscanf(name.c_str(), "%4d-%2d-%2d %2d-%2d-%2d %n", &t.tm_year, &t.tm_mon, &t.tm_mday,
                    &t.tm_hour, &t.tm_min, &t.tm_sec, &used) != 6 ||
        used != 20)
        return 0;
    // struct tm counts years from 1900 and months from 0: 2024-05 becomes 124 and 4.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // A negative value makes mktime work out whether summer time applied on that date.
    t.tm_isdst = -1;
    time_t v = ::mktime(&t);
    return v < 0 ? 0 : static_cast<int64_t>(v);
}

}  // namespace

Response filesHandler(const files::FileFolders& f, const Request&, const LinkSigner* links) {
    const std::string S = f.recordSaveDir(), M = f.mergeSaveDir();
    std::vector<files::fileEntry> all;
    listFolder(f, S, "record", all);
    // Compared in normalized form, so one folder configured in two spellings is not listed twice.
    if (normalizePath(M) != normalizePath(S)) listFolder(f, M, "merge", all);
    files::sortEntries(all);

    files::DiskSpace space;
    // Unknown disk space is just logged: the reply then carries the defaults of DiskSpace and the
    // file list is still sent.
    if (auto d = files::diskSpace(f.saveRootDir()); d)
        space = *d;
    else
        lPrintWarnf("获取磁盘剩余空间失败：%v", d.error().message());

    nlohmann::ordered_json doc;
    doc["recordDir"] = absOr(S);
    doc["mergeDir"] = absOr(M);
    doc["free"] = space.free;
    doc["total"] = space.total;
    doc["files"] = nlohmann::ordered_json::array();
    for (const auto& e : all) {
        nlohmann::ordered_json j;
        j["name"] = e.name;
        j["dir"] = e.dir;
        j["size"] = e.size;
        j["modTime"] = e.modTime;
        j["inUse"] = e.inUse;
        j["start"] = nameStart(e.name);
        if (links) j["link"] = links->fileLink(e.dir, e.name);
        doc["files"].push_back(std::move(j));
    }
    return replyJSON(goJSON(doc) + "\n");
}

Response fileDownloadHandler(const files::FileFolders& f, const Request& req) {
    const std::string kind = req.query("dir").value_or("");
    const std::string name = req.query("name").value_or("");
    auto full = files::resolveFile(f, kind, name);
    if (!full) return replyError(400, full.error().message());
    // A working file's name is answered like a missing file, after a bad kind or name has already
    // had its 400.
    if (isWorkFileName(name)) return replyError(404, kNoFile);
    files::OpenedFile opened = files::openInFolder(*full);
    if (auto refused = refusalReply(opened, "打开文件失败：")) return std::move(*refused);
    // inline=1 counts for playable files alone; another type is still sent as an attachment.
    const bool playInline = req.query("inline").value_or("") == "1" && files::playableFile(name);
    Response r = serveFile(req, std::move(opened.fd), opened.st, name);
    // Other statuses go out as serveFile made them, without a file name to save under.
    if (!playInline && (r.status == 200 || r.status == 206))
        r.setHeader("Content-Disposition", attachmentDisposition(name));
    return r;
}

Response fileRemove(const files::FileFolders& f, const std::string& kind, const std::string& name) {
    auto full = files::resolveFile(f, kind, name);
    if (!full) return replyError(400, full.error().message());
    if (isWorkFileName(name)) return replyError(404, kNoFile);
    // A file being recorded or merged is refused with 409 before anything on disk is touched.
    if (isFileActive(*full)) return replyError(409, "这个文件正在录制或合并中，不能删除");
    files::Removal gone = files::removeInFolder(*full);
    if (auto refused = refusalReply(gone, "删除失败：")) return std::move(*refused);
    lPrintf("通过 web UI 删除了文件 %s（%d 字节）", *full, gone.size);
    return replyTrue();
}

Response fileRemoveHandler(const files::FileFolders& f, const Request& req) {
    std::string kind, name;
    if (auto err = BodyFields().text("dir", kind).text("name", name).decode(req))
        return badJSON(*err);
    return fileRemove(f, kind, name);
}

}  // namespace zl::web
