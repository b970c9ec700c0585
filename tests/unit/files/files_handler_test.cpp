/*
 * Runs the listing, download and delete handlers against real temporary folders and checks status,
 * body, headers and what is left on disk. Site supplies the record and merge folders through
 * callbacks that read its strings at call time, so a test can repoint them between requests. Two
 * pieces of state lie outside Site: the marks on files in use, which block deletion and show as
 * inUse, and the log buffer, which is read from a position noted before the action under test.
 */
#include "web/files_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/active_files.h"
#include "core/log.h"
#include "tmpdir.h"

using namespace zl;
using namespace zl::web;
namespace fs = std::filesystem;

namespace {

// The merge folder lies inside the record folder, so the record folder also holds a directory
// entry named "merged", which the tests use as a name that is no file. Member order matters: tmp
// must exist before the paths built from it.
struct Site {
    TmpDir tmp;
    std::string rec = tmp.str("rec"), merged = tmp.str("rec/merged"), root = tmp.str();
    // The callbacks capture this and return the current strings, so assigning s.rec or s.merged
    // redirects the next call. They stay bound to this one object; a copied Site would still read
    // the paths of the first.
    files::FileFolders f{[this] { return rec; }, [this] { return merged; },
                         [this] { return root; }};
    // Creating the inner folder creates rec as its parent.
    Site() { fs::create_directories(merged); }

    void put(const std::string& path, const std::string& content, time_t mtime) {
        spit(path, content);
        struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
    }
    // The query goes in raw, so callers must percent-encode it themselves, as in
    // "..%2Fsecret.txt".
    Response get(const std::string& query, HeaderList headers = {}) {
        Request r;
        r.method = "GET";
        r.rawQuery = query;
        r.headers = std::move(headers);
        return fileDownloadHandler(f, r);
    }
};

// Takes a total noted earlier from the buffer's snapshot, so that lines logged before the action
// cannot satisfy a check.
std::string logSince(int64_t mark) {
    return logBuffer().since(mark).str;
}

}  // namespace

TEST(FilesHandler, BothFoldersNewestFirstWithDiskFigures) {
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    Site s;
    s.put(s.rec + "/2024-05-01 20-30-05 主播 标题.mp4", "video", 1700000100);
    s.put(s.rec + "/2024-05-01 20-30-05 主播 标题.ass", "ass", 1700000100);
    s.put(s.merged + "/2024-05-01 20-30-05 主播 标题.merged.mp4", "m", 1700000200);
    s.put(s.rec + "/<old>&.flv", "o", 1600000000);
    // The mark is needed only during the listing and is cleared before the checks, because a
    // failing ASSERT returns at once and would leave it set.
    markFileActive(s.rec + "/2024-05-01 20-30-05 主播 标题.mp4", true);
    Response r = filesHandler(s.f, Request{});
    markFileActive(s.rec + "/2024-05-01 20-30-05 主播 标题.mp4", false);

    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
    ASSERT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.back(), '\n');
    // Looked for in the raw body, since parsing would turn the escapes back into <, > and &.
    EXPECT_NE(r.body.find("\\u003cold\\u003e\\u0026.flv"), std::string::npos);
    // The ordered variant keeps the keys as they were sent; plain json would sort them and hide a
    // changed order.
    auto j = nlohmann::ordered_json::parse(r.body);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"recordDir", "mergeDir", "free", "total", "files"}));
    EXPECT_EQ(j["recordDir"], s.rec);
    EXPECT_EQ(j["mergeDir"], s.merged);
    EXPECT_GT(j["total"].get<uint64_t>(), 0u);

    auto& files = j["files"];
    ASSERT_EQ(files.size(), 4u);
    // The start is read from the name in the program's zone (UTC+8 here).
    EXPECT_EQ(files[0].dump(),
              R"({"name":"2024-05-01 20-30-05 主播 标题.merged.mp4","dir":"merge","size":1,)"
              R"("modTime":1700000200,"inUse":false,"start":1714566605})");
    // "<old>&.flv" has no leading date, so its start is 0.
    EXPECT_EQ(files[3]["start"], 0);
    EXPECT_EQ(files[1]["name"], "2024-05-01 20-30-05 主播 标题.ass");  // same second: by name
    EXPECT_EQ(files[2]["name"], "2024-05-01 20-30-05 主播 标题.mp4");
    EXPECT_EQ(files[2]["dir"], "record");
    EXPECT_EQ(files[2]["inUse"], true);
    EXPECT_EQ(files[3]["name"], "<old>&.flv");
}

