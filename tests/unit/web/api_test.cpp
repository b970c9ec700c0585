/*
 * Exercises the web API's handlers by calling them directly with hand-built requests and checking
 * status, headers, exact body text and side effects. The fixture wires one Api to a real settings
 * store and registry in a temporary directory, and to fakes for room state, name lookup, merge
 * state and the restart and stop hooks. Tests change the fixture's fields first, then call a
 * handler, then look at the answer, the settings, the saved file, the hook counters or the program
 * log. Refusals share one plain-text shape checked by a helper, while status answers are checked
 * both as parsed JSON and byte for byte.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tmpdir.h"
#include "web/api.h"
#include "web/body_decoder.h"

namespace zl::web {
namespace {

using nlohmann::ordered_json;

// Presence of a uid in the map is what makes a room live, so a test switches a streamer on by
// assigning a title and leaves everyone else offline.
struct FakeRooms : LiveStatus {
    std::map<int64_t, std::string> live;  // uid -> title
    bool isLiveOn(int64_t uid) const override { return live.count(uid) > 0; }
    std::string cachedLiveID(int64_t) const override { return {}; }
    // The count check must come first: live[uid] on a missing uid would insert an empty title, and
    // isLiveOn would then report that streamer as live.
    std::string getTitle(int64_t uid) override { return live.count(uid) ? live[uid] : ""; }
    std::string getURL(int64_t uid) const override {
        return "https://live.example/live/" + std::to_string(uid);
    }
    bool isLiveOnByPage(const zl::streamer&) override { return false; }
};

// Member order matters here. Members are built top to bottom and destroyed in reverse, and reg and
// api refer to settings, lives, mainCh, rooms and log, so those have to be declared before them.
// The lambdas capture this and read the fields when called, which lets a test change notifyCheck,
// merge or progress after construction and still have the handlers see it.
struct ApiFixture : ::testing::Test {
    TmpDir dir;
    // One temporary directory serves for all three paths. With the directory setting left empty,
    // the settings test finds the record subfolder directly under it.
    Settings settings{dir.str(), dir.str(), dir.str()};
    LiveInfoTable lives;
    MainChan mainCh{64};
    FakeRooms rooms;
    LogBuffer log;
    // The uids the fake site knows. Any other uid gets an empty name from the lookup below, which
    // the add handler answers as a user that does not exist; uid 42 is used for that.
    std::map<int64_t, std::string> siteNames{{1, "甲"}, {2, "乙"}, {3, "丙<&>"}};
    Registry reg{settings, lives, mainCh,
                 [this](int64_t uid) { return siteNames.count(uid) ? siteNames[uid] : ""; },
                 [](int64_t) { return std::string(); }};
    // Each call of the stopRecord hook adds its uid, so both the target and the number of stops
    // can be checked.
    std::vector<int64_t> stoppedRecords;
    int restarts = 0;
    // What the notification address check returns: empty means accepted, any other text is the
    // refusal message.
    std::string notifyCheck;
    MergeRunView merge;
    std::optional<MergeProgressView> progress;
    Api api{ApiEnv{.settings = settings,
                   .registry = reg,
                   .lives = lives,
                   .rooms = rooms,
                   .log = log,
                   .stopRecord = [this](int64_t uid) { stoppedRecords.push_back(uid); },
                   .checkNotifyURL = [this](const std::string&) { return notifyCheck; },
                   .mergeRun = [this] { return merge; },
                   .mergeProgress = [this] { return progress; },
                   .restartWebUI = [this] { ++restarts; }}};

    // The sleeper is replaced so that waits in the registry take no time. logBuffer() is shared by
    // the whole process, so it is emptied to keep lines of earlier tests out of programLog(). The
    // token gets a known value that later tests search for in answers and logs.
    void SetUp() override {
        reg.setSleeper([](std::chrono::milliseconds) {});
        logBuffer().reset();
        settings.lock()->authToken = "old-token-123";
    }
    static Request post(std::string body) {
        Request r;
        r.method = "POST";
        r.body = std::move(body);
        return r;
    }
    static Request query(std::string q) {
        Request r;
        r.method = "GET";
        r.rawQuery = std::move(q);
        return r;
    }
    // Reads the process-wide buffer that the program writes its own messages to, not the fixture's
    // log member, which is the one api.log serves.
    std::string programLog() { return logBuffer().snapshot().str; }
};

// A body that is not valid JSON makes parse throw, which fails the calling test. The ordered type
// keeps the keys as they were sent.
ordered_json parsed(const Response& r) {
    return ordered_json::parse(r.body);
}

// Refusals are plain text ending in a newline, added here so that callers pass the bare message.
// The checks are non-fatal, so one wrong refusal does not stop the remaining cases.
void expectError(const Response& r, int status, const std::string& message) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, message + "\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(ApiFixture, StatusWithNothingFollowedHasEmptyArraysAndNoSecrets) {
    Response r = api.status(Request{});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    ASSERT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.back(), '\n');
    auto j = ordered_json::parse(r.body);
    // The keys are collected in the order they were sent, so this pins their order as well as
    // their presence; a new status field has to be added at its place in this list.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "uids",          "directory",      "autoMerge",         "mergeDelVideo",
                        "mergeDelDanmu", "mergeOutputDir", "mergeBitrate",      "defaultBitrate",
                        "webExternal",   "recordSubdir",   "mergeSubdir",       "ffmpegPath",
                        "recordFormat",  "notifyUrl",      "notifyToken",       "notifyGroup",
                        "notifyLiveOn",  "notifyLiveOff",  "notifyRecordStart", "notifyMergeDone",
                        "mergeBusy",     "mergeOutName",   "mergeErr",          "mergeDoneAt",
                        "streamers",     "mergeProgress"}));
    EXPECT_TRUE(j["mergeProgress"].is_null());
    EXPECT_TRUE(j["uids"].is_array() && j["uids"].empty());
    EXPECT_TRUE(j["streamers"].is_array() && j["streamers"].empty());
    // Searches the raw body for the token set in SetUp, so a leak under whatever key or inside
    // another value would be found.
    EXPECT_EQ(r.body.find("old-token-123"), std::string::npos);
}

TEST_F(ApiFixture, StatusListsStreamersByUidWithLiveState) {
    {
        // The handle lives only in this block, so it is gone before settings.lock() is called
        // again below.
        auto c = settings.lock();
        // Fields are uid, danmu, record and bitrate. The order 3, 1, 2 is deliberately unsorted:
        // "uids" keeps the stored order, so its first entry is 3, while "streamers" comes out as
        // 1, 2, 3.
        c->uids = {{3, true, false, 500}, {1, false, true, 0}, {2, true, true, 0}};
        c->recordFormat = " MKV ";
        c->directory = "/a<b>&c";
    }
    reg.buildStreamers(settings.lock());
    rooms.live[3] = "夜<script>&";
    // Two entries, live-a and live-b, belong to uid 3, one with danmu active and one recording.
    // The status must fold them into a single row with both flags true.
    lives.update("live-a", [](liveInfo& l) {
        l.uid = 3;
        l.isDanmu = true;
    });
    // The recording's start and size come from its record and file, not from its name.
    const std::string recording = (std::filesystem::path(dir.str()) / "丙.flv").string();
    spit(recording, std::string(1234, 'x'));
    lives.update("live-b", [&recording](liveInfo& l) {
        l.uid = 3;
        l.isRecording = true;
        l.recordFile = recording;
        l.recordStartNs = 1700000000123456789;
    });
    // An entry that exists but is not recording must leave recordActive false for uid 1.
    lives.update("live-c", [](liveInfo& l) {
        l.uid = 1;
        l.isRecording = false;
    });
    merge = {true, "out<1>.mp4", "", 1700000000};
    progress = MergeProgressView{"out<1>.mp4", 0.25, 30.5};

    Response r = api.status(Request{});
    EXPECT_NE(r.body.find(R"("directory":"/a\u003cb\u003e\u0026c")"), std::string::npos) << r.body;
    auto j = ordered_json::parse(r.body);
    // Ordered objects compare as sequences, so this equality also fails if the keys are in another
    // order.
    EXPECT_EQ(j["uids"][0],
              ordered_json::parse(R"({"uid":3,"danmu":true,"record":false,"bitrate":500})"));
    EXPECT_EQ(j["recordFormat"], "mkv");
    EXPECT_EQ(j["mergeBusy"], true);
    EXPECT_EQ(j["mergeOutName"], "out<1>.mp4");
    EXPECT_EQ(j["mergeDoneAt"], 1700000000);
    EXPECT_EQ(j["mergeProgress"],
              ordered_json::parse(R"({"name":"out<1>.mp4","fraction":0.25,"etaSeconds":30.5})"));
    ASSERT_EQ(j["streamers"].size(), 3u);
    EXPECT_EQ(j["streamers"][0], ordered_json::parse(R"({"uid":1,"name":"甲","live":false,
        "danmu":false,"record":true,"bitrate":0,"danmuActive":false,"recordActive":false,
        "title":"","url":"https://live.example/live/1","recordStart":0,"recordSize":0,
        "stopped":false})"));
    EXPECT_EQ(j["streamers"][1]["uid"], 2);
    auto& s3 = j["streamers"][2];
    EXPECT_EQ(s3["name"], "丙<&>");
    EXPECT_EQ(s3["live"], true);
    EXPECT_EQ(s3["title"], "夜<script>&");
    EXPECT_EQ(s3["danmuActive"], true);
    EXPECT_EQ(s3["recordActive"], true);
    EXPECT_EQ(s3["bitrate"], 500);
    // Nanoseconds become milliseconds by dropping the last six digits: 1700000000123456789 gives
    // 1700000000123.
    EXPECT_EQ(s3["recordStart"], 1700000000123);
    EXPECT_EQ(s3["recordSize"], 1234);
}

// A body that the handler accepts as it stands, used as the base that tests alter one field at a
// time. Several texts carry blanks or capitals on purpose, to show the trimming and lower-casing,
// and the empty mergeSubdir ends up as "merged".
ordered_json goodSettings() {
    return ordered_json::parse(R"({"directory":"","autoMerge":true,"mergeDelVideo":false,
        "mergeDelDanmu":true,"mergeOutputDir":"","mergeBitrate":2000,"defaultBitrate":0,
        "webExternal":false,"recordSubdir":" rec ","mergeSubdir":"","ffmpegPath":"",
        "recordFormat":" FLV ","notifyUrl":" http://n.example/x ","notifyToken":" nt-secret-9 ",
        "notifyGroup":" g1 ","notifyLiveOn":true,"notifyLiveOff":false,
        "notifyRecordStart":true,"notifyMergeDone":false})");
}

TEST_F(ApiFixture, SettingsRefusedInOrderAndNothingChanges) {
    std::string file = dir.str("a-file");
    spit(file, "x");
    // Each case lays its overrides over a good body and names the one message expected. Where two
    // fields are bad the first one checked wins, so a negative mergeBitrate is reported before a
    // negative defaultBitrate. Values are trimmed before they are judged: " a/b " is reported as
    // a/b, and "record" clashes with " record". "merged" clashes with an empty mergeSubdir because
    // empty falls back to that same name.
    struct Case {
        std::vector<std::pair<const char*, ordered_json>> set;
        std::string want;
    } cases[] = {
        {{{"directory", dir.str("missing")}},
         "directory 必须是存在的文件夹：" + dir.str("missing")},
        {{{"mergeOutputDir", file}, {"mergeBitrate", -1}},
         "mergeOutputDir 必须是存在的文件夹：" + file},
        {{{"mergeBitrate", -1}, {"defaultBitrate", -1}}, "mergeBitrate 不能小于 0"},
        {{{"defaultBitrate", -5}}, "defaultBitrate 不能小于 0"},
        {{{"recordSubdir", " a/b "}}, "录播子文件夹名不能包含路径分隔符或非法字符：a/b"},
        {{{"recordSubdir", ".."}}, "录播子文件夹名不能包含路径分隔符或非法字符：.."},
        {{{"mergeSubdir", "x:y"}}, "成片子文件夹名不能包含路径分隔符或非法字符：x:y"},
        {{{"recordSubdir", "record"}, {"mergeSubdir", " record"}},
         "录播子文件夹和成片子文件夹不能相同"},
        {{{"recordSubdir", "merged"}, {"mergeSubdir", ""}, {"notifyUrl", "ftp://x"}},
         "录播子文件夹和成片子文件夹不能相同"},
        {{{"recordFormat", " AVI "}}, "录播格式只能是 mp4、flv、ts 或 mkv：avi"},
        {{{"mergeBitrate", "1"}}, "请求不是合法的 json：字段 mergeBitrate 应为整数，实际是文本"},
    };
    // The file text and the settings in memory are both kept, to prove at the end that no refusal
    // changed either of them.
    std::string before = slurp(settings.configFileLocation());
    configData start = settings.snapshot();
    for (const auto& c : cases) {
        // Built afresh for each case so that the bad values of one do not carry over into the
        // next.
        ordered_json body = goodSettings();
        for (const auto& [k, v] : c.set) body[k] = v;
        expectError(api.config(post(body.dump())), 400, c.want);
    }
    // From here on the address hook refuses, and its text has to reach the client unchanged.
    notifyCheck = "推送地址必须以 http:// 或 https:// 开头：x";
    expectError(api.config(post(goodSettings().dump())), 400, notifyCheck);
    expectError(api.config(post("")), 400, "请求不是合法的 json：请求体为空");
    // The body itself is valid; the flag alone must cause the refusal, with its own message.
    Request big = post(goodSettings().dump());
    big.bodyTooLarge = true;
    expectError(api.config(big), 400, "请求不是合法的 json：请求体超过 1 MiB 的上限");
    EXPECT_EQ(settings.snapshot(), start);
    EXPECT_EQ(slurp(settings.configFileLocation()), before);
    EXPECT_EQ(restarts, 0);
}

TEST_F(ApiFixture, SettingsStoredSavedAndLogged) {
    std::string out = dir.str("merged-out");
    std::filesystem::create_directory(out);
    ordered_json body = goodSettings();
    body["mergeOutputDir"] = out;
    // Keys also match without regard to case, so this one could stand in for recordSubdir. Since
    // the exact spelling is present too, its value " rec " is used and is stored as "rec".
    body["RECORDSUBDIR"] = "ignored: the exact key wins";
    body["unknownKey"] = 1;
    Response r = api.config(post(body.dump()));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "true");
    configData c = settings.snapshot();
    EXPECT_EQ(c.recordSubdir, "rec");
    EXPECT_EQ(c.mergeSubdir, "merged");
    EXPECT_EQ(c.recordFormat, "flv");
    EXPECT_EQ(c.notifyUrl, "http://n.example/x");
    EXPECT_EQ(c.notifyToken, "nt-secret-9");
    EXPECT_EQ(c.notifyGroup, "g1");
    EXPECT_EQ(c.mergeBitrate, 2000);
    EXPECT_EQ(c.mergeOutputDir, out);
    EXPECT_EQ(c.authToken, "old-token-123");  // untouched
    EXPECT_EQ(restarts, 0);
    // Saved in the file's key order, the token kept.
    EXPECT_EQ(slurp(settings.configFileLocation()), encodeConfig(c));
    // Saving creates the record subfolder. No "merged" folder appears beside it, because a
    // separate mergeOutputDir was given.
    EXPECT_TRUE(std::filesystem::is_directory(dir.str("rec")));
    EXPECT_TRUE(std::filesystem::is_directory(out));
    EXPECT_FALSE(std::filesystem::exists(dir.str("merged")));
    std::string logged = programLog();
    EXPECT_NE(
        logged.find(
            "通过 web UI 修改了设置：目录 \"\"、自动合并 true、合并删视频 false、合并删弹幕 "
            "true、成片目录 \"" +
            out +
            "\"、合并码率 2000、默认下载码率 0、外网访问 false、"
            "录播子文件夹 \"rec\"、成片子文件夹 \"merged\"、ffmpeg 路径 \"\"、录播格式 \"flv\"\n"),
        std::string::npos)
        << logged;
    EXPECT_NE(logged.find("推送设置：地址 \"http://n.example/x\"、群号 \"g1\"、开播 true、下播 "
                          "false、开始录制 true、合并完成 false\n"),
              std::string::npos);
    // The notification token is a secret: never logged (a value no temporary name can hold).
    EXPECT_EQ(logged.find("nt-secret-9"), std::string::npos);
    // webExternal was sent as false and was already false, so saving it must not restart the
    // server.
    EXPECT_EQ(logged.find("外网访问设置已改变"), std::string::npos);

    // Only a change triggers the restart: false to true raises the count to 1, and sending true a
    // second time leaves it at 1.
    body["webExternal"] = true;
    ASSERT_EQ(api.config(post(body.dump())).status, 200);
    EXPECT_EQ(restarts, 1);
    EXPECT_NE(programLog().find("外网访问设置已改变，重启 web UI 服务器"), std::string::npos);
    ASSERT_EQ(api.config(post(body.dump())).status, 200);
    EXPECT_EQ(restarts, 1);
}

TEST_F(ApiFixture, SettingsWithSameSubfoldersAllowedWithSeparateOutput) {
    ordered_json body = goodSettings();
    body["recordSubdir"] = "same";
    body["mergeSubdir"] = "same";
    // The same two names would be refused with an empty mergeOutputDir; a separate output folder
    // is what lifts the clash.
    body["mergeOutputDir"] = dir.str();
    EXPECT_EQ(api.config(post(body.dump())).status, 200);
}

TEST_F(ApiFixture, StreamerAddEditAndRefusals) {
    // Taken over as the cap whenever a request leaves bitrate out or sends null.
    settings.lock()->defaultBitrate = 800;
    expectError(api.streamer(post(R"({"uid":0,"danmu":true,"record":true})")), 400,
                "uid 必须大于 0");
    expectError(api.streamer(post(R"({"uid":1,"bitrate":-1})")), 400, "bitrate 不能小于 0");
    expectError(api.streamer(post(R"({"uid":42,"danmu":true,"record":true})")), 400,
                "不存在 uid 为42的用户");
    expectError(api.streamer(post(R"({"uid":"1"})")), 400,
                "请求不是合法的 json：字段 uid 应为整数，实际是文本");

    ASSERT_EQ(api.streamer(post(R"({"uid":1,"danmu":true,"record":true})")).body, "true");
    auto [s, ok] = reg.getStreamer(1);
    ASSERT_TRUE(ok);
    EXPECT_EQ(s.Name, "甲");
    EXPECT_EQ(s.Bitrate, 800);  // absent: the default
    EXPECT_NE(programLog().find("通过 web UI 设置 uid 1：弹幕 true、录播 true、码率上限 800\n"),
              std::string::npos);
    EXPECT_TRUE(stoppedRecords.empty());

    // A new cap while recording stops the recording so it restarts with it.
    ASSERT_EQ(api.streamer(post(R"({"uid":1,"danmu":true,"record":true,"bitrate":300})")).status,
              200);
    // The cap went from 800 to 300 with record still on, so the stop hook is called once for uid
    // 1.
    EXPECT_EQ(stoppedRecords, std::vector<int64_t>{1});
    EXPECT_EQ(reg.getStreamer(1).first.Bitrate, 300);
    // The registry and the stored settings each hold the cap, and both have to be updated by the
    // one request.
    EXPECT_EQ(settings.snapshot().uids.at(0).bitrate, 300);
    // null counts as absent.
    ASSERT_EQ(api.streamer(post(R"({"uid":1,"danmu":false,"record":false,"bitrate":null})")).status,
              200);
    EXPECT_EQ(reg.getStreamer(1).first.Bitrate, 800);
    EXPECT_EQ(stoppedRecords.size(), 1u);  // record off: nothing to restart
}

// Walks one streamer through refusal, stop, restart and removal. The steps build on each other:
// uid 2 must be refused while unlisted, then added, and its flags carry over from one request to
// the next.
TEST_F(ApiFixture, StreamerControlAndRemove) {
    expectError(api.streamerControl(post(R"({"uid":0,"target":"all","action":"stop"})")), 400,
                "uid 必须大于 0");
    // uid 2 is not listed yet, but the answer is about the action, so the action is checked before
    // the list is searched.
    expectError(api.streamerControl(post(R"({"uid":2,"target":"all","action":"jump"})")), 400,
                "未知的操作：jump");
    expectError(api.streamerControl(post(R"({"uid":2,"target":"all","action":"stop"})")), 400,
                "录制列表里没有 uid 为2的主播");
    ASSERT_EQ(api.streamer(post(R"({"uid":2,"danmu":true,"record":true})")).status, 200);
    // The keys are written in mixed case to show that the control request matches them without
    // regard to case.
    ASSERT_EQ(api.streamerControl(post(R"({"UID":2,"Target":"all","ACTION":"stop"})")).body,
              "true");
    EXPECT_FALSE(reg.getStreamer(2).first.Danmu);
    EXPECT_NE(programLog().find("通过 web UI 停止 uid 2 的录制（all）\n"), std::string::npos);
    EXPECT_EQ(parsed(api.status(Request{}))["streamers"][0]["stopped"], true);
    // Restarting a streamer who is not live switches the flags on, and says that nothing runs.
    expectError(api.streamerControl(post(R"({"uid":2,"target":"all","action":"restart"})")), 409,
                "主播现在没有开播，录制已开启，开播后自动开始录");
    // The 409 answer is not a rollback: both flags are on afterwards, so recording can begin once
    // the streamer goes live. A client must not take this error to mean that nothing changed.
    EXPECT_TRUE(reg.getStreamer(2).first.Danmu && reg.getStreamer(2).first.Record);
    EXPECT_EQ(parsed(api.status(Request{}))["streamers"][0]["stopped"], false);
    // With the room now live, the same kind of restart answers "true" instead of 409.
    rooms.live[2] = "在播";
    ASSERT_EQ(api.streamerControl(post(R"({"uid":2,"target":"record","action":"stop"})")).body,
              "true");
    ASSERT_EQ(api.streamerControl(post(R"({"uid":2,"target":"record","action":"restart"})")).body,
              "true");
    EXPECT_TRUE(reg.getStreamer(2).first.Record);
    EXPECT_NE(programLog().find("通过 web UI 重新开始 uid 2 的录制（record）\n"),
              std::string::npos);
    // Nothing to restart: the reason, not success.
    ASSERT_EQ(api.streamer(post(R"({"uid":2,"danmu":false,"record":false})")).status, 200);
    expectError(api.streamerControl(post(R"({"uid":2,"target":"all","action":"restart"})")), 400,
                "uid 为2的主播没有开启任何录制，跳过重新开始");

    EXPECT_EQ(api.streamerRemove(post(R"({"uid":2})")).body, "true");
    EXPECT_TRUE(settings.snapshot().uids.empty());
    // Removing a uid that is not listed, even a negative one, still succeeds and is logged.
    EXPECT_EQ(api.streamerRemove(post(R"({"uid":-7})")).body, "true");
    EXPECT_NE(programLog().find("通过 web UI 删除了 uid -7\n"), std::string::npos);
    // The expected detail is taken from the decoder itself, so the test checks the prefix and the
    // pass-through without fixing the parser's wording.
    expectError(api.streamerRemove(post("[")), 400,
                "请求不是合法的 json：" + *BodyFields().decode("["));
}

TEST_F(ApiFixture, LogFromAnOffset) {
    log.append("first line\n");   // 11 bytes
    log.append("second line\n");  // 12 bytes: total 23
    // since is a byte offset into all the text ever logged, here 0 to 23. 22 leaves only the last
    // newline, 23 leaves nothing, and 24 lies past the end, so everything is sent. Values that do
    // not parse, are negative or overflow also give everything. "%2B11" decodes to "+11" and reads
    // as 11, whereas "+11" decodes to a blank and 11 and is rejected. When since is repeated, the
    // first one counts: 5 skips "first".
    struct Case {
        const char* query;
        const char* want;
    } cases[] = {
        {"", "first line\nsecond line\n"},
        {"since=11", "second line\n"},
        {"since=22", "\n"},
        {"since=23", ""},
        {"since=24", "first line\nsecond line\n"},  // the program restarted
        {"since=0", "first line\nsecond line\n"},
        {"since=-5", "first line\nsecond line\n"},
        {"since=abc", "first line\nsecond line\n"},
        {"since=11x", "first line\nsecond line\n"},
        {"since=%2B11", "second line\n"},
        {"since=+11", "first line\nsecond line\n"},  // '+' is a blank in a query
        {"since=99999999999999999999", "first line\nsecond line\n"},
        {"since=5&since=11", " line\nsecond line\n"},
    };
    for (const auto& c : cases) {
        Response r = api.log(query(c.query));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.want) << c.query;
        // The offset is the total logged so far, not the length of this answer, so a client can
        // send it back as its next since.
        EXPECT_EQ(r.header("X-Log-Offset"), "23") << c.query;
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
}

TEST_F(ApiFixture, LogAfterTheBufferWasEmptied) {
    std::string chunk(100000, 'a');
    chunk.back() = '\n';
    // 11 chunks of 100,000 bytes make 1,100,000. Offsets keep counting across the drop, so the 4
    // bytes of "new\n" end at 1,100,004.
    for (int i = 0; i < 11; ++i) log.append(chunk);  // passes the cap on the 11th
    log.append("new\n");
    // The buffer was dropped before the 12th append: it starts at offset 1,100,000.
    Response r = api.log(query("since=1100000"));
    EXPECT_EQ(r.body, "new\n");
    EXPECT_EQ(r.header("X-Log-Offset"), "1100004");
    r = api.log(query("since=500"));  // older than the buffer: all of it
    EXPECT_EQ(r.body, "new\n");
}

// Uses the token from SetUp. Both occurrences in the line must be masked, so replacing just the
// first would fail.
TEST_F(ApiFixture, LogNeverShowsTheToken) {
    log.append("oops old-token-123 and old-token-123\n");
    EXPECT_EQ(api.log(query("")).body, "oops ****** and ******\n");
}

TEST_F(ApiFixture, TokenReadAndChange) {
    Response got = api.authToken(Request{});
    EXPECT_EQ(got.body, "{\"token\":\"old-token-123\"}\n");
    EXPECT_EQ(got.header("Content-Type"), "application/json");

    expectError(api.authTokenSet(post(R"({"token":"  abc  "})")), 400, "管理口令至少需要 8 个字符");
    // Seven characters but 21 bytes in UTF-8: the refusal shows that the minimum of 8 is counted
    // in characters, not bytes.
    expectError(api.authTokenSet(post(R"({"token":"一二三四五六七"})")), 400,
                "管理口令至少需要 8 个字符");
    EXPECT_EQ(settings.currentAuthToken(), "old-token-123");
    expectError(api.authTokenSet(post(R"({"token":5})")), 400,
                "请求不是合法的 json：字段 token 应为文本，实际是整数");

    // Eight characters once the blanks are trimmed, which is exactly the minimum. The capitalised
    // key is accepted as well.
    ASSERT_EQ(api.authTokenSet(post(R"({"Token":" 一二三四五六七八 "})")).body, "true");
    EXPECT_EQ(settings.currentAuthToken(), "一二三四五六七八");
    // The file is decoded again to prove that the new token was saved and not merely changed in
    // memory.
    configData onDisk;
    decodeConfig(slurp(settings.configFileLocation()), onDisk);
    EXPECT_EQ(onDisk.authToken, "一二三四五六七八");
    std::string logged = programLog();
    EXPECT_NE(logged.find("通过 web UI 更换了管理口令（authToken）\n"), std::string::npos);
    EXPECT_EQ(logged.find("一二三四五六七八"), std::string::npos);
}

TEST(CodePoints, CountsRunesNotBytes) {
    EXPECT_EQ(codePoints(""), 0u);
    EXPECT_EQ(codePoints("abc"), 3u);
    EXPECT_EQ(codePoints("一二三"), 3u);
    EXPECT_EQ(codePoints("😀a"), 2u);
    // Two invalid bytes count as one each, and the letter makes three. The literal is split
    // because a hex escape takes in as many hex digits as follow, so an "a" right after \xfe would
    // become part of it.
    EXPECT_EQ(codePoints("\xff\xfe"
                         "a"),
              3u);
    EXPECT_EQ(codePoints("\xe4\xb8"), 2u);  // a cut sequence counts byte by byte
}

// Hostile names and titles are escaped byte for byte as the tree writer escapes them, and
// every key keeps its place.
TEST_F(ApiFixture, StatusStreamerBytesExact) {
    // Mixes a quote, a backslash, a newline, a control byte, U+2028 and "<", each of which has to
    // come out escaped.
    siteNames[4] = "a\"b\\c\n\x01\xe2\x80\xa8<";
    // \xff is not valid UTF-8, and the status must carry the replacement character U+FFFD (bytes
    // ef bf bd) in its place. The blank after it also ends the hex escape.
    siteNames[5] = "bad\xff utf8";
    settings.lock()->uids = {{5, false, true, 7}, {4, true, false, 0}};
    reg.buildStreamers(settings.lock());
    rooms.live[4] = "t\xe2\x80\xa9&\t>";
    lives.update("live-x", [](liveInfo& l) {
        l.uid = 5;
        l.isRecording = true;
        // No such file: the size must be reported as 0 while the streamer still counts as
        // recording. The start time below is cut, not rounded, giving 1700000000999.
        l.recordFile = "/nonexistent/zl-status-file";
        l.recordStartNs = 1700000000999999999;
    });
    std::string body = api.status(Request{}).body;
    // The slice before "directory" holds just the uids array, which keeps the stored order 5, 4.
    // The streamers below are sorted, so 4 comes first there.
    EXPECT_EQ(body.substr(0, body.find("\"directory\":")),
              R"({"uids":[{"uid":5,"danmu":false,"record":true,"bitrate":7},)"
              R"({"uid":4,"danmu":true,"record":false,"bitrate":0}],)");
    size_t at = body.find("\"streamers\":");
    ASSERT_NE(at, std::string::npos);
    // Compared to the very end of the body, including mergeProgress and the closing newline. The
    // replacement bytes and the newline sit in ordinary literals because a raw string would not
    // interpret their escapes.
    EXPECT_EQ(body.substr(at),
              R"("streamers":[{"uid":4,"name":"a\"b\\c\n\u0001\u2028\u003c","live":true,)"
              R"("danmu":true,"record":false,"bitrate":0,"danmuActive":false,"recordActive":false,)"
              R"("title":"t\u2029\u0026\t\u003e","url":"https://live.example/live/4",)"
              R"("recordStart":0,"recordSize":0,"stopped":false},{"uid":5,"name":"bad)"
              "\xef\xbf\xbd"
              R"( utf8","live":false,"danmu":false,"record":true,"bitrate":7,"danmuActive":false,)"
              R"("recordActive":true,"title":"","url":"https://live.example/live/5",)"
              R"("recordStart":1700000000999,"recordSize":0,"stopped":false}],)"
              R"("mergeProgress":null})"
              "\n");
}

}  // namespace
}  // namespace zl::web
