#include "config/ffmpeg_locate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "tmpdir.h"

using namespace zl;
namespace fs = std::filesystem;

namespace {

// A scratch tree with the program folder, a working folder and a PATH folder; PATH and the
// working folder are set for the test and restored after it.
struct Tree {
    TmpDir d;
    std::string exe = d.str("exe"), work = d.str("work"), bin = d.str("pathbin");
    fs::path oldCwd = fs::current_path();
    std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    Tree() {
        for (auto& p : {exe, work, bin}) fs::create_directories(p);
        fs::current_path(work);
        ::setenv("PATH", "", 1);
    }
    ~Tree() {
        fs::current_path(oldCwd);
        ::setenv("PATH", oldPath.c_str(), 1);
    }
    std::string file(const std::string& path, mode_t mode = 0755) {
        fs::create_directories(fs::path(path).parent_path());
        spit(path, "#!/bin/sh\n");
        ::chmod(path.c_str(), mode);
        return path;
    }
};

}  // namespace

TEST(GetFFmpeg, RelativeSettingPrefersTheProgramFolder) {
    Tree t;
    t.file(t.work + "/bin/ffmpeg");
    std::string mine = t.file(t.exe + "/bin/ffmpeg");
    EXPECT_EQ(getFFmpeg("bin/ffmpeg", t.exe), mine);
    EXPECT_EQ(getFFmpeg("  bin/ffmpeg\t", t.exe), mine);
    // Not under the program folder: taken from the working folder, made absolute.
    std::string other = t.file(t.work + "/tools/ff");
    EXPECT_EQ(getFFmpeg("tools/ff", t.exe), other);
}

TEST(GetFFmpeg, FolderSettingAndFallThrough) {
    Tree t;
    std::string inFolder = t.file(t.d.str("kit/ffmpeg"));
    EXPECT_EQ(getFFmpeg(t.d.str("kit"), t.exe), inFolder);
    // A folder without ffmpeg: PATH, then the program's folders.
    fs::create_directories(t.d.str("empty"));
    EXPECT_EQ(getFFmpeg(t.d.str("empty"), t.exe), "");
    std::string nextTo = t.file(t.exe + "/ffmpeg/bin/ffmpeg");
    EXPECT_EQ(getFFmpeg(t.d.str("empty"), t.exe), nextTo);
    std::string onPath = t.file(t.bin + "/ffmpeg");
    ::setenv("PATH", t.bin.c_str(), 1);
    EXPECT_EQ(getFFmpeg(t.d.str("empty"), t.exe), onPath);
    // Nothing cached: the setting counts from the next call.
    EXPECT_EQ(getFFmpeg(t.d.str("kit"), t.exe), inFolder);
}

TEST(GetFFmpeg, SearchPathTakesExecutablesInAbsoluteFoldersOnly) {
    Tree t;
    t.file(t.bin + "/ffmpeg", 0644);  // not executable
    t.file(t.work + "/ffmpeg");       // would be found through "" or "."
    std::string good = t.file(t.d.str("good/ffmpeg"));
    ::setenv("PATH", (":.:" + t.bin + ":" + t.d.str("good")).c_str(), 1);
    EXPECT_EQ(getFFmpeg("", t.exe), good);
}

TEST(GetFFmpeg, ProgramFoldersInOrder) {
    Tree t;
    std::string deepest = t.file(t.exe + "/ffmpeg/bin/ffmpeg");
    EXPECT_EQ(getFFmpeg("", t.exe), deepest);
    // exe/ffmpeg is a folder here, so it does not count; exe/bin comes before exe/ffmpeg/bin.
    std::string inBin = t.file(t.exe + "/bin/ffmpeg", 0644);  // no execute bit needed here
    EXPECT_EQ(getFFmpeg("", t.exe), inBin);
    EXPECT_EQ(getFFmpeg("/no/such/ffmpeg", t.d.str("nowhere")), "");
}

TEST(CheckFFmpegPath, MessagesForTheUser) {
    Tree t;
    t.file(t.d.str("kit/ffmpeg"));
    fs::create_directories(t.d.str("empty"));
    t.file(t.work + "/rel/ffmpeg");
    struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {t.d.str("kit"), ""},
        {t.d.str("kit/ffmpeg"), ""},
        {" rel ", ""},  // relative to the working folder, not the program's
        {t.d.str("nope"), "ffmpeg 路径不存在：" + t.d.str("nope")},
        {t.d.str("empty"), "文件夹里没有找到 ffmpeg：" + t.d.str("empty")},
    };
    for (auto& c : cases) EXPECT_EQ(checkFFmpegPath(c.in), c.out) << c.in;
}