TEST(FilesHandler, SameFolderListedOnceAndDiskFailureStillLists) {
    Site s;
    // Another spelling of the record folder: comparing the strings alone would list a.mp4 twice.
    s.merged = s.rec + "/./";
    // A path that does not exist makes statvfs fail; the reply must then carry zeros for the disk
    // figures, log a warning and still list the files.
    s.root = s.tmp.str("no/such/root");
    s.put(s.rec + "/a.mp4", "a", 1700000000);
    int64_t mark = logBuffer().snapshot().total;
    Response r = filesHandler(s.f, Request{});
    auto j = nlohmann::json::parse(r.body);
    ASSERT_EQ(j["files"].size(), 1u);
    EXPECT_EQ(j["files"][0]["dir"], "record");
    EXPECT_EQ(j["free"], 0);
    EXPECT_EQ(j["total"], 0);
    EXPECT_NE(logSince(mark).find("[WARN] 获取磁盘剩余空间失败：statvfs " + s.root),
              std::string::npos);

    // Folders that do not exist give an empty array, not null and not an error.
    s.rec = s.tmp.str("gone");
    s.merged = s.tmp.str("gone2");
    EXPECT_EQ(nlohmann::json::parse(filesHandler(s.f, Request{}).body)["files"],
              nlohmann::json::array());
}

TEST(FilesHandler, WorkingFilesHiddenAndTheResultBeingMadeShownUnderItsName) {
    Site s;
    const std::string out = s.merged + "/场次_弹幕合并.mp4";
    const std::string temp = s.merged + "/.zelvolive_burn_0123456789abcdef.mp4";
    s.put(temp, "half-made", 1700000300);
    s.put(s.rec + "/zelvolive_chunk_77_0.mp4", "chunk", 1700000300);
    // Download refuses names with a backslash, so listing this one would offer a file that cannot
    // be fetched.
    s.put(s.rec + "/a\\b.mp4", "unreachable", 1700000300);
    s.put(s.rec + "/kept.mp4", "kept", 1700000000);
    // Marks the final name as in use although no file of that name exists on disk in this test.
    ActiveMark mark(out);
    // Flattens each entry to "dir name size flag", so one comparison covers content and order.
    auto listed = [&s] {
        std::vector<std::string> rows;
        auto doc = nlohmann::json::parse(filesHandler(s.f, Request{}).body);
        for (auto& e : doc["files"])
            rows.push_back(e["dir"].get<std::string>() + " " + e["name"].get<std::string>() + " " +
                           std::to_string(e["size"].get<int64_t>()) + " " +
                           (e["inUse"].get<bool>() ? "inUse" : "-"));
        return rows;
    };
    {
        // While this object lives, the result is listed with the size of the temporary file:
        // "half-made" is 9 bytes. The temporary name itself stays hidden, as do the chunk and the
        // backslash name.
        WrittenAs writing(out, temp);
        EXPECT_EQ(listed(), (std::vector<std::string>{"merge 场次_弹幕合并.mp4 9 inUse",
                                                      "record kept.mp4 4 -"}));
        // Not deletable while it is made, and its working files are no one's to take.
        EXPECT_EQ(fileRemove(s.f, "merge", "场次_弹幕合并.mp4").status, 409);
        // Working files are answered as not found, not as busy, for deletion and download alike.
        EXPECT_EQ(fileRemove(s.f, "merge", fs::path(temp).filename().string()).status, 404);
        EXPECT_EQ(fileRemove(s.f, "record", "zelvolive_chunk_77_0.mp4").status, 404);
        EXPECT_EQ(s.get("dir=merge&name=.zelvolive_burn_0123456789abcdef.mp4").status, 404);
    }
    // Before the burn has a file of its own the name still shows, empty.
    EXPECT_EQ(listed().front(), "merge 场次_弹幕合并.mp4 0 inUse");
    // The refused deletions must not have touched the files.
    EXPECT_TRUE(fs::exists(temp));
    EXPECT_TRUE(fs::exists(s.rec + "/zelvolive_chunk_77_0.mp4"));
}

