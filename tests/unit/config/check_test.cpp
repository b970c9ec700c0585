/*
 * Runs checkConfig over hand-built configData values and pins the exact message for a refused
 * setting, the values it fills in within the caller's struct, and the folders it makes under the
 * root given as second argument. The result is an optional error, so ASSERT_FALSE on it marks
 * success. Checks come first and folders and warnings after, which is why one test looks at the
 * disk and the log following a failure.
 */
#include <gtest/gtest.h>

#include "config/check.h"
#include "core/log.h"
#include "tmpdir.h"

using namespace zl;

TEST(CheckConfig, Table) {
    TmpDir d;
    std::string existing = d.str();
    struct Case {
        const char* what;
        // Applied to a default configData, which the first row shows to be accepted, so an error
        // can come only from the fields set here.
        std::function<void(configData&)> set;
        std::string want;  // empty = accepted
    } cases[] = {
        {"defaults", [](configData&) {}, ""},
        {"uid 0",
         [](configData& c) {
             c.uids = {{0, true, true, 0}};
         },
         "config.json里的 uid 必须大于 0"},
        {"port 1023", [](configData& c) { c.webPort = 1023; },
         "config.json里的 webPort 必须为 0（不启动 web UI）或者大于 1023 且少于 65536"},
        {"port 65536", [](configData& c) { c.webPort = 65536; },
         "config.json里的 webPort 必须为 0（不启动 web UI）或者大于 1023 且少于 65536"},
        {"port 0", [](configData& c) { c.webPort = 0; }, ""},
        {"port 1024", [](configData& c) { c.webPort = 1024; }, ""},
        {"port 65535", [](configData& c) { c.webPort = 65535; }, ""},
        {"directory missing", [](configData& c) { c.directory = "/nonexistent/zl"; },
         "config.json里的directory必须是存在的文件夹：/nonexistent/zl"},
        {"mergeOutputDir missing", [](configData& c) { c.mergeOutputDir = "/nonexistent/m"; },
         "config.json里的mergeOutputDir必须是存在的文件夹：/nonexistent/m"},
        {"mergeBitrate", [](configData& c) { c.mergeBitrate = -1; },
         "config.json里的mergeBitrate不能小于 0"},
        {"defaultBitrate", [](configData& c) { c.defaultBitrate = -1; },
         "config.json里的defaultBitrate不能小于 0"},
        {"recordSubdir dot", [](configData& c) { c.recordSubdir = "rec."; },
         "config.json里的recordSubdir不能包含路径分隔符或非法字符：rec."},
        {"recordSubdir con", [](configData& c) { c.recordSubdir = "Con"; },
         "config.json里的recordSubdir不能包含路径分隔符或非法字符：Con"},
        {"mergeSubdir slash", [](configData& c) { c.mergeSubdir = "a/b"; },
         "config.json里的mergeSubdir不能包含路径分隔符或非法字符：a/b"},
        {"same subdirs", [](configData& c) { c.mergeSubdir = "record"; },
         "config.json里的recordSubdir和mergeSubdir不能相同"},
        {"same subdirs with mergeOutputDir",
         [&](configData& c) {
             // Equal to the default recordSubdir, as in the row above, but mergeSaveDir returns
             // mergeOutputDir itself once that is set, so the two names cannot meet in one folder.
             c.mergeSubdir = "record";
             c.mergeOutputDir = existing;
         },
         ""},
        {"negative uid bitrate",
         [](configData& c) {
             // The last value is the bitrate. The uid is valid, and the message must carry it to
             // tell which entry is wrong.
             c.uids = {{42, true, true, -5}};
         },
         "config.json里的uid 42的bitrate不能小于 0"},
    };
    for (const auto& c : cases) {
        configData cfg;
        c.set(cfg);
        // The rows share this root: the first one creates the folders, and later accepted rows
        // must pass with them already there.
        auto err = checkConfig(cfg, d.str("rec"));
        if (c.want.empty()) {
            EXPECT_FALSE(err) << c.what << ": " << (err ? err->message() : "");
        } else {
            // Stops the test here, since the next line reads the message out of the optional.
            ASSERT_TRUE(err) << c.what;
            EXPECT_EQ(err->message(), c.want) << c.what;
        }
    }
}

