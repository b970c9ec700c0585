/*
 * Runs FileMover on real folders under a temporary directory and checks three things: the returned
 * path, the bytes on disk and the log text. The recording folder exists from the start, while the
 * save folder is left for the mover or the test to make. A replaced renameFn makes the copying
 * path or a plain failure happen on a single disk. The log buffer is shared by the tests, so each
 * new Folders clears it.
 */
#include "merge/file_move.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "core/log.h"
#include "tmpdir.h"

using namespace zl;
namespace fs = std::filesystem;

namespace {

struct Folders {
    TmpDir d;
    std::string rec = d.str("record"), save = d.str("save/record");
    // Asks for the save folder through a function that captures this, so a Folders must stay where
    // it was built.
    FileMover mover{[this] { return save; }};
    Folders() {
        fs::create_directories(rec);
        logBuffer().reset();
    }
    std::string recFile(const std::string& name, const std::string& text) {
        std::string p = rec + "/" + name;
        spit(p, text);
        return p;
    }
    // Sorted because a directory listing comes in no fixed order; the save folder must exist, or
    // the iterator throws.
    std::vector<std::string> saved() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(save)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

std::string logText() {
    return logBuffer().snapshot().str;
}

bool logged(const std::string& text) {
    return logText().find(text) != std::string::npos;
}

// Every rename crosses a file system.
int acrossDevices(const std::string&, const std::string&) {
    // EXDEV is the error rename gives between two mounts; here it comes back as the return value,
    // not through errno.
    return EXDEV;
}

}  // namespace

// The number goes before the last dot of the file name. A leading dot starts no extension, and
// dots in the folder part don't count, so "/s.d/x" becomes "/s.d/x (2)".
TEST(NumberedName, GoesBeforeTheExtension) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"/s/a.mp4", "/s/a (2).mp4"}, {"/s/a.b.ass", "/s/a.b (2).ass"},
        {"/s/noext", "/s/noext (2)"}, {"/s/.hidden", "/s/.hidden (2)"},
        {"/s.d/x", "/s.d/x (2)"},
    };
    for (auto& c : cases) EXPECT_EQ(numberedName(c.in, 2), c.out) << c.in;
}

TEST(MoveFile, RenamesIntoTheSaveFolderAndLogs) {
    Folders f;
    std::string src = f.recFile("a.mp4", "video");
    EXPECT_EQ(f.mover.moveFile(src), f.save + "/a.mp4");
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(slurp(f.save + "/a.mp4"), "video");
    EXPECT_TRUE(logged("成功将文件 " + src + " 移动到 " + f.save + "/a.mp4\n"));
    // Looks at the parent of the save folder, so both missing levels had to be made.
    EXPECT_EQ(fs::status(f.d.str("save")).permissions() & fs::perms::all, fs::perms(0755));
}

TEST(MoveFile, NothingToDo) {
    Folders f;
    EXPECT_EQ(f.mover.moveFile(""), "");
    // The recording folder is the save folder.
    FileMover same([&f] { return f.rec; });
    std::string src = f.recFile("b.mp4", "x");
    EXPECT_EQ(same.moveFile(src), src);
    EXPECT_EQ(slurp(src), "x");
    // Covers both calls above, so it has to stay ahead of the missing source, which does log.
    EXPECT_EQ(logText(), "");
    // Missing source: one error line, nothing else changes.
    EXPECT_EQ(f.mover.moveFile(f.rec + "/gone.mp4"), "");
    EXPECT_TRUE(logged("[ERROR] 文件 " + f.rec + "/gone.mp4 不存在\n"));
}

TEST(MoveFile, SaveFolderThatCannotBeMade) {
    Folders f;
    // The parent of the save folder is now a plain file, so no folder can be made below it.
    spit(f.d.str("save"), "a file where the folder should be");
    std::string src = f.recFile("a.mp4", "video");
    EXPECT_EQ(f.mover.moveFile(src), "");
    EXPECT_TRUE(logged("[ERROR] 创建文件夹 " + f.save + " 失败："));
    EXPECT_EQ(slurp(src), "video");
}

