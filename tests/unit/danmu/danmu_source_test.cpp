/*
 * Checks how prepareDanmuSource() turns a danmu file into usable .jsonl data, along with the name
 * helpers around it. Given an .ass file, it takes a usable .jsonl of the same base name; otherwise
 * it rebuilds the records from the .ass into that sibling, or into a temporary file when the
 * sibling cannot be used. Tests on the Source fixture begin with a good .ass and no sibling,
 * arrange the folder, then compare the result, the files and the log. Fallback adds a TMPDIR of
 * its own so that temporary files can be found.
 */
#include "danmu/danmu_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "core/log.h"
#include "tmpdir.h"

namespace zl {
namespace {

TEST(CompanionNames, Table) {
    // The extension matches in any case and a .nick before it is dropped too. A name that does not
    // end in .ass has no sibling, shown by an empty string.
    EXPECT_EQ(assSiblingJsonl("/r/A.NICK.ASS"), "/r/A.jsonl");
    EXPECT_EQ(assSiblingJsonl("/R/b.Ass"), "/R/b.jsonl");
    EXPECT_EQ(assSiblingJsonl("/r/a.txt"), "");
    EXPECT_EQ(danmuBaseName("/r/2024-05-01 20-03-07 Ann Night.nick.ass"),
              "2024-05-01 20-03-07 Ann Night");
    // One known ending is removed and other dots stay, so x.y.JSONL gives x.y and v.mp4 is left
    // whole.
    EXPECT_EQ(danmuBaseName("/r/x.y.JSONL"), "x.y");
    EXPECT_EQ(danmuBaseName("/r/x.ass"), "x");
    EXPECT_EQ(danmuBaseName("/r/v.mp4"), "v.mp4");
    EXPECT_EQ(fileNameOf("/a/b/"), "b");
    EXPECT_EQ(fileNameOf("b"), "b");
}

TEST(NameStartNs, LocalTimeAtTheFront) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 4;
    tm.tm_mday = 1;
    tm.tm_hour = 20;
    tm.tm_min = 3;
    tm.tm_sec = 7;
    // -1 lets mktime work out daylight saving itself. The expected value is built in the machine's
    // own time zone, so the test holds in any zone.
    tm.tm_isdst = -1;
    int64_t want = int64_t(std::mktime(&tm)) * 1000000000;
    EXPECT_EQ(nameStartNs("/x/2024-05-01 20-03-07 Ann Night.mp4"), want);
    EXPECT_EQ(nameStartNs("2024-05-01 20-03-07"), want);
    // 0 means no start time. February 30 matters most here: mktime would quietly turn it into
    // March 1, so the date has to be checked separately. February 29 of a leap year must still
    // pass.
    for (const char* bad :
         {"clip.mp4", "2024-05-01 20-03-0", "2024-02-30 20-03-07 x", "2024-13-01 20-03-07 x",
          "2024-05-01 24-03-07 x", "2024/05/01 20-03-07", "20a4-05-01 20-03-07 x"})
        EXPECT_EQ(nameStartNs(bad), 0) << bad;
    EXPECT_NE(nameStartNs("2024-02-29 00-00-00 leap"), 0);
}

// The lines are out of time order on purpose, Bob at 4 s before Ann at 3 s, so a rebuild has to
// sort them to put Ann first.
const char kAss[] =
    "[Script Info]\nPlayResX: 1920\nPlayResY: 1080\n[V4+ Styles]\nStyle: Danmu,A,60\n[Events]\n"
    "Dialogue: 0,0:00:04.00,0:00:14.00,Danmu,Bob(7),20,20,2,,{\\an7\\move(1978,0,-1,0)}Bob(7):b\n"
    "Dialogue: "
    "0,0:00:03.00,0:00:13.00,Danmu,Ann(42),20,20,2,,{\\an7\\move(1978,0,-1,0)}Ann(42):a\n";

struct Source : ::testing::Test {
    TmpDir dir;
    std::string ass, sibling;
    void SetUp() override {
        ass = dir.str("2024-05-01 20-03-07 Ann Night.nick.ass");
        sibling = dir.str("2024-05-01 20-03-07 Ann Night.jsonl");
        spit(ass, kAss);
        logBuffer().reset();
    }
};

TEST_F(Source, UsableSiblingIsTakenWithItsAvatars) {
    // The sizes differ from the 1920x1080 of the .ass, so the 1280 checked below can only come
    // from this file. writeJsonlFile() returns an error that tests true on failure, hence
    // ASSERT_FALSE.
    ASSERT_FALSE(writeJsonlFile(sibling, {1280, 720, 40, 9},
                                {{1, 5, "x", "http://a/x.png", "from jsonl", 0, 1}}));
    // The ASS file is not read: breaking it changes nothing.
    spit(ass, "not an ass file");
    auto src = prepareDanmuSource(ass, true);
    ASSERT_TRUE(src) << src.error().message();
    EXPECT_EQ(src->jsonlPath, sibling);
    EXPECT_EQ(src->count, 1);
    EXPECT_TRUE(src->hasAvatar);
    EXPECT_EQ(src->source, "");
    EXPECT_EQ(src->meta.playResX, 1280);
    EXPECT_NE(logBuffer().snapshot().str.find(
                  "发现同名的弹幕数据文件 2024-05-01 20-03-07 Ann Night.jsonl，直接用（比 .ass "
                  "多了头像链接）"),
              std::string::npos);
}

TEST_F(Source, EmptySiblingIsRebuiltFromTheAss) {
    spit(sibling, "");
    // false asks for a preview: the same records are counted, but the sibling stays empty. Running
    // it first proves that the later call with true does the writing.
    auto preview = prepareDanmuSource(ass, false);
    ASSERT_TRUE(preview) << preview.error().message();
    EXPECT_EQ(slurp(sibling), "");  // a preview writes nothing
    EXPECT_EQ(preview->count, 2);
    EXPECT_EQ(preview->first, 3);
    EXPECT_EQ(preview->last, 4);
    EXPECT_FALSE(preview->hasAvatar);
    EXPECT_EQ(preview->source, "由 2024-05-01 20-03-07 Ann Night.nick.ass 还原");

    auto src = prepareDanmuSource(ass, true);
    ASSERT_TRUE(src);
    EXPECT_EQ(src->jsonlPath, sibling);
    EXPECT_FALSE(src->temporary);
    auto back = readJsonlFile(sibling);
    ASSERT_TRUE(back);
    // Size and 60 come from the header and style of the .ass; the start time comes from the date
    // in its file name.
    EXPECT_EQ(back->meta, (danmuMeta{1920, 1080, 60, nameStartNs(ass)}));
    ASSERT_EQ(back->records.size(), 2u);
    EXPECT_EQ(back->records[0].name, "Ann");
    EXPECT_NE(logBuffer().snapshot().str.find("已把 2024-05-01 20-03-07 Ann Night.nick.ass 还原成 "
                                              "2024-05-01 20-03-07 Ann Night.jsonl"),
              std::string::npos);
}

TEST_F(Source, JsonlGivenDirectly) {
    ASSERT_FALSE(writeJsonlFile(sibling, {1, 1, 1, 0}, {}));
    auto src = prepareDanmuSource(sibling, true);
    ASSERT_TRUE(src);
    EXPECT_EQ(src->count, 0);
    // The fixture's good .ass lies beside this file, yet a .jsonl named directly fails when it is
    // unreadable instead of being rebuilt from it.
    spit(sibling, "junk\n");
    EXPECT_FALSE(prepareDanmuSource(sibling, true));
}

TEST_F(Source, AssErrorsPassThrough) {
    // A valid header without dialogue lines. The caller gets errNoDanmu itself, so it can compare
    // the error by value.
    spit(ass, "[Script Info]\nPlayResX: 1\nPlayResY: 1\n[V4+ Styles]\nStyle: Danmu,A,60\n");
    auto src = prepareDanmuSource(ass, true);
    ASSERT_FALSE(src);
    EXPECT_EQ(src.error(), errNoDanmu);
}

// Falls back to a file of its own in TMPDIR when the sibling cannot be written.
struct Fallback : Source {
    TmpDir tmp;
    void SetUp() override {
        Source::SetUp();
        // The base SetUp has to run first, as it writes the .ass file. The environment belongs to
        // the whole process, so TearDown removes the variable again for later tests.
        setenv("TMPDIR", tmp.str().c_str(), 1);
    }
    void TearDown() override { unsetenv("TMPDIR"); }
};

// A sibling that cannot be written: a folder in its place (works for root too).
TEST_F(Fallback, UnwritableSiblingUsesTemporaryFiles) {
    std::filesystem::create_directory(sibling);
    auto a = prepareDanmuSource(ass, true);
    auto b = prepareDanmuSource(ass, true);
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b);
    EXPECT_TRUE(a->temporary);
    EXPECT_NE(a->jsonlPath, b->jsonlPath);  // two conversions never share a file
    for (const auto& s : {*a, *b}) {
        EXPECT_EQ(std::filesystem::path(s.jsonlPath).parent_path(), tmp.path);
        EXPECT_EQ(fileNameOf(s.jsonlPath).rfind("zelvolive_chunk_converted", 0), 0u);
        auto back = readJsonlFile(s.jsonlPath);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->records.size(), 2u);
    }
    std::string log = logBuffer().snapshot().str;
    EXPECT_NE(log.find("[WARN] 无法把还原结果写入 " + sibling + "（"), std::string::npos) << log;
    EXPECT_NE(log.find("），改用临时文件 " + a->jsonlPath), std::string::npos) << log;
}

