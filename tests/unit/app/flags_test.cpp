/*
 * Feeds argument lists to parseFlags and checks what comes back: the parsed flags, an exit status
 * and the text for standard output and standard error. A status of -1 means the run goes on with
 * the flags, while 0, 1 and 2 are statuses to end with. helpText and versionText supply the
 * expected output, and their own layout is checked separately. Nothing is shared between the
 * tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "app/flags.h"
#include "app/version.h"

using namespace zl;

TEST(Flags, ValueForms) {
    auto r = parseFlags("zl", {"-config", "/c", "--record=/r", "-offset=1.5", "-vbitrate", "3000",
                               "-danmuburn", "a.jsonl", "-ffmpeg=", "-video", "v.mp4"});
    ASSERT_EQ(r.exitCode, -1) << r.err;
    EXPECT_EQ(r.flags.config, "/c");
    EXPECT_EQ(r.flags.record, "/r");
    EXPECT_EQ(r.flags.offset, 1.5);
    EXPECT_EQ(r.flags.vbitrate, 3000);
    EXPECT_EQ(r.flags.danmuburn, "a.jsonl");
    EXPECT_EQ(r.flags.ffmpeg, "");
    EXPECT_EQ(r.flags.video, "v.mp4");
}

// Parsing goes left to right and stops at the first stray word or at "--". So "-h" before "stray"
// gives help and 0, while "stray" before "-h" hides the flag and gives help with status 1. "-help"
// is answered differently from "-h": the usage text goes to standard error.
TEST(Flags, ExitStatuses) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string errStart;  // beginning of standard error
        bool helpOnStdout;
    } cases[] = {
        {{"-h"}, 0, "", true},
        {{"-h", "-config", "/x", "stray"}, 0, "", true},
        {{"-h=false"}, -1, "", false},
        {{"stray"}, 1, "", true},
        {{"-config", "/x", "stray", "-h"}, 1, "", true},
        {{"-help"}, 0, "Usage of zl:\n  -config string", false},
        {{"-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of zl:", false},
        {{"-offset", "abc"}, 2, "invalid value \"abc\" for flag -offset: parse error\n", false},
        {{"-vbitrate=1.5"}, 2, "invalid value \"1.5\" for flag -vbitrate: parse error\n", false},
        {{"-vbitrate=99999999999999999999"},
         2,
         "invalid value \"99999999999999999999\" for flag -vbitrate: value out of range\n",
         false},
        {{"-h=maybe"}, 2, "invalid boolean value \"maybe\" for -h: parse error\n", false},
        {{"-config"}, 2, "flag needs an argument: -config\n", false},
        {{"---config"}, 2, "bad flag syntax: ---config\n", false},
        {{"--", "-h"}, 1, "", true},
        {{"-version", "-h"}, 0, "", true},
        {{"-version=false"}, -1, "", false},
    };
    for (const auto& c : cases) {
        auto r = parseFlags("zl", c.args);
        std::string what = c.args.front();
        EXPECT_EQ(r.exitCode, c.code) << what;
        // rfind with position 0 is a prefix test. An empty errStart matches whatever err holds, so
        // those rows check the status and standard output alone.
        EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << what << ": " << r.err;
        EXPECT_EQ(r.out.empty(), !c.helpOnStdout) << what;
        if (c.helpOnStdout) {
            EXPECT_EQ(r.out, helpText());
        }
    }
}

TEST(Flags, NumberSyntaxes) {
    EXPECT_EQ(parseFlags("zl", {"-vbitrate=0x10"}).flags.vbitrate, 16);
    EXPECT_EQ(parseFlags("zl", {"-vbitrate=-5"}).flags.vbitrate, -5);
    EXPECT_EQ(parseFlags("zl", {"-offset=-2.25"}).flags.offset, -2.25);
    EXPECT_EQ(parseFlags("zl", {"-offset=1e3"}).flags.offset, 1000);
    // A leading space is not skipped: the value is refused with status 2.
    EXPECT_EQ(parseFlags("zl", {"-offset= 1"}).exitCode, 2);
}

TEST(Flags, HelpListsIntroThenFlagsSortedByName) {
    std::string h = helpText();
    EXPECT_EQ(h.rfind("本程序用于录制 Zelvo 主播的直播弹幕，在 config.json 的 uids "
                      "里填入要录制弹幕的主播 uid 列表\n",
                      0),
              0u);
    std::vector<std::string> order = {"-config", "-danmuburn", "-ffmpeg",   "-h\t",     "-offset",
                                      "-out",    "-record",    "-vbitrate", "-version", "-video"};
    size_t pos = 0;
    for (const auto& name : order) {
        // The two leading spaces keep the search off flags mentioned inside a description, such as
        // "-danmuburn" in the text of -vbitrate. Starting from the previous match makes a flag
        // listed out of order fail.
        size_t p = h.find("  " + name, pos);
        ASSERT_NE(p, std::string::npos) << name;
        pos = p;
    }
    EXPECT_NE(h.find("  -h\t输出本帮助信息\n"), std::string::npos);
    EXPECT_NE(h.find("  -vbitrate int\n    \t合成视频的目标码率（Kbps），0 为默认质量，配合 "
                     "-danmuburn 使用\n"),
              std::string::npos);
}

TEST(Flags, VersionPrintsTheBuildsVersionAndEndsWithZero) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-version"}, {"--version"}, {"-version=true", "stray"}}) {
        auto r = parseFlags("zl", args);
        EXPECT_EQ(r.exitCode, 0) << args.front();
        EXPECT_EQ(r.out, versionText() + "\n") << args.front();
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(versionText().rfind("zelvolive " + versionNumber(), 0), 0u);
    EXPECT_FALSE(versionNumber().empty());
}
