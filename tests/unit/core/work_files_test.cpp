/*
 * Checks how leftover temporary files are recognised by name, tied to the process that made them,
 * and removed once that process is gone. The name tests fix which pid, if any, a file name yields;
 * the sweep test builds on that with a made-up liveness check, so it does not depend on which
 * processes really run. Sweeping also remembers its folders, which removeOwnWorkFiles later uses
 * to delete this run's files.
 */
#include "core/work_files.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/gotext.h"
#include "core/log.h"
#include "tmpdir.h"

namespace {

TEST(WorkFiles, NamesAndPids) {
    struct Case {
        std::string name;
        bool work;
        std::optional<pid_t> pid;
    };
    // A work file must begin with one of the two prefixes, and its pid is the first number after
    // the prefix and an optional word, so remux_5_3_1 gives 5. The number has to end at an
    // underscore: 00000000000000ff yields no pid. Zero and a number too large for a pid yield none
    // either, yet the file still counts as a work file.
    const Case cases[] = {
        {"zelvolive_chunk_123_4_part_0001.mp4", true, 123},
        {"zelvolive_chunk_joined_77_2.flv", true, 77},
        {"zelvolive_chunk_remapped_77_2.jsonl", true, 77},
        {"zelvolive_chunk_list_9_1.txt", true, 9},
        {".zelvolive_burn_4242_00ff.mp4", true, 4242},
        {".zelvolive_burn_00000000000000ff.mp4", true, std::nullopt},
        {"zelvolive_chunk_converted-Ab12Cd.jsonl", true, std::nullopt},
        {"zelvolive_chunk_converted_31_Ab12Cd.jsonl", true, 31},
        {"zelvolive_chunk_remux_5_3_1.mkv", true, 5},
        {"zelvolive_chunk_0_1_x", true, std::nullopt},
        {"zelvolive_chunk_99999999999999999999_1", true, std::nullopt},
        {"主播_2027-01-02 10-00-00.flv", false, std::nullopt},
        {"zelvolive_chunk", false, std::nullopt},
        {"a.zelvolive_burn_1_x.mp4", false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zl::isWorkFileName(c.name), c.work) << c.name;
        EXPECT_EQ(zl::workFilePid(c.name), c.pid) << c.name;
    }
}

std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    // Lists one level only, sorted because directory order is unspecified.
    for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// Only files of processes that are gone go; this run's, a live run's, names without a pid,
// the user's files and what lies in subfolders stay.
TEST(WorkFiles, SweepRemovesOnlyDeadRunsFiles) {
    TmpDir a, b;
    const std::string self = std::to_string(::getpid());
    const std::vector<std::string> dead = {
        "zelvolive_chunk_100_1_part_0001.mp4", "zelvolive_chunk_joined_100_2.flv",
        ".zelvolive_burn_100_00ff.mp4", "zelvolive_chunk_converted_100_Ab12Cd.jsonl"};
    const std::vector<std::string> kept = {
        "zelvolive_chunk_" + self + "_1_part_0001.mp4",  // this run
        "zelvolive_chunk_200_1_chunk_0000.ass",          // a live run
        ".zelvolive_burn_00000000000000ff.mp4",          // no pid to judge by
        "2027-01-02 10-00-00 主播 标题.flv"};
    for (const auto& n : dead) spit(a.str(n), "12345");
    for (const auto& n : kept) spit(a.str(n), "x");
    std::filesystem::create_directories(a.str("sub"));
    spit(a.str("sub/zelvolive_chunk_100_1_x.ass"), "x");
    // The link's name carries a dead pid but it points at the user's recording; neither the link
    // nor its target may go.
    std::filesystem::create_symlink(a.str(kept.back()), a.str("zelvolive_chunk_100_9_link.flv"));
    spit(b.str("zelvolive_chunk_list_101_1.txt"), "x");

    // The liveness check calls this process dead too, so the sweep itself has to spare its own
    // pid. The first folder is passed twice and one does not exist, which must not disturb the
    // counts.
    zl::logBuffer().reset();
    auto swept = zl::sweepWorkFiles({a.str(), a.str() + "/", b.str(), a.str("missing"), ""},
                                    [](pid_t pid) { return pid == 200; });
    EXPECT_EQ(swept.count, dead.size() + 1);
    // Four dead files of 5 bytes and one of 1 byte make 21.
    EXPECT_EQ(swept.bytes, dead.size() * 5 + 1);
    std::vector<std::string> want = kept;
    want.push_back("sub");
    want.push_back("zelvolive_chunk_100_9_link.flv");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names(a.str()), want);
    EXPECT_TRUE(names(b.str()).empty());
    EXPECT_TRUE(std::filesystem::exists(a.str("sub/zelvolive_chunk_100_1_x.ass")));
    // One line for the whole sweep, none when there was nothing to do.
    std::string log = zl::logBuffer().snapshot().str;
    EXPECT_NE(log.find("已清理 5 个已退出进程留下的合成临时文件（0.0 MB）"), std::string::npos)
        << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    zl::logBuffer().reset();
    EXPECT_EQ(zl::sweepWorkFiles({a.str()}, [](pid_t pid) { return pid == 200; }).count, 0u);
    EXPECT_EQ(zl::logBuffer().snapshot().str, "");

    // A forced exit takes this run's own files from every folder swept so far.
    zl::removeOwnWorkFiles();
    // Only the file with this process's pid leaves the list; the live run's file stays.
    std::erase(want, kept[0]);
    EXPECT_EQ(names(a.str()), want);
}

TEST(WorkFiles, ProcessAlive) {
    EXPECT_TRUE(zl::processAlive(::getpid()));
    EXPECT_TRUE(zl::processAlive(1));  // another user's process is still alive
    pid_t child = ::fork();
    // _exit skips the test program's exit handlers in the child. The parent must reap it before
    // asking, since an unreaped child still holds its pid.
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_FALSE(zl::processAlive(child));
}

}  // namespace