TEST(CheckConfig, CompletesValuesAndCreatesFolders) {
    TmpDir d;
    configData c;
    // Blanks count as unset, so the default takes their place instead of being refused as a bad
    // name.
    c.recordSubdir = "   ";
    c.recordFormat = " FLV ";
    // An unusable path is no error: it is cleared, which leaves ffmpeg to be searched for.
    c.ffmpegPath = "/nonexistent/ffmpeg";
    ASSERT_FALSE(checkConfig(c, d.str("rec")));
    EXPECT_EQ(c.recordSubdir, "record");
    EXPECT_EQ(c.recordFormat, "flv");
    EXPECT_EQ(c.ffmpegPath, "");
    EXPECT_TRUE(std::filesystem::is_directory(d.str("rec/record")));
    EXPECT_TRUE(std::filesystem::is_directory(d.str("rec/merged")));
}

TEST(CheckConfig, UnicodeBlanksAreBlank) {
    TmpDir d;
    configData c;
    // U+3000 and U+00A0 lie outside ASCII, so a trim that knows only ASCII blanks would keep them
    // as folder names.
    c.recordSubdir = "\u3000";
    c.mergeSubdir = " \u00a0";
    ASSERT_FALSE(checkConfig(c, d.str("rec")));
    EXPECT_EQ(c.recordSubdir, "record");
    EXPECT_EQ(c.mergeSubdir, "merged");
}

// A check that fails leaves nothing behind: no folder, no warning about the values it replaced.
TEST(CheckConfig, FailedCheckHasNoSideEffects) {
    TmpDir d;
    configData c;
    c.recordSubdir = "新的";
    c.recordFormat = "avi";
    c.ffmpegPath = "/nonexistent/ffmpeg";
    // Only the bitrate makes the check fail; the format and ffmpeg path are replaceable and would
    // merely be warned about.
    c.uids = {{5, true, true, -1}};
    logBuffer().reset();
    auto err = checkConfig(c, d.str("rec"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "config.json里的uid 5的bitrate不能小于 0");
    EXPECT_FALSE(std::filesystem::exists(d.str("rec")));
    EXPECT_EQ(logBuffer().snapshot().str, "");

    // Sets the replaceable values again too, so the second half does not depend on what the failed
    // call did to them.
    c.uids = {{5, true, true, 0}};
    c.recordFormat = "avi";
    c.ffmpegPath = "/nonexistent/ffmpeg";
    ASSERT_FALSE(checkConfig(c, d.str("rec")));
    EXPECT_TRUE(std::filesystem::is_directory(d.str("rec/新的")));
    auto log = logBuffer().snapshot().str;
    EXPECT_NE(log.find("[WARN] 不支持的录播格式 \"avi\"，改用 mp4（可选：mp4、flv、ts、mkv）"),
              std::string::npos);
    EXPECT_NE(log.find("[WARN] config.json里的ffmpegPath不可用，将改为自动查找 ffmpeg："),
              std::string::npos);
}

TEST(CheckConfig, FolderThatCannotBeMade) {
    TmpDir d;
    // A plain file stands where the root should be, so no folder can be created below it.
    spit(d.str("file"), "x");
    configData c;
    auto err = checkConfig(c, d.str("file"));
    ASSERT_TRUE(err);
    // Searching from position 0 makes this a prefix test; the system's own reason follows and
    // differs between platforms.
    EXPECT_EQ(err->message().rfind("创建文件夹 " + d.str("file/record") + " 失败：", 0), 0u)
        << err->message();
}
