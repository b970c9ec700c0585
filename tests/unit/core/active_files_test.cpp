/*
 * Checks the table of files in use, both as a separate ActiveFiles object and through the
 * process-wide functions. Paths are normalized before they are stored or looked up, so one file
 * has one entry however it is spelled.
 */
#include "core/active_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace zl;

TEST(ActiveFiles, SpellingsOfOnePathAreOneEntry) {
    // Relative paths are resolved against the current folder, so "rec/a.mp4" and its absolute form
    // must meet.
    std::string cwd = std::filesystem::current_path().string();
    ActiveFiles f;
    f.mark("rec/a.mp4", true);
    for (const std::string& same :
         {cwd + "/rec/a.mp4", cwd + "//rec///a.mp4", cwd + "/./rec/./a.mp4",
          cwd + "/rec/x/../a.mp4", std::string("./rec/a.mp4")})
        EXPECT_TRUE(f.isActive(same)) << same;
    EXPECT_FALSE(f.isActive("rec/b.mp4"));
    EXPECT_FALSE(f.isActive("a.mp4"));
    EXPECT_EQ(normalizePath("/a//b/./c/../d/"), "/a/b/d");
}

TEST(ActiveFiles, NoCountIsKeptAndEmptyPathsAreIgnored) {
    ActiveFiles f;
    f.mark("/r/a.mp4", true);
    f.mark("/r/a.mp4", true);
    // One clear undoes two marks.
    f.mark("/r//a.mp4", false);
    EXPECT_FALSE(f.isActive("/r/a.mp4"));
    f.mark("", true);
    EXPECT_FALSE(f.isActive(""));
    // An empty path resolved like a relative one could become the current folder, so that must not
    // be marked either.
    EXPECT_FALSE(f.isActive(std::filesystem::current_path().string()));
}

TEST(ActiveFiles, ScopedMarkAndManyTasksAtOnce) {
    {
        ActiveMark m("/r/scoped.mp4");
        EXPECT_TRUE(isFileActive("/r/scoped.mp4"));
    }
    EXPECT_FALSE(isFileActive("/r/scoped.mp4"));

    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                std::string p = "/r/t" + std::to_string(t) + "/" + std::to_string(i);
                markFileActive(p, true);
                EXPECT_TRUE(isFileActive(p));
                // Odd numbers are cleared again, hence 10 stays marked and 11 does not.
                if (i % 2) markFileActive(p, false);
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_TRUE(isFileActive("/r/t3/10"));
    EXPECT_FALSE(isFileActive("/r/t3/11"));
}
