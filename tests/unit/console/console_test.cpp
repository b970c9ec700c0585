/*
 * Drives Console with typed command lines and checks four things: what lands in the log buffer,
 * what is printed, what the capture fake receives and what the settings file holds. Most tests
 * call handleAllCmd directly; the reader tests feed handleInput through a pipe from a second
 * thread. Console shares one registry, live table, settings object and main queue with the
 * fixture, so a test can prepare state or inspect the effects from outside the command. Site and
 * capture are fakes with hooks, which let a test block or throw in the middle of a command. SetUp
 * must wire the capture, sleeper and waiter before a command runs, because the restart delay is
 * recorded rather than slept.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "console/console.h"
#include "core/log.h"
#include "tmpdir.h"

using namespace zl;
using namespace std::chrono_literals;

namespace {

// Records capture requests as text such as "startDanmu 5", so a test can compare names, uids and
// order in one step. The mutex is there because commands may run on a reader thread while the test
// owns the object.
struct FakeCapture : CaptureControl {
    std::mutex mu;
    std::vector<std::string> calls;
    std::function<void(int64_t)> onStartDanmu;
    void add(std::string c) {
        std::lock_guard lk(mu);
        calls.push_back(std::move(c));
    }
    void startDanmu(int64_t uid) override {
        add("startDanmu " + std::to_string(uid));
        // Runs after the call is recorded and outside the mutex. A hook that throws therefore
        // still leaves its "startDanmu" entry, which FailingCommandRestartsTheReader relies on.
        if (onStartDanmu) onStartDanmu(uid);
    }
    void stopDanmu(int64_t uid) override { add("stopDanmu " + std::to_string(uid)); }
    void startRecord(int64_t uid) override { add("startRecord " + std::to_string(uid)); }
    void stopRecord(int64_t uid) override { add("stopRecord " + std::to_string(uid)); }
    std::vector<std::string> taken() {
        std::lock_guard lk(mu);
        return calls;
    }
};

struct FakeSite : LiveStatus {
    std::map<int64_t, std::string> live;  // uid -> title
    std::function<void()> onTitle;
    bool isLiveOn(int64_t uid) const override { return live.count(uid) > 0; }
    std::string cachedLiveID(int64_t) const override { return ""; }
    std::string getTitle(int64_t uid) override {
        // The hook comes first so that a test can park a command inside the title lookup, as a
        // slow site would.
        if (onTitle) onTitle();
        auto it = live.find(uid);
        return it == live.end() ? "" : it->second;
    }
    std::string getURL(int64_t uid) const override {
        return "https://live.test/live/" + std::to_string(uid);
    }
    bool isLiveOnByPage(const streamer&) override { return false; }
};

// Lines without their timestamps.
std::vector<std::string> bare(const std::string& text) {
    // Matches "2024/05/01 20:30:05 " including the trailing space, so removing it leaves the level
    // tag or the text at the start of the line.
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // A last piece without a line end still counts as a line; pos then moves past the end and
        // stops the loop. Text that does end in a line end adds no empty entry.
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        EXPECT_TRUE(std::regex_search(line, stamp)) << line;
        out.push_back(std::regex_replace(line, stamp, ""));
        pos = nl + 1;
    }
    return out;
}

using Lines = std::vector<std::string>;
const std::string kWarn = "[WARN] 请输入正确的命令，输入 help 查看全部命令的解释";

// Members are built in declaration order and refer to earlier ones: settings needs dir, the
// registry needs settings, lives, mainCh and nameFn, and the console needs the registry. Keep that
// order when adding a member.
struct ConsoleTest : ::testing::Test {
    TmpDir dir;
    Settings settings{dir.str(), dir.str(), dir.str()};
    LiveInfoTable lives;
    // Room for 20 messages; QuitWaitsForRoomOnTheMainQueue fills exactly that many, so the two
    // numbers must change together.
    MainChan mainCh{20};
    std::mutex namesMu;
    std::map<int64_t, std::string> siteNames{{1, "甲"}, {2, "乙"}, {3, "丙"}};
    std::function<void()> onName;
    std::function<std::string(int64_t)> nameFn = [this](int64_t uid) {
        // Called before namesMu is taken, so a hook that blocks here does not keep other name
        // lookups or the test itself from the map.
        if (onName) onName();
        std::lock_guard lk(namesMu);
        auto it = siteNames.find(uid);
        // An empty name is how a uid unknown to the site shows up; adddanmu 42 is refused on that
        // ground.
        return it == siteNames.end() ? std::string() : it->second;
    };
    Registry reg{settings, lives, mainCh, nameFn, [](int64_t) { return std::string(); }};
    FakeSite site;
    FakeCapture cap;
    Console con{reg, lives, site, nameFn, mainCh};
    std::vector<std::chrono::milliseconds> waits;
    bool keepReading = true;

    void SetUp() override {
        reg.setCapture(&cap);
        reg.setSleeper([](std::chrono::milliseconds) {});
        con.setCapture(&cap);
        con.setWaiter([this](std::chrono::milliseconds d) {
            waits.push_back(d);
            // True lets the reader start again after an error, false ends handleInput.
            return keepReading;
        });
        // The log buffer is shared by the whole process, so lines from an earlier test would
        // otherwise appear in this one.
        logBuffer().reset();
    }
    Lines log() { return bare(logBuffer().snapshot().str); }
    configData onDisk() {
        // Decodes the file itself rather than reading the live settings, so a command that changed
        // memory without saving would be noticed.
        configData c;
        decodeConfig(slurp(settings.configFileLocation()), c);
        return c;
    }
    // Runs the reader over a pipe fed with `input`, to the end of the input.
    void readAll(const std::string& input, int flags = 0) {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        if (flags) ::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) | flags);
        // The reader has to run before the writing starts: some inputs are far larger than a pipe
        // holds, and write() would block for good with nobody draining it.
        std::thread reader([&] { con.handleInput(p[0]); });
        size_t off = 0;
        while (off < input.size()) {
            // write() may take just part of the data, so the loop goes on from the offset reached.
            // Closing the write end afterwards is what gives the reader its end of input; without
            // it join() would not return.
            ssize_t n = ::write(p[1], input.data() + off, input.size() - off);
            ASSERT_GT(n, 0);
            off += size_t(n);
        }
        ::close(p[1]);
        reader.join();
        ::close(p[0]);
    }
};

// Covers blank lines, more than two words, and second words that are not plain ASCII digits
// fitting in int64_t. 9223372036854775808 is one above the largest value, so it must be refused
// and not wrapped. Each line gives the one general warning and has no other effect.
TEST_F(ConsoleTest, MalformedLinesOnlyWarn) {
    const char* lines[] = {
        "",
        "   \t ",
        "adddanmu abc",
        "adddanmu 1 2",
        "listlive now please",
        "adddanmu +5",
        "adddanmu -5",
        "adddanmu 0x10",
        "adddanmu 1.5",
        "adddanmu １２",  // full-width digits
        "adddanmu 9223372036854775808",
        "adddanmu 99999999999999999999",
    };
    for (const char* line : lines) {
        logBuffer().reset();
        EXPECT_FALSE(con.handleAllCmd(line)) << line;
        EXPECT_EQ(log(), Lines{kWarn}) << line;
    }
    EXPECT_TRUE(cap.taken().empty());
    EXPECT_FALSE(std::filesystem::exists(settings.configFileLocation()));
    EXPECT_FALSE(mainCh.tryRecv());
}

// These lines are well formed but match no command, so an error naming the input precedes the
// general warning. Matching is case-sensitive, and the number of words counts: "adddanmu" without
// a uid and "quit 5" with one are both unknown. The uid is printed as parsed, which turns 007 into
// 7.
TEST_F(ConsoleTest, UnknownWordsNameThemselves) {
    struct Case {
        const char* line;
        std::string error;
    } cases[] = {
        {"foo", "[ERROR] 错误的命令：foo"},
        {"Help", "[ERROR] 错误的命令：Help"},
        {"LISTLIVE", "[ERROR] 错误的命令：LISTLIVE"},
        {"adddanmu", "[ERROR] 错误的命令：adddanmu"},
        {"foo 12", "[ERROR] 错误的命令：foo 12"},
        {"quit 5", "[ERROR] 错误的命令：quit 5"},
        {"help 1", "[ERROR] 错误的命令：help 1"},
        {"listlive 007", "[ERROR] 错误的命令：listlive 7"},
    };
    for (const auto& c : cases) {
        logBuffer().reset();
        EXPECT_FALSE(con.handleAllCmd(c.line)) << c.line;
        EXPECT_EQ(log(), (Lines{c.error, kWarn})) << c.line;
    }
    // "quit 5" must not have queued a quit.
    EXPECT_FALSE(mainCh.tryRecv());
}

TEST_F(ConsoleTest, HelpGoesToStandardOutputAsIs) {
    const Lines expected = {
        "listlive：列出正在直播的主播",
        "listdanmu：列出正在录制直播弹幕的主播",
        "listrecord：列出正在录制直播视频的主播",
        "adddanmu uid：添加指定主播到录制列表（弹幕和录播都开启），uid 在主播的网页版个人主页查看",
        "deldanmu uid：将指定主播移出录制列表",
        "addrecord uid：开启指定主播的直播视频录制",
        "delrecord uid：关闭指定主播的直播视频录制",
        "startdanmu uid：临时录制指定主播的直播弹幕",
        "stopdanmu uid：停止录制指定主播的直播弹幕",
        "startrecord uid：临时录制指定主播的直播视频",
        "stoprecord uid：停止录制指定主播的直播视频",
        "quit：退出本程序，退出需要等待半分钟左右",
        "help：输出本帮助信息",
    };
    std::string want;
    for (const auto& l : expected) want += l + "\n";
    // The second form is surrounded by a space, a tab and an ideographic space (U+3000), which
    // must not hinder the match.
    for (const char* line : {"help", " \thelp\u3000"}) {
        testing::internal::CaptureStdout();
        EXPECT_TRUE(con.handleAllCmd(line));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), want);
    }
    // Help is plain output: no time stamp, and nothing added to the log buffer.
    EXPECT_EQ(logBuffer().snapshot().total, 0);
}

TEST_F(ConsoleTest, QuitWaitsForRoomOnTheMainQueue) {
    // With all 20 slots taken, the quit has to wait for a slot instead of being dropped.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(mainCh.trySend(controlMsg{}));
    std::thread t([&] { EXPECT_TRUE(con.handleAllCmd("quit")); });
    // Whichever thread gets ahead, the twenty earlier messages come out first, because the queue
    // keeps its order. The quit is then the one left after join().
    for (int i = 0; i < 20; ++i) EXPECT_EQ(mainCh.recv()->c, control::startCycle);
    t.join();
    auto last = mainCh.tryRecv();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->c, control::quit);
    EXPECT_EQ(log(), Lines{"正在准备退出，请等待..."});
}

// Separators include tab, carriage return, U+3000, U+00A0 and U+2003. The bytes e3 80 are the
// start of a U+3000 that was cut short, so they are no separator and stay in the word.
TEST_F(ConsoleTest, SplitFieldsAtAnyWhiteSpace) {
    using W = std::vector<std::string_view>;
    struct Case {
        std::string line;
        W words;
    } cases[] = {
        {"a  b", {"a", "b"}},
        {"\ta\u3000b\u00a0c\u2003d\r", {"a", "b", "c", "d"}},
        {"\u3000\u3000", {}},
        // bytes that are not white space stay in their word, valid or not
        {"\xff\xfe x\xe3\x80", {"\xff\xfe", "x\xe3\x80"}},
        {"中文 命令", {"中文", "命令"}},
    };
    // The resulting words are views into c.line, so the string must outlive the comparison.
    for (const auto& c : cases) EXPECT_EQ(splitFields(c.line), c.words) << c.line;
}

TEST_F(ConsoleTest, UidWordsReachTheRegistry) {
    settings.lock()->defaultBitrate = 2500;
    EXPECT_TRUE(con.handleAllCmd("adddanmu 1"));
    EXPECT_TRUE(con.handleAllCmd("addrecord\t2"));
    // The entries show the difference between the commands: adddanmu turns on both flags, while
    // addrecord on a new uid turns on recording alone. Both take the default bitrate of 2500.
    EXPECT_EQ(onDisk().uids, (uidList{{1, true, true, 2500}, {2, false, true, 2500}}));
    EXPECT_TRUE(con.handleAllCmd("delrecord 1"));
    // delrecord clears one flag and keeps the entry; deldanmu below removes the entry altogether.
    EXPECT_EQ(onDisk().uids, (uidList{{1, true, false, 2500}, {2, false, true, 2500}}));
    EXPECT_TRUE(con.handleAllCmd("deldanmu 2"));
    EXPECT_EQ(onDisk().uids, (uidList{{1, true, false, 2500}}));

    logBuffer().reset();
    EXPECT_FALSE(con.handleAllCmd("adddanmu 42"));
    EXPECT_EQ(log(), Lines{"[WARN] 不存在 uid 为42的用户"});
    logBuffer().reset();
    // Zero passes the digit check, so it gets its own warning instead of the general one. The last
    // check shows that neither refused command altered the file.
    EXPECT_FALSE(con.handleAllCmd("adddanmu 0"));
    EXPECT_EQ(log(), Lines{"[WARN] uid 必须大于 0"});
    EXPECT_EQ(onDisk().uids, (uidList{{1, true, false, 2500}}));
}

// Manual start and stop go straight to the capture and must not touch the saved list. The last row
// uses the largest int64_t, a uid that is not in the list, and still reaches the capture.
TEST_F(ConsoleTest, ManualCommandsLeaveTheFlagsAlone) {
    settings.lock()->uids = {{5, true, false, 0}};
    reg.buildStreamers(settings.lock());
    struct Case {
        std::string line, call;
    } cases[] = {
        {"startdanmu 5", "startDanmu 5"},
        {"stopdanmu 5", "stopDanmu 5"},
        {"startrecord 5", "startRecord 5"},
        {"stoprecord 5", "stopRecord 5"},
        {"startrecord 9223372036854775807", "startRecord 9223372036854775807"},
    };
    for (const auto& c : cases) {
        cap.calls.clear();
        EXPECT_TRUE(con.handleAllCmd(c.line)) << c.line;
        EXPECT_EQ(cap.taken(), std::vector<std::string>{c.call}) << c.line;
    }
    // The file was never there in this test, so its absence proves that no command saved the
    // settings.
    EXPECT_FALSE(std::filesystem::exists(settings.configFileLocation()));
    EXPECT_EQ(reg.getStreamer(5).first, (streamer{5, "uid5", true, false, 0}));

    // until capture and recording are wired the commands say so
    con.setCapture(nullptr);
    logBuffer().reset();
    EXPECT_FALSE(con.handleAllCmd("startdanmu 5"));
    EXPECT_EQ(log(), Lines{"[ERROR] 弹幕录制和视频录制还没有接入本程序，无法手动开始或停止"});
}

// Fixture for the list commands. The uids go in as 3, 1, 2 so that output in uid order cannot come
// from insertion order.
struct ListTest : ConsoleTest {
    void SetUp() override {
        ConsoleTest::SetUp();
        settings.lock()->uids = {{3, true, true, 0}, {1, true, true, 0}, {2, true, true, 0}};
        // Built before the rename, so the registry and the site disagree on uid 2 and a list shows
        // which source it used. namesMu is taken after this call because nameFn locks the same
        // non-recursive mutex.
        reg.buildStreamers(settings.lock());
        // names shown by the danmu and record lists come from the site, not the registry
        std::lock_guard lk(namesMu);
        siteNames[2] = "乙新名";
    }
    // Lists are written to standard error with a time stamp, which bare() checks and removes.
    Lines listed(const char* cmd) {
        testing::internal::CaptureStderr();
        EXPECT_TRUE(con.handleAllCmd(cmd));
        return bare(testing::internal::GetCapturedStderr());
    }
    void addLive(const std::string& id, int64_t uid, bool danmu, bool recording,
                 const std::string& file = "") {
        lives.update(id, [&](liveInfo& r) {
            r.uid = uid;
            r.isDanmu = danmu;
            r.isRecording = recording;
            r.recordFile = file;
        });
    }
};

TEST_F(ListTest, NobodyGivesOnlyTheHeading) {
    EXPECT_EQ(listed("listlive"), Lines{"正在直播的主播："});
    // A live with both flags off must appear in neither the danmu nor the record list.
    addLive("L1", 1, false, false);
    EXPECT_EQ(listed("listdanmu"), Lines{"正在录制直播弹幕的主播："});
    EXPECT_EQ(listed("listrecord"), Lines{"正在录制直播视频的主播："});
    EXPECT_EQ(logBuffer().snapshot().total, 0);
}

TEST_F(ListTest, EntriesInUidOrderOncePerLive) {
    // Uid 77 is live but not followed, and uid 2 is followed but not live, so both are missing
    // from the list.
    site.live = {{3, "三号的直播"}, {1, "一号的直播"}, {77, "没关注的人"}};
    EXPECT_EQ(listed("listlive"), (Lines{
                                      "正在直播的主播：",
                                      "甲（1）：一号的直播 https://live.test/live/1",
                                      "丙（3）：三号的直播 https://live.test/live/3",
                                  }));

    site.live[2] = "二号的直播";
    // Uid 2 has two lives and is listed once for each. Its b.mp4 entry is added first, yet a.mp4
    // is expected first. L8 has both flags off and must not show up.
    addLive("L9", 2, true, true, "/rec/b.mp4");
    addLive("L1", 3, true, false);
    addLive("L5", 2, true, true, "/rec/a.mp4");
    addLive("L7", 1, false, true, "/rec/c.mp4");
    addLive("L8", 1, false, false);
    EXPECT_EQ(listed("listdanmu"), (Lines{
                                       "正在录制直播弹幕的主播：",
                                       "乙新名（2）：二号的直播 https://live.test/live/2",
                                       "乙新名（2）：二号的直播 https://live.test/live/2",
                                       "丙（3）：三号的直播 https://live.test/live/3",
                                   }));
    EXPECT_EQ(listed("listrecord"), (Lines{
                                        "正在录制直播视频的主播：",
                                        "甲（1）：/rec/c.mp4",
                                        "乙新名（2）：/rec/a.mp4",
                                        "乙新名（2）：/rec/b.mp4",
                                    }));
    EXPECT_EQ(logBuffer().snapshot().total, 0);
}

// A list command waiting for the site holds neither the registry lock nor the live table.
TEST_F(ListTest, SlowSiteHoldsNoLock) {
    // listdanmu and listrecord ask the site for names, so they are parked in the name lookup;
    // listlive is parked in the title lookup.
    struct Case {
        const char* cmd;
        bool blockInName;  // else in the title lookup
    } cases[] = {{"listdanmu", true}, {"listrecord", true}, {"listlive", false}};
    site.live = {{1, "一号的直播"}};
    addLive("L1", 1, true, true, "/rec/x.mp4");
    for (const auto& c : cases) {
        std::promise<void> entered, release;
        auto released = release.get_future().share();
        std::once_flag once;
        auto block = [&] {
            // A command may look up more than one name or title, and a second set_value() on the
            // same promise would throw.
            std::call_once(once, [&] {
                entered.set_value();
                released.wait();
            });
        };
        (c.blockInName ? onName : site.onTitle) = block;
        testing::internal::CaptureStderr();
        std::thread t([&] { con.handleAllCmd(c.cmd); });
        // From here on the command is known to be inside the site call, so the writer below really
        // competes with a waiting command.
        entered.get_future().wait();
        // Touches both the live table and the settings lock from another thread. If the command
        // held either one, this task could not finish until the release, and the timed wait would
        // report it.
        auto writer = std::async(std::launch::async, [&] {
            lives.update("L2", [](liveInfo& r) { r.uid = 2; });
            auto held = settings.lock();
        });
        EXPECT_EQ(writer.wait_for(60s), std::future_status::ready) << c.cmd;
        release.set_value();
        t.join();
        writer.wait();
        testing::internal::GetCapturedStderr();
        // The hook refers to locals of this loop round, so it is cleared once the command thread
        // has been joined.
        onName = nullptr;
        site.onTitle = nullptr;
    }
}

TEST_F(ConsoleTest, ReaderRunsEachLineAndEndsQuietly) {
    // The carriage return is white space and falls away, the empty line gives the one warning, and
    // the unfinished last line still runs.
    readAll("startdanmu 1\r\nstoprecord 2\n\nstartrecord 3");  // last line without line end
    EXPECT_EQ(cap.taken(),
              (std::vector<std::string>{"startDanmu 1", "stopRecord 2", "startRecord 3"}));
    EXPECT_EQ(log(), Lines{kWarn});
    EXPECT_TRUE(waits.empty());
}

// The limit of 65536 bytes includes the line end. "stopdanmu 5" has 11 characters, so 65535 - 11
// spaces plus the line end make exactly 65536 and the command runs; one more space makes 65537 and
// the line is dropped.
TEST_F(ConsoleTest, OverLongLineIsDroppedWholeAndReadingGoesOn) {
    const std::string tooLong =
        "[ERROR] Recovering from panic in handleInput(), the error is: "
        "输入的一行超过 65536 字节，已丢弃这一行";
    const std::string restart = "[ERROR] 输入处理发生错误，尝试重启输入处理";
    struct Case {
        std::string input;
        Lines log;
        std::vector<std::string> calls;
    } cases[] = {
        // the tail of a dropped line is never taken for a command
        {std::string(70 * 1024, 'a') + " quit\nstopdanmu 4\n", {tooLong, restart}, {"stopDanmu 4"}},
        {std::string(70 * 1024, 'a'), {tooLong, restart}, {}},
        // a line and its line end fill the limit exactly
        {"stopdanmu 5" + std::string(65535 - 11, ' ') + "\n", {}, {"stopDanmu 5"}},
        {"stopdanmu 6" + std::string(65536 - 11, ' ') + "\nstopdanmu 7\n",
         {tooLong, restart},
         {"stopDanmu 7"}},
        {std::string(200 * 1024, 'b') + "\n" + std::string(100 * 1024, 'c') + "\nstopdanmu 8",
         {tooLong, restart, tooLong, restart},
         {"stopDanmu 8"}},
    };
    for (const auto& c : cases) {
        logBuffer().reset();
        cap.calls.clear();
        waits.clear();
        readAll(c.input);
        EXPECT_EQ(log(), c.log) << c.input.size();
        EXPECT_EQ(cap.taken(), c.calls) << c.input.size();
        // A dropped line writes two log lines and causes one wait of 2 s, so two dropped lines
        // mean four log lines and two waits.
        EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(c.log.size() / 2, 2s));
    }
    // The " quit" at the end of the first over-long line must not have been run.
    EXPECT_FALSE(mainCh.tryRecv());
}

// Both lines may arrive in a single read, so what is left after the failing line has to survive
// the restart. The command that threw is not run again.
TEST_F(ConsoleTest, FailingCommandRestartsTheReader) {
    cap.onStartDanmu = [](int64_t) { throw std::runtime_error("采集坏了"); };
    readAll("startdanmu 1\nstopdanmu 2\n");
    EXPECT_EQ(log(), (Lines{
                         "[ERROR] Recovering from panic in handleInput(), the error is: 采集坏了",
                         "[ERROR] 输入处理发生错误，尝试重启输入处理",
                     }));
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{2s});
    EXPECT_EQ(cap.taken(), (std::vector<std::string>{"startDanmu 1", "stopDanmu 2"}));
}

TEST_F(ConsoleTest, ReadErrorIsLoggedAndRetriedUntilShutdown) {
    int fd = ::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY);  // read() fails: EISDIR
    ASSERT_GE(fd, 0);
    int rounds = 0;
    con.setWaiter([&](std::chrono::milliseconds d) {
        waits.push_back(d);
        // Gives true, true, false: three failed reads, three waits and then the end, with two log
        // lines for each round.
        return ++rounds < 3;
    });
    con.handleInput(fd);
    ::close(fd);
    auto lines = log();
    ASSERT_EQ(lines.size(), 6u);
    for (size_t i = 0; i < 6; i += 2) {
        // Compares the beginning alone, since the system's error text follows it.
        EXPECT_EQ(lines[i].rfind("[ERROR] Recovering from panic in handleInput(), the error is: "
                                 "读取命令行输入失败：",
                                 0),
                  0u)
            << lines[i];
        EXPECT_EQ(lines[i + 1], "[ERROR] 输入处理发生错误，尝试重启输入处理");
    }
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(3, 2s));
}

TEST_F(ConsoleTest, ClosedOrNonBlockingInput) {
    con.handleInput(-1);  // no descriptor at all: as if the input had ended
    readAll("", 0);
    // The reader may look at the pipe before anything is written. On a non-blocking descriptor
    // that is "no data yet", which must count neither as an error nor as the end.
    readAll("stopdanmu 9\n", O_NONBLOCK);
    EXPECT_EQ(cap.taken(), std::vector<std::string>{"stopDanmu 9"});
    EXPECT_EQ(logBuffer().snapshot().total, 0);
    EXPECT_TRUE(waits.empty());
}

}  // namespace
