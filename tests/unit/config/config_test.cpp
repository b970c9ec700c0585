/*
 * Checks how settings travel between a C++ struct and the JSON file on disk, and how the folder
 * and format helpers turn them into paths. The first tests treat encodeConfig and decodeConfig as
 * plain text conversions; the Settings tests then drive load, token creation and save against a
 * real temporary folder. They keep apart three things that can disagree: the values in memory, the
 * text on disk, and whether that text was refused. Tests that look for messages share one log
 * buffer, so they reset it before the step they examine.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "config/config_data.h"
#include "config/paths.h"
#include "config/settings.h"
#include "core/json_text.h"
#include "core/log.h"
#include "tmpdir.h"

using namespace zl;

// The text is compared whole, so a new setting, a changed default, another key order or a newline
// after the last brace breaks this test.
TEST(ConfigData, DefaultsFileIsIndentedInTableOrder) {
    std::string want = R"({
    "uids": [],
    "directory": "",
    "webPort": 51880,
    "autoMerge": false,
    "mergeDelVideo": false,
    "mergeDelDanmu": false,
    "mergeOutputDir": "",
    "mergeBitrate": 0,
    "defaultBitrate": 0,
    "webExternal": false,
    "authToken": "",
    "notifyUrl": "",
    "notifyToken": "",
    "notifyGroup": "",
    "notifyLiveOn": false,
    "notifyLiveOff": false,
    "notifyRecordStart": false,
    "notifyMergeDone": false,
    "ffmpegPath": "",
    "recordFormat": "",
    "recordSubdir": "record",
    "mergeSubdir": "merged"
})";
    EXPECT_EQ(encodeConfig(configData{}), want);
}

// A list comes in one of two forms, told apart by its elements. A bare number turns both flags on
// with bitrate 0, while an object leaves what it does not name at false or 0, so {"uid": 5} gives
// {5, false, false, 0}. Mixing the forms is refused in either order, as are fractions, quoted
// numbers and nested arrays.
TEST(ConfigData, UidForms) {
    struct Case {
        std::string json;
        bool ok;
        uidList want;
    } cases[] = {
        {"[1001, 1002]", true, {{1001, true, true, 0}, {1002, true, true, 0}}},
        {R"([{"uid": 5}])", true, {{5, false, false, 0}}},
        {R"([{"uid": 5, "danmu": true, "bitrate": 800}])", true, {{5, true, false, 800}}},
        {"[]", true, {}},
        {R"([1, {"uid": 2}])", false, {}},
        {R"([{"uid": 2}, 3])", false, {}},
        {R"("1001")", false, {}},
        {"[1.5]", false, {}},
        {R"([{"uid": "7"}])", false, {}},
        {"[[1]]", false, {}},
    };
    for (const auto& c : cases) {
        auto got = decodeUidList(c.json);
        // A mismatch must end the test here, because the lines below read *got, which holds a list
        // only when decoding succeeded.
        ASSERT_EQ(got.ok(), c.ok) << c.json;
        if (c.ok) {
            EXPECT_EQ(*got, c.want) << c.json;
        }
    }
}

TEST(ConfigData, DecodeKeepsAbsentKeysAndReportsTypeErrorsByKey) {
    configData c;
    c.webPort = 1234;
    c.notifyUrl = "keep";
    // decodeConfig writes into the struct it is given, so values set beforehand survive for the
    // keys the JSON leaves out.
    auto r = decodeConfig(R"({"autoMerge": true, "uids": [9]})", c);
    EXPECT_EQ(r.failure, DecodeFailure::none);
    EXPECT_TRUE(c.autoMerge);
    EXPECT_EQ(c.webPort, 1234);
    EXPECT_EQ(c.notifyUrl, "keep");
    ASSERT_EQ(c.uids.size(), 1u);

    // A wrong type spoils its own key alone: webPort keeps its default while autoMerge, which
    // follows it in the text, is applied. A caller that must not take half a document has to look
    // at failure itself.
    configData d;
    r = decodeConfig(R"({"webPort": "80", "autoMerge": true})", d);
    EXPECT_EQ(r.failure, DecodeFailure::type);
    EXPECT_NE(r.message.find("webPort"), std::string::npos);
    EXPECT_TRUE(d.autoMerge);  // the other keys still apply
    EXPECT_EQ(d.webPort, 51880);

    // Broken syntax leaves the struct untouched, even for the webPort that stood before the cut.
    // [1,2] parses but is no object, which counts as a type failure instead.
    configData e;
    EXPECT_EQ(decodeConfig("{\"webPort\": 80", e).failure, DecodeFailure::syntax);
    EXPECT_EQ(e, configData{});
    EXPECT_EQ(decodeConfig("[1,2]", e).failure, DecodeFailure::type);
}

TEST(ConfigData, UidsAreWrittenAsTheIndentedDumpWritesThem) {
    // The 64-bit extremes would not survive a detour through a double, so they show that the
    // numbers are written and read as integers.
    const uidList cases[] = {
        {{1001, true, false, 0}},
        {{1, false, true, -5}, {INT64_MAX, true, true, INT64_MIN}, {7, false, false, 2500}},
    };
    for (const auto& uids : cases) {
        configData c;
        c.uids = uids;
        c.directory = R"("uids": [] <a>)";  // the same words inside a value change nothing
        std::string text = encodeConfig(c);
        // the tree of the same document, dumped whole, is the reference
        EXPECT_EQ(goJSON(nlohmann::ordered_json::parse(text), 4), text);
        configData back;
        ASSERT_EQ(decodeConfig(text, back).failure, DecodeFailure::none);
        EXPECT_EQ(back.uids, uids);
        EXPECT_EQ(back.directory, c.directory);
    }
}

TEST(ConfigData, EscapesLikeTheStoredFormat) {
    configData c;
    c.directory = "a<b>&c";
    EXPECT_NE(encodeConfig(c).find(R"("directory": "a\u003cb\u003e\u0026c")"), std::string::npos);
}

// The reserved device names are refused in any letter case, but only with a single digit after
// them: com1 is bad and com10 is an ordinary name. A dot or space is refused at the end of a name,
// not inside it.
TEST(Paths, BadSubdirTable) {
    struct Case {
        const char* name;
        bool bad;
    } cases[] = {
        {"record", false}, {"录播", false}, {"a b", false}, {"com10", false}, {"", true},
        {".", true},       {"..", true},    {"a/b", true},  {"a\\b", true},   {"a:b", true},
        {"a*", true},      {"a?", true},    {"a\"", true},  {"<a", true},     {"a>", true},
        {"a|b", true},     {"end.", true},  {"end ", true}, {"con", true},    {"CoN", true},
        {"LPT9", true},    {"com1", true},  {"nul", true},  {"AUX", true},
    };
    for (const auto& c : cases) EXPECT_EQ(isBadSubdir(c.name), c.bad) << c.name;
}

TEST(Paths, RecordFormats) {
    logBuffer().reset();
    EXPECT_EQ(normalizeRecordFormat(" FLV "), "flv");
    EXPECT_EQ(normalizeRecordFormat(""), "mp4");
    EXPECT_TRUE(logBuffer().snapshot().str.empty());
    // An unset format falls back to mp4 silently; one that is set but unknown gives the same mp4
    // with a warning, which is why the log had to be empty up to here.
    EXPECT_EQ(normalizeRecordFormat("avi"), "mp4");
    EXPECT_NE(logBuffer().snapshot().str.find(
                  "[WARN] 不支持的录播格式 \"avi\"，改用 mp4（可选：mp4、flv、ts、mkv）"),
              std::string::npos);
    EXPECT_EQ(recordFileExt(" MKV"), ".mkv");
    EXPECT_EQ(recordFileExt("avi"), ".mp4");
}

TEST(Paths, Folders) {
    configData c;
    EXPECT_EQ(recordingDir(c, "/r"), "/r/record");
    EXPECT_EQ(recordSaveDir(c, "/r"), "/r/record");
    EXPECT_EQ(mergeSaveDir(c, "/r"), "/r/merged");
    // Setting directory moves recordSaveDir but not recordingDir, which depends on the root passed
    // as second argument.
    c.directory = "/save";
    EXPECT_EQ(recordingDir(c, "/r"), "/r/record");
    EXPECT_EQ(recordSaveDir(c, "/r"), "/save/record");
    // mergeOutputDir is taken as the complete folder: no "merged" is added to it, and it wins over
    // directory.
    c.mergeOutputDir = "/m/";
    EXPECT_EQ(mergeSaveDir(c, "/r"), "/m");
    c.directory = "/save//";
    EXPECT_EQ(saveRootDir(c, "/r"), "/save");
    EXPECT_EQ(recordSaveDir(c, "/r"), "/save/record");
    EXPECT_EQ(recordingDir(c, "/r/"), "/r/record");
    // Trailing slashes are stripped elsewhere, but the root must keep its only one.
    EXPECT_EQ(absOrSelf("/"), "/");
    EXPECT_EQ(absOrSelf(""), "");
}

TEST(Settings, SaveIsAtomicAndDropsLaterDuplicates) {
    TmpDir d;
    Settings s(d.str(), d.str(), d.str());
    // Uid 7 appears twice with different flags. Saving keeps the first entry with its own values
    // and shortens the list in memory too, so file and snapshot agree.
    s.lock()->uids = {{7, true, false, 0}, {8, true, true, 0}, {7, false, true, 5}};
    ASSERT_TRUE(s.saveConfig());
    std::string saved = slurp(s.configFileLocation());
    configData back;
    ASSERT_EQ(decodeConfig(saved, back).failure, DecodeFailure::none);
    ASSERT_EQ(back.uids.size(), 2u);
    EXPECT_EQ(back.uids[0], (uidSetting{7, true, false, 0}));
    EXPECT_EQ(s.snapshot().uids.size(), 2u);

    // a failed rename leaves the old file and no .tmp
    logBuffer().reset();
    // Replaces the rename step with one that fails as a move between file systems does. The new
    // text goes to ".tmp" first, so the real file must still hold the earlier save.
    s.renameForTest = [](const char*, const char*) {
        errno = EXDEV;
        return -1;
    };
    s.lock()->webPort = 2000;
    EXPECT_FALSE(s.saveConfig());
    EXPECT_EQ(slurp(s.configFileLocation()), saved);
    EXPECT_FALSE(std::filesystem::exists(s.configFileLocation() + ".tmp"));
    EXPECT_NE(logBuffer().snapshot().str.find("[ERROR] 保存config.json失败："), std::string::npos);
    // A failed save does not roll back memory: the new port stays in use and a later save can
    // still write it.
    EXPECT_EQ(s.snapshot().webPort, 2000);
}

// The file holds the management token: written for the owner alone, a stricter mode kept,
// a stale ".tmp" with a wider mode not inherited.
TEST(Settings, ConfigFileIsPrivateToItsOwner) {
    TmpDir d;
    Settings s(d.str(), d.str(), d.str());
    auto mode = [&] {
        // The mask drops the file type bits, leaving only permissions to compare.
        struct stat st {};
        EXPECT_EQ(::stat(s.configFileLocation().c_str(), &st), 0);
        return st.st_mode & 07777;
    };
    ASSERT_FALSE(s.writeDefaults());
    EXPECT_EQ(mode(), 0600u);
    // The result is the old mode cut down to the owner's read and write bits, with read always
    // present: 0644 becomes 0600, 0400 stays, and 0000 becomes 0400.
    struct Case {
        mode_t before, after;
    } cases[] = {{0644, 0600}, {0666, 0600}, {0400, 0400}, {0600, 0600}, {0000, 0400}};
    for (const auto& c : cases) {
        ASSERT_EQ(::chmod(s.configFileLocation().c_str(), c.before), 0);
        spit(s.configFileLocation() + ".tmp", "stale");
        // chmod is not subject to the umask, so the stale file really has the wide mode before the
        // save.
        ASSERT_EQ(::chmod((s.configFileLocation() + ".tmp").c_str(), 0666), 0);
        ASSERT_TRUE(s.saveConfig());
        EXPECT_EQ(mode(), c.after) << std::oct << c.before;
    }
}

TEST(Settings, UnparsedFileIsNeverOverwritten) {
    TmpDir d;
    Settings s(d.str(), d.str(), d.str());
    spit(s.configFileLocation(), "{\"uids\": [1, 2");
    logBuffer().reset();
    // A syntax error is logged but not returned, so loadConfig looks successful here and the
    // settings stay at their defaults.
    EXPECT_FALSE(s.loadConfig());
    EXPECT_NE(logBuffer().snapshot().str.find(
                  "[ERROR] 设置文件config.json的内容不符合 json 格式，请检查其内容"),
              std::string::npos);
    EXPECT_EQ(s.snapshot(), configData{});
    // The token is created in memory, 24 hex characters, while the refused text on disk stays as
    // the user left it.
    s.ensureAuthToken();
    EXPECT_EQ(slurp(s.configFileLocation()), "{\"uids\": [1, 2");
    EXPECT_EQ(s.currentAuthToken().size(), 24u);
    // the user mends the file and the reload takes it: saves write again
    spit(s.configFileLocation(), "{\"uids\": [1, 2]}");
    s.setFileRejected(false);
    EXPECT_TRUE(s.saveConfig());
    EXPECT_NE(slurp(s.configFileLocation()).find(s.currentAuthToken()), std::string::npos);
}

// An edit the watcher has not reloaded yet: a save may replace it only when it would load.
TEST(Settings, SaveBeforeTheReloadKeepsAnEditThatWouldBeRejected) {
    TmpDir d;
    Settings s(d.str(), d.str(), d.str());
    spit(s.configFileLocation(), R"({"webPort": 2000})");
    ASSERT_FALSE(s.loadConfig());
    struct Case {
        std::string onDisk;
        bool replaced;
    } cases[] = {
        {R"({"webPort": 2000})", true},   // as loaded
        {"{\"uids\": [1, 2", false},      // does not parse
        {R"({"webPort": "80"})", false},  // wrong type
        {R"({"webPort": 80})", false},    // fails the checks
        {R"({"uids": [{"uid": 5, "bitrate": -1}]})", false},
        {R"({"webPort": 3000})", true},  // would load: the save's settings win
    };
    // One Settings object goes through the whole table, so a refusal must not block the later row
    // that would load.
    for (const auto& c : cases) {
        spit(s.configFileLocation(), c.onDisk);
        logBuffer().reset();
        EXPECT_EQ(s.saveConfig(), c.replaced) << c.onDisk;
        if (c.replaced) {
            // The edit to port 3000 is lost on purpose: the file now matches memory, where the
            // port is still 2000.
            EXPECT_EQ(slurp(s.configFileLocation()), encodeConfig(s.snapshot())) << c.onDisk;
            // what it wrote may be written over again
            EXPECT_TRUE(s.saveConfig());
        } else {
            EXPECT_EQ(slurp(s.configFileLocation()), c.onDisk);
            EXPECT_NE(logBuffer().snapshot().str.find(
                          "[WARN] config.json的内容有误，为免覆盖其中的内容，暂不保存设置"),
                      std::string::npos);
        }
    }
    // With no file there is nothing to protect, so saving works again.
    std::filesystem::remove(s.configFileLocation());
    EXPECT_TRUE(s.saveConfig());
}

TEST(Settings, LoadStopsOnWrongTypeNamingTheKey) {
    TmpDir d;
    Settings s(d.str(), d.str(), d.str());
    spit(s.configFileLocation(), R"({"webPort": true})");
    // Unlike broken syntax, a wrong type is returned to the caller as an error.
    auto err = s.loadConfig();
    ASSERT_TRUE(err);
    EXPECT_NE(err->message().find("webPort"), std::string::npos);
}

TEST(Settings, TokenIsHexFromTheRandomSourceAndNotLogged) {
    TmpDir d;
    Settings s(d.str(), d.str(), d.str());
    logBuffer().reset();
    // Twelve predictable bytes, a0 to ab, become 24 hex digits, which makes the token known in
    // advance and easy to search for in the file and the log.
    s.ensureAuthToken([](unsigned char* b, size_t n) {
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(0xa0 + i);
        return true;
    });
    EXPECT_EQ(s.currentAuthToken(), "a0a3a59b0b76bea19c347505");
    EXPECT_NE(slurp(s.configFileLocation()).find("a0a3a59b0b76bea19c347505"), std::string::npos);
    auto log = logBuffer().snapshot().str;
    EXPECT_EQ(log.find("a0a1a2"), std::string::npos);
    EXPECT_NE(log.find("打开 web UI 后需要输入该口令才能管理录制，请妥善保存；忘记时可以在 "
                       "config.json 的 authToken 里查看"),
              std::string::npos);
    // a set token is kept; a failing source gives no token
    s.ensureAuthToken([](unsigned char*, size_t) { return false; });
    EXPECT_EQ(s.currentAuthToken(), "a0a3a59b0b76bea19c347505");
    // A second Settings on the same folder that has not loaded the file, so it starts without the
    // token saved there.
    Settings t(d.str(), d.str(), d.str());
    logBuffer().reset();
    t.ensureAuthToken([](unsigned char*, size_t) { return false; });
    EXPECT_EQ(t.currentAuthToken(), "");
    EXPECT_NE(logBuffer().snapshot().str.find("[ERROR] 生成 web UI 管理口令失败："),
              std::string::npos);
}
