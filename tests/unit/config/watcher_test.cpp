/*
 * Tests the config watcher at two levels: the filter that decides whether a file event concerns
 * config.json, and the loop that turns such events into reload calls until its context is
 * cancelled. The loop runs in real time on its own thread, so the sleeps are part of the checks:
 * they let the watch start and give a wrong extra reload time to show.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/watcher.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "tmpdir.h"

using namespace zl;
using namespace std::chrono_literals;

TEST(ConfigEvent, Table) {
    const std::string cfg = "/a/b/config.json";
    struct Case {
        fileEvent ev;
        bool want;
    } cases[] = {
        {{.path = "/a/b/config.json", .write = true}, true},
        {{.path = "/a/b/./CONFIG.JSON", .create = true}, true},
        {{.path = "/a/b/config.json", .rename = true}, true},
        {{.path = "/a/b/config.json", .remove = true}, false},
        {{.path = "/a/b/config.json", .chmod = true}, false},
        {{.path = "/a/b/config.json.tmp", .write = true}, false},
        {{.path = "/a/config.json", .write = true}, false},
    };
    // Paths match in full after "./" is resolved and case ignored, so the same name one folder up
    // does not count, nor does the .tmp file that saves go through.
    for (const auto& c : cases) EXPECT_EQ(isConfigFileEvent(c.ev, cfg), c.want) << c.ev.path;
}

TEST(CycleConfig, OneReloadPerSaveBurstAndPromptStop) {
    TmpDir d;
    std::string file = d.str("config.json");
    spit(file, "{}");
    std::atomic<int> reloads{0};
    Context ctx;
    std::thread t([&] { cycleConfig(ctx, d.str(), file, [&] { reloads++; }); });
    // Changes made before the watch is in place would go unseen.
    std::this_thread::sleep_for(200ms);
    // an editor-like burst: several writes, then the program's own atomic save
    for (int i = 0; i < 3; ++i) spit(file, "{\"webPort\": 0}");
    ASSERT_FALSE(atomicWriteFile(file, "{}", 0644));
    // Waits up to 2.5 seconds for the first reload; the sleep after it would expose a second one.
    for (int i = 0; i < 50 && reloads == 0; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(reloads, 1);
    // files beside it do not reload
    spit(d.str("other.txt"), "x");
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(reloads, 1);
    auto start = std::chrono::steady_clock::now();
    ctx.cancel();
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // Read after the join, when the thread can add no more lines.
    auto log = logBuffer().snapshot().str;
    EXPECT_NE(log.find("设置文件config.json被修改，重新读取设置"), std::string::npos);
    EXPECT_NE(log.find("停止监控设置文件config.json"), std::string::npos);
}

TEST(CycleConfig, MissingFolderEndsWithTwoLines) {
    logBuffer().reset();
    Context ctx;
    // Runs on the test's own thread and is never cancelled, so it must log the failure and return
    // by itself.
    cycleConfig(ctx, "/nonexistent/zl-dir", "/nonexistent/zl-dir/config.json", [] {});
    auto log = logBuffer().snapshot().str;
    EXPECT_NE(log.find("[ERROR] Recovering from panic in cycleConfig(), the error is:"),
              std::string::npos);
    EXPECT_NE(log.find("[ERROR] 监控设置文件config.json时出错，请重启本程序"), std::string::npos);
}