TEST(MoveFile, NeverReplacesAFileAtTheTarget) {
    // Both ways of moving must keep existing files, by rename and by copy; each pass starts with
    // fresh folders and an empty log.
    for (bool across : {false, true}) {
        Folders f;
        if (across) f.mover.renameFn = acrossDevices;
        fs::create_directories(f.save);
        spit(f.save + "/a.mp4", "earlier");
        spit(f.save + "/a (1).mp4", "earlier too");
        std::string src = f.recFile("a.mp4", "later");
        // The plain name and (1) are taken, so the first free number is 2.
        EXPECT_EQ(f.mover.moveFile(src), f.save + "/a (2).mp4") << across;
        EXPECT_EQ(slurp(f.save + "/a.mp4"), "earlier");
        EXPECT_EQ(slurp(f.save + "/a (1).mp4"), "earlier too");
        EXPECT_EQ(slurp(f.save + "/a (2).mp4"), "later");
        EXPECT_FALSE(fs::exists(src));
        EXPECT_TRUE(logged("[WARN] 保存文件夹里已经有同名文件 " + f.save + "/a.mp4，改存为 " +
                           f.save + "/a (2).mp4"));
    }
}

TEST(MoveFile, AcrossFileSystemsCopiesWholeThenDeletesTheSource) {
    Folders f;
    f.mover.renameFn = acrossDevices;
    std::string big(3 << 20, '\0');
    // The i / 4096 term shifts the pattern by one per block: block 0 starts with 0 and block 1
    // with 1. Without it the bytes would repeat every 256, and a copy with neighbouring blocks
    // swapped would look right.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 4096);
    std::string src = f.recFile("a b.mp4", big);
    EXPECT_EQ(f.mover.moveFile(src), f.save + "/a b.mp4");
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(slurp(f.save + "/a b.mp4"), big);
    EXPECT_EQ(f.saved(), std::vector<std::string>{"a b.mp4"});  // no temporary left
    // The umask can only be read by setting it, so it is changed and put straight back.
    mode_t mask = ::umask(022);
    ::umask(mask);
    // A copy must get the mode of an ordinary new file, for example 0644 with a umask of 022.
    EXPECT_EQ(fs::status(f.save + "/a b.mp4").permissions() & fs::perms::all,
              fs::perms(0666 & ~mask));
    EXPECT_TRUE(logged("成功将文件 " + src + " 移动到 " + f.save + "/a b.mp4\n"));
}

TEST(MoveFile, FailedMovesKeepTheFileAndAreTriedAgainLater) {
    Folders f;
    f.mover.renameFn = acrossDevices;
    // A folder where a file is expected: it opens, but reading fails.
    std::string odd = f.rec + "/odd.mp4";
    fs::create_directories(odd + "/inner");
    EXPECT_EQ(f.mover.moveFile(odd), "");
    EXPECT_TRUE(logged("[ERROR] 将文件 " + odd + " 移动到 " + f.save + "/odd.mp4 失败：read: "));
    EXPECT_TRUE(fs::exists(odd + "/inner"));
    // By now the save folder exists, so an empty list shows that the failed copy removed its
    // partial file.
    EXPECT_EQ(f.saved(), std::vector<std::string>{});  // no copy file left

    // A save folder that cannot be made (a file is in its place): the file stays and waits.
    std::string src = f.recFile("a.mp4", "v");
    fs::remove_all(f.save);
    spit(f.save, "");
    EXPECT_EQ(f.mover.moveFile(src), "");
    EXPECT_TRUE(logged("[ERROR] 创建文件夹 " + f.save + " 失败："));
    EXPECT_EQ(slurp(src), "v");
    // Both failures are remembered, whether the read failed or the folder could not be made.
    EXPECT_EQ(f.mover.pending(), (std::set<std::string>{odd, src}));
    fs::remove(f.save);
    // With its source gone, the first pending entry has nothing left to move.
    fs::remove_all(odd);
    // The next move takes the one left behind too; the vanished one is forgotten.
    std::string next = f.recFile("b.mp4", "w");
    // The result belongs to the file passed in; the retried one shows up only in the log and the
    // folder.
    EXPECT_EQ(f.mover.moveFile(next), f.save + "/b.mp4");
    EXPECT_TRUE(logged("再次尝试移动文件 " + src + "\n"));
    EXPECT_EQ(f.saved(), (std::vector<std::string>{"a.mp4", "b.mp4"}));
    EXPECT_TRUE(f.mover.pending().empty());
}

