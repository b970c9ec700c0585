#include "record/filename.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "tmpdir.h"

using namespace zl;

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
    ASSERT_EQ(name.size(), 260u);
    EXPECT_EQ(transFilename(name, "/r"), "/r/" + std::string(249, 'a'));
    // A cut that falls on a character boundary keeps 250 bytes.
    std::string plain(300, 'x');
    EXPECT_EQ(transFilename(plain, "/r"), "/r/" + std::string(250, 'x'));
    EXPECT_EQ(transFilename(std::string(250, 'y'), "/r"), "/r/" + std::string(250, 'y'));
}

TEST(FreeOutputPath, TakenNamesInEitherFolderAreSkipped) {
    TmpDir d;
    std::string rec = d.str("rec"), save = d.str("save");
    std::filesystem::create_directories(rec);
    std::filesystem::create_directories(save);
    EXPECT_EQ(freeOutputPath(rec + "/x", ".mp4", save), rec + "/x.mp4");
    spit(save + "/x.mp4", "earlier segment, already moved");
    spit(rec + "/x (1).mp4", "another, still here");
    logBuffer().reset();
    EXPECT_EQ(freeOutputPath(rec + "/x", ".mp4", save), rec + "/x (2).mp4");
    EXPECT_NE(logBuffer().snapshot().str.find(
                  "[WARN] 文件 " + rec + "/x.mp4 已经存在，本次录制改存为 " + rec + "/x (2).mp4"),
              std::string::npos);
    // A name given to an earlier run whose file was never made is taken too.
    auto used = [&](const std::string& p) { return p == rec + "/x (2).mp4"; };
    EXPECT_EQ(freeOutputPath(rec + "/x", ".mp4", save, used), rec + "/x (3).mp4");
}