TEST(FileDownload, RefusalsAndInlinePlaying) {
    Site s;
    s.put(s.rec + "/a.flv", "flv", 1700000000);
    s.put(s.rec + "/B.MP4", "mp4", 1700000000);
    s.put(s.merged + "/m.mp4", "merged", 1700000000);
    s.put(s.tmp.str("secret.txt"), "secret", 1700000000);
    fs::create_symlink(s.tmp.str("secret.txt"), s.rec + "/leak.mp4");
    // Separators are refused after decoding: %2F is a slash and %5C a backslash. A symbolic link
    // counts as a bad name (400), while a directory counts as missing (404). The last row shows
    // that a file in the record folder is not found through dir=merge.
    struct Case {
        std::string query;
        int status;
        std::string body;
    } cases[] = {
        {"dir=record", 400, "缺少文件名\n"},       {"name=..", 400, "文件名不合法\n"},
        {"name=.", 400, "文件名不合法\n"},         {"name=..%2Fsecret.txt", 400, "文件名不合法\n"},
        {"name=x%2Fa.flv", 400, "文件名不合法\n"}, {"name=x%5Ca.flv", 400, "文件名不合法\n"},
        {"name=leak.mp4", 400, "文件名不合法\n"},  {"name=none.mp4", 404, "文件不存在\n"},
        {"name=merged", 404, "文件不存在\n"},      {"dir=merge&name=a.flv", 404, "文件不存在\n"},
    };
    for (const auto& c : cases) {
        Response r = s.get(c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        EXPECT_EQ(r.body, c.body) << c.query;
        EXPECT_FALSE(r.file) << c.query;
    }

    // inline=1 has no effect on an flv, which is still sent as an attachment.
    Response flv = s.get("name=a.flv&inline=1");
    EXPECT_EQ(flv.status, 200);
    EXPECT_EQ(flv.header("Content-Disposition").value_or(""), "attachment; filename*=UTF-8''a.flv");
    // An unknown dir falls back to the record folder, and the upper-case extension still counts as
    // mp4, so the attachment header is dropped.
    Response mp4 = s.get("dir=other&name=B.MP4&inline=1");
    EXPECT_EQ(mp4.status, 200);
    EXPECT_FALSE(mp4.header("Content-Disposition"));
    EXPECT_EQ(mp4.header("Content-Type").value_or(""), "video/mp4");
    // The value "true" does not count as inline=1.
    EXPECT_TRUE(s.get("name=B.MP4&inline=true").header("Content-Disposition"));
    // "merged" has 6 bytes, so a range from offset 1 leaves 5.
    Response merged = s.get("dir=merge&name=m.mp4", {{"Range", "bytes=1-"}});
    EXPECT_EQ(merged.status, 206);
    ASSERT_TRUE(merged.file);
    EXPECT_EQ(merged.file->length, 5u);
    EXPECT_TRUE(merged.header("Content-Disposition"));
}

TEST(FileRemove, EveryOutcome) {
    Site s;
    s.put(s.rec + "/busy.mp4", "busy", 1700000000);
    s.put(s.rec + "/done 完成.mp4", "12345", 1700000000);
    s.put(s.tmp.str("secret.txt"), "secret", 1700000000);
    fs::create_symlink(s.tmp.str("secret.txt"), s.rec + "/leak.txt");
    markFileActive(s.rec + "/busy.mp4", true);

    // Refusals come first, so that the checks after the loop can show they removed nothing. The
    // last row names a file that exists only in the record folder, and it must survive for the
    // successful deletion below.
    struct Case {
        std::string kind, name;
        int status;
        std::string body;
    } cases[] = {
        {"record", "", 400, "缺少文件名\n"},
        {"record", "../secret.txt", 400, "文件名不合法\n"},
        {"record", "leak.txt", 400, "文件名不合法\n"},
        {"record", "busy.mp4", 409, "这个文件正在录制或合并中，不能删除\n"},
        {"record", "none.mp4", 404, "文件不存在\n"},
        {"record", "merged", 404, "文件不存在\n"},
        {"merge", "done 完成.mp4", 404, "文件不存在\n"},
    };
    for (const auto& c : cases) {
        Response r = fileRemove(s.f, c.kind, c.name);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
    }
    EXPECT_TRUE(fs::exists(s.rec + "/busy.mp4"));
    // The target of the refused link is still there.
    EXPECT_TRUE(fs::exists(s.tmp.str("secret.txt")));
    EXPECT_TRUE(fs::is_directory(s.merged));

    int64_t mark = logBuffer().snapshot().total;
    // An empty kind means the record folder.
    Response ok = fileRemove(s.f, "", "done 完成.mp4");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "true");
    EXPECT_FALSE(fs::exists(s.rec + "/done 完成.mp4"));
    // The log line must name the full path and the size, here 5 bytes for "12345".
    EXPECT_NE(logSince(mark).find("通过 web UI 删除了文件 " + s.rec + "/done 完成.mp4（5 字节）\n"),
              std::string::npos);

    // The same request gave 409 above; with only the mark removed it succeeds, so the refusal
    // rested on the mark alone.
    markFileActive(s.rec + "/busy.mp4", false);  // the recording ended
    EXPECT_EQ(fileRemove(s.f, "record", "busy.mp4").status, 200);
    EXPECT_FALSE(fs::exists(s.rec + "/busy.mp4"));
}