TEST(MoveFile, LongestNamesFitTheCopyFileAcrossFileSystems) {
    // 255 bytes is the longest file name; the copy's temporary name must never be longer than
    // the target's own.
    Folders f;
    f.mover.renameFn = acrossDevices;
    // 251 + 4 = 255 bytes, so a temporary name built by adding anything to the target's name would
    // be too long.
    std::string name = std::string(251, 'x') + ".ass";
    std::string src = f.recFile(name, "a");
    EXPECT_EQ(f.mover.moveFile(src), f.save + "/" + name);
    EXPECT_EQ(slurp(f.save + "/" + name), "a");
    EXPECT_LE(kCopyTempLength, 255u);
}

TEST(RemoveStaleCopies, OnlyCopiesNoRunningCopyHolds) {
    Folders f;
    fs::create_directories(f.save);
    std::string stale = f.save + "/.zelvolive-0123456789abcdef.copy";
    std::string held = f.save + "/.zelvolive-fedcba9876543210.copy";
    // Has the same beginning but goes on after ".copy", so the whole name has to match, not just
    // its start.
    std::string other = f.save + "/.zelvolive-0123456789abcdef.copy.mp4";
    for (const auto& p : {stale, held, other}) spit(p, "part");
    int fd = ::open(held.c_str(), O_RDONLY);
    // An flock belongs to the open file, not to the process, so this lock also stops
    // removeStaleCopies when it opens the file itself.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(removeStaleCopies(f.save), 1);
    ::close(fd);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(logged("删除了上次运行留下的未完成副本 " + stale));
}

TEST(MoveFile, OtherRenameFailuresAreLoggedAndTheFileStays) {
    Folders f;
    // Only a cross-device error leads to copying; a refused rename ends the move and leaves the
    // source alone.
    f.mover.renameFn = [](const std::string&, const std::string&) { return EACCES; };
    std::string src = f.recFile("a.mp4", "v");
    EXPECT_EQ(f.mover.moveFile(src), "");
    std::string target = f.save + "/a.mp4";
    EXPECT_TRUE(logged("[ERROR] 将文件 " + src + " 移动到 " + target + " 失败：rename " + src +
                       " " + target + ": Permission denied\n"));
    EXPECT_EQ(slurp(src), "v");
}

TEST(MoveDanmuFiles, AllThreeInOrder) {
    Folders f;
    std::string ass = f.recFile("x.ass", "a");
    f.recFile("x.nick.ass", "n");
    f.recFile("x.jsonl", "j");
    // Only the .ass path is passed; the .nick.ass and .jsonl names are worked out from it.
    f.mover.moveDanmuFiles(ass);
    EXPECT_EQ(f.saved(), (std::vector<std::string>{"x.ass", "x.jsonl", "x.nick.ass"}));
    std::string log = logText();
    // The listing above is sorted by name, so the order of the moves can only be read from the
    // log.
    EXPECT_LT(log.find("x.ass 移动到"), log.find("x.nick.ass 移动到"));
    EXPECT_LT(log.find("x.nick.ass 移动到"), log.find("x.jsonl 移动到"));
}

TEST(FindMovedFile, WhereTheFileIsNow) {
    Folders f;
    std::string here = f.recFile("here.mp4", "h");
    std::string moved = f.recFile("moved.mp4", "m");
    f.mover.moveFile(moved);
    // The path as given wins while the file is still there; otherwise the same name is looked up
    // in the save folder, and an empty string means neither has it.
    EXPECT_EQ(f.mover.findMovedFile(here), here);
    EXPECT_EQ(f.mover.findMovedFile(moved), f.save + "/moved.mp4");
    EXPECT_EQ(f.mover.findMovedFile(f.rec + "/never.mp4"), "");
    EXPECT_EQ(f.mover.findMovedFile(""), "");
}