TEST_F(Fallback, ReadOnlyFolder) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    // The mode is put back straight after the call and before the assertions, so a failed check
    // does not leave a folder that cannot be cleaned up.
    ASSERT_EQ(::chmod(dir.str().c_str(), 0555), 0);
    auto a = prepareDanmuSource(ass, true);
    ::chmod(dir.str().c_str(), 0755);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_TRUE(a->temporary);
    EXPECT_NE(logBuffer().snapshot().str.find("[WARN] 无法把还原结果写入 " + sibling + "（open " +
                                              sibling),
              std::string::npos);
}

TEST_F(Fallback, DamagedSiblingIsKept) {
    // The first line is broken but a later one still holds a comment. Unlike an empty sibling,
    // which is overwritten, this file has data to lose, so it must stay byte for byte and the
    // rebuild goes to a temporary file.
    const std::string damaged =
        "{\"damaged\n{\"t\":1,\"avatar\":\"http://a/x.png\",\"content\":\"x\"}\n";
    spit(sibling, damaged);
    auto src = prepareDanmuSource(ass, true);
    ASSERT_TRUE(src) << src.error().message();
    EXPECT_TRUE(src->temporary);
    EXPECT_EQ(slurp(sibling), damaged);
}

TEST_F(Fallback, NoWritableFolderAtAll) {
    // With a folder in the sibling's place and TMPDIR pointing at a missing one, both targets
    // fail, and the result is an error instead of a source without a file.
    setenv("TMPDIR", dir.str("missing").c_str(), 1);
    std::filesystem::create_directory(sibling);
    auto src = prepareDanmuSource(ass, true);
    ASSERT_FALSE(src);
    EXPECT_EQ(src.error().message().rfind("还原弹幕数据失败：", 0), 0u) << src.error().message();
}

}  // namespace
}  // namespace zl
