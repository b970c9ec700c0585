/*
 * Covers the life of a recording's file name and of the files under it. liveFileBase builds a
 * bounded base from time, name and title, transFilename makes it a path, and freeOutputPath picks
 * a number that is free in both folders and reserves it until markFileActive releases it. The last
 * test runs recoverLeftovers on what an earlier run left behind. The file tests work in scratch
 * folders and also read the log buffer, which they reset first.
 */
#include "record/filename.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>

#include "core/active_files.h"
#include "core/log.h"
#include "record/leftovers.h"
#include "tmpdir.h"

using namespace zl;

// Each unsafe character gives one dash, so the eleven in the third case give eleven dashes. An
// empty name gives an empty path, not the bare folder.
TEST(TransFilename, UnsafeCharactersBecomeDashes) {
    struct {
        std::string in, out;
    } cases[] = {
        {"2024-05-01 20-03-07 Ann Night", "/r/2024-05-01 20-03-07 Ann Night"},
        {"a/b:c?", "/r/a-b-c-"},
        {"<>:\"/\\|?*\r\n", "/r/-----------"},
        {"夜 聊", "/r/夜 聊"},
        {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(transFilename(c.in, "/r"), c.out) << c.in;
}

TEST(TransFilename, CutAt250BytesNeverSplitsACharacter) {
    // Bytes 249..251 form one three-byte character: the cut moves back to 249.
    std::string name = std::string(249, 'a') + "夜" + std::string(8, 'b');
    // 249 + 3 + 8 = 260 holds only if the character is encoded in three bytes; otherwise the cut
    // would not fall inside it.
    ASSERT_EQ(name.size(), 260u);
    EXPECT_EQ(transFilename(name, "/r"), "/r/" + std::string(249, 'a'));
    // A cut that falls on a character boundary keeps 250 bytes.
    std::string plain(300, 'x');
    EXPECT_EQ(transFilename(plain, "/r"), "/r/" + std::string(250, 'x'));
    // Exactly 250 bytes is still allowed and comes back whole.
    EXPECT_EQ(transFilename(std::string(250, 'y'), "/r"), "/r/" + std::string(250, 'y'));
}

TEST(LiveFileBase, LeavesTheReplacementsToTransFilenameAndCapsTheLength) {
    struct {
        std::string name, title, base, path;
    } cases[] = {
        // separators and line breaks are transFilename's, so the result is the one name gives
        {"甲", "今晚/聊天\\x\n", "T 甲 今晚/聊天\\x\n", "/r/T 甲 今晚-聊天-x-"},
        // other control bytes never reach a file name
        {"a\tb", "x\x01y\x7fz\x1b[31m", "T a-b x-y-z-[31m", "/r/T a-b x-y-z-[31m"},
    };
    // Both stages are checked: the base still holds the slash, backslash and line break of the
    // first case, and only the path has dashes for them.
    for (auto& c : cases) {
        std::string base = liveFileBase("T", c.name, c.title);
        EXPECT_EQ(base, c.base);
        EXPECT_EQ(transFilename(base, "/r"), c.path);
    }
    // Long names and titles: every sibling name (numbered, ".nick.ass") stays within 255 bytes,
    // cut on whole characters.
    std::string longName, longTitle;
    for (int i = 0; i < 40; ++i) longName += "名";
    for (int i = 0; i < 100; ++i) longTitle += "长";
    const std::string time = "2024-05-01 20-30-05";
    std::string b = liveFileBase(time, longName, longTitle);
    EXPECT_LE(b.size(), kBaseNameMax);
    // Backing up to a character boundary costs at most two bytes with three-byte characters, so a
    // result shorter than this would have been cut too far.
    EXPECT_GT(b.size(), kBaseNameMax - 3);
    // The first 20 characters of the name survive a long title: 19 bytes of time, a space and 20 *
    // 3 = 60 bytes of name.
    EXPECT_EQ(b.substr(0, time.size() + 1 + 60), time + " " + longName.substr(0, 60));
    // The suffix adds 15 bytes, which leaves at most 240 for the base.
    EXPECT_LE((b + " (999).nick.ass").size(), 255u);
    std::string name = std::filesystem::path(transFilename(b, "/r")).filename().string();
    EXPECT_EQ(name, b);
    // Taking off the time, two spaces and 60 name bytes leaves only three-byte characters, so a
    // remainder would mean one was split.
    EXPECT_EQ((b.size() - time.size() - 2 - 60) % 3, 0u);  // whole characters
}

TEST(FreeOutputPath, TakenNamesInEitherFolderAreSkipped) {
    TmpDir d;
    std::string rec = d.str("rec"), save = d.str("save");
    std::filesystem::create_directories(rec);
    std::filesystem::create_directories(save);
    // Each name given out stays reserved until its run unmarks it.
    auto chosen = [&](const std::function<bool(const std::string&)>& used = {}) {
        std::string p = freeOutputPath(rec + "/x", ".mp4", save, used);
        EXPECT_TRUE(isFileActive(p)) << p;
        // Released at once, so the next call is decided by the files on disk and the used
        // callback, not by this reservation.
        markFileActive(p, false);
        return p;
    };
    EXPECT_EQ(chosen(), rec + "/x.mp4");
    spit(save + "/x.mp4", "earlier segment, already moved");
    spit(rec + "/x (1).mp4", "another, still here");
    logBuffer().reset();
    // x.mp4 is taken in the save folder and x (1).mp4 in the recording folder, so 2 is the first
    // number free in both.
    EXPECT_EQ(chosen(), rec + "/x (2).mp4");
    EXPECT_NE(logBuffer().snapshot().str.find(
                  "[WARN] 文件 " + rec + "/x.mp4 已经存在，本次录制改存为 " + rec + "/x (2).mp4"),
              std::string::npos);
    // A name given to an earlier run whose file was never made is taken too.
    auto used = [&](const std::string& p) { return p == rec + "/x (2).mp4"; };
    // No file x (2).mp4 exists in either folder; only the callback rules it out.
    EXPECT_EQ(chosen(used), rec + "/x (3).mp4");
    // Two runs choosing before either ffmpeg has made its file.
    std::string a = freeOutputPath(rec + "/y", ".mp4", save);
    // Neither y file exists yet, so only the reservation made by the first call pushes this one to
    // (1).
    std::string b = freeOutputPath(rec + "/y", ".mp4", save);
    EXPECT_EQ(a, rec + "/y.mp4");
    EXPECT_EQ(b, rec + "/y (1).mp4");
    markFileActive(a, false);
    markFileActive(b, false);
}

TEST(RecoverLeftovers, FinishedFilesMoveEmptyAndStaleCopiesGo) {
    TmpDir d;
    std::string rec = d.str("rec"), save = d.str("save");
    std::filesystem::create_directories(rec);
    std::filesystem::create_directories(save);
    logBuffer().reset();
    spit(rec + "/a.mp4", "video");
    spit(rec + "/a.ass", "danmu");
    spit(rec + "/a.nick.ass", "nick");
    spit(rec + "/a.jsonl", "j");
    spit(rec + "/empty.flv", "");
    spit(rec + "/notes.txt", "not ours");
    spit(rec + "/held.ts", "being written");
    spit(save + "/.zelvolive-00000000deadbeef.copy", "half a copy");
    int fd = ::open((rec + "/held.ts").c_str(), O_RDONLY);
    // Another process holding it open: a child that inherits the descriptor.
    pid_t holder = ::fork();
    // The child must never return into the test runner. It keeps its copy of the descriptor open
    // until it is killed, while the parent closes its own, so the file is held by another process
    // alone.
    if (holder == 0) {
        ::pause();
        ::_exit(0);
    }
    ::close(fd);
    FileMover mover{[&] { return save; }};
    recoverLeftovers(rec, save, mover);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);

    std::vector<std::string> saved, left;
    for (auto& e : std::filesystem::directory_iterator(save)) saved.push_back(e.path().filename());
    for (auto& e : std::filesystem::directory_iterator(rec)) left.push_back(e.path().filename());
    // Directory iteration has no fixed order, so both lists are sorted before they are compared.
    std::sort(saved.begin(), saved.end());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(saved, (std::vector<std::string>{"a.ass", "a.jsonl", "a.mp4", "a.nick.ass"}));
    EXPECT_EQ(left, (std::vector<std::string>{"held.ts", "notes.txt"}));
    std::string log = logBuffer().snapshot().str;
    EXPECT_NE(log.find("发现上次运行留下的文件 " + rec + "/a.mp4，移动到保存文件夹"),
              std::string::npos);
    EXPECT_NE(log.find("删除了上次运行留下的空文件 " + rec + "/empty.flv"), std::string::npos);
    EXPECT_NE(log.find("上次运行留下的文件 " + rec + "/held.ts 还被其他程序打开着"),
              std::string::npos);
    EXPECT_NE(
        log.find("删除了上次运行留下的未完成副本 " + save + "/.zelvolive-00000000deadbeef.copy"),
        std::string::npos);
}
