/*
 * Checks the writer that turns live comments into three files kept in step: a plain subtitle file,
 * a second one showing names, and a JSON Lines file with the raw data. Comments enter through
 * write or consume, get a lane, and are either written to the files or held in a backlog when the
 * disk is full. The tests compare exact lines, read the files back with the project's readers, and
 * simulate a full disk with a file size limit. Much of the file is about that backlog: who retries
 * it, in what order it is written, and how lost comments are counted.
 */
#include "danmu/ass_writer.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <stop_token>
#include <thread>

#include "core/error.h"
#include "core/gotext.h"
#include "core/log.h"
#include "core/task.h"
#include "danmu/ass_lines.h"
#include "danmu/ass_reader.h"
#include "danmu/jsonl.h"
#include "fake_source.h"
#include "tmpdir.h"

namespace zl {
namespace {

constexpr int64_t kStart = 1714564987000000000;  // ms-aligned capture start
// Comments are stamped in milliseconds while the writer's start is in nanoseconds; the start is a
// whole number of milliseconds, so the division loses nothing.
constexpr int64_t kStartMs = kStart / 1000000;

// Builds the expected subtitle header. The plain and the name file differ only in the title passed
// in.
std::string header(const std::string& title, int64_t x, int64_t y, int64_t font) {
    return goSprintf(
               "[Script Info]\n; LiveID: %s\n; StreamName: %s\nTitle: %s\nScriptType: "
               "v4.00+\nCollisions: Normal\nPlayResX: %d\nPlayResY: %d\n\n",
               "L1", "S1", title, x, y) +
           goSprintf(
               "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, "
               "OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, "
               "Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, "
               "MarginV, Encoding\nStyle: Danmu,Microsoft "
               "YaHei,%d,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,"
               "20,20,2,0\n\n",
               font) +
           "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, "
           "Text\n";
}

// Gives each test an empty folder and the names of the three files. The files themselves appear
// only when open() is called, so a test can put something in their place first.
struct Writer : ::testing::Test {
    TmpDir dir;
    std::string ass, nick, jsonl;
    const std::string title = "2024-05-01 20-03-07 Ann Night";
    zelvodanmu::SubConfig cfg{title, 1920, 1080, 60, kStart};
    void SetUp() override {
        ass = dir.str(title + ".ass");
        std::tie(nick, jsonl) = nickJsonlFile(ass);
    }
    std::unique_ptr<danmuWriter> open() { return newDanmuWriter("L1", "S1", cfg, ass); }
    // The lines after the header of a file.
    std::vector<std::string> body(const std::string& path, const std::string& head) {
        std::string text = slurp(path);
        // A wrong header is reported but reading goes on, so the cut below is limited to the
        // text's length; substr would throw past the end.
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
        std::vector<std::string> lines;
        std::string rest = text.substr(std::min(head.size(), text.size()));
        // Takes off one line with its newline at a time. Whatever is left had no newline, meaning
        // a record was cut short.
        for (size_t p; (p = rest.find('\n')) != std::string::npos; rest.erase(0, p + 1))
            lines.push_back(rest.substr(0, p));
        EXPECT_EQ(rest, "") << "last line not whole";
        return lines;
    }
    std::vector<std::string> assBody() { return body(ass, header(title, 1920, 1080, 60)); }
    std::vector<std::string> nickBody() {
        return body(nick, header(title + " 昵称头像版", 1920, 1080, 60));
    }
    std::vector<std::string> jsonlBody() {
        return body(jsonl, R"({"playResX":1920,"playResY":1080,"fontSize":60,"startTime":)" +
                               std::to_string(kStart) + "}\n");
    }
    // A full disk for this process: none of the three files may grow while it lasts.
    struct FullDisk {
        // Lowers the soft file size limit to the smallest of the three files, so the files must
        // exist and hold what was written before this is built. The limit covers the whole
        // process, not just these files.
        struct rlimit old {};
        void (*oldHandler)(int) = SIG_DFL;
        bool got = false, on = false;
        explicit FullDisk(const Writer& t) {
            if (::getrlimit(RLIMIT_FSIZE, &old) != 0) return;
            got = true;
            // Going over the limit raises SIGXFSZ, which kills the process by default; when
            // ignored, the write fails with an error instead.
            oldHandler = std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit lim = old;
            // Only the soft limit changes, so it can be raised again without privileges.
            lim.rlim_cur =
                std::min({std::filesystem::file_size(t.ass), std::filesystem::file_size(t.nick),
                          std::filesystem::file_size(t.jsonl)});
            on = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
        }
        // Lifts the limit but keeps the object, for tests where room comes back while a writer is
        // waiting.
        void spaceReturns() {
            if (got) ::setrlimit(RLIMIT_FSIZE, &old);
        }
        ~FullDisk() {
            if (!got) return;
            // The limit goes before the signal handler; the other way round, a late write could
            // still kill the test program.
            spaceReturns();
            std::signal(SIGXFSZ, oldHandler);
        }
    };
};

// The plain file counts 30 units a character, half the font size: hello is 150 wide and moves from
// 1920 + 150 = 2070 to -150. The name file draws Ann(42):hello, 13 characters or 390 units,
// anchored at its top left corner, so it ends at -390. That second width is the one stored in the
// JSON line.
TEST_F(Writer, WorkedExampleByteForByte) {
    auto w = open();
    w->write(comment(kStartMs + 3000, 42, "Ann", "hello"));
    w->close();
    EXPECT_EQ(slurp(ass), header(title, 1920, 1080, 60) +
                              "Dialogue: 0,0:00:03.00,0:00:13.00,Danmu,Ann(42),20,20,2,,{\\move("
                              "2070,60,-150,60)}hello\n");
    EXPECT_EQ(slurp(nick), header(title + " 昵称头像版", 1920, 1080, 60) +
                               "Dialogue: 0,0:00:03.00,0:00:13.00,Danmu,Ann(42),20,20,2,,{"
                               "\\an7\\move(1978,0,-390,0)}Ann(42):hello\n");
    EXPECT_EQ(slurp(jsonl),
              "{\"playResX\":1920,\"playResY\":1080,\"fontSize\":60,\"startTime\":" +
                  std::to_string(kStart) +
                  "}\n{\"t\":3,\"uid\":42,\"name\":\"Ann\",\"avatar\":\"\",\"content\":\"hello\","
                  "\"lane\":0,\"width\":390}\n");
    // umask can only be read by setting it, so the old value is put back at once.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(std::filesystem::status(ass).permissions(), std::filesystem::perms(0644 & ~mask));
}

TEST_F(Writer, LanesCommasCJKAndDroppedComments) {
    auto w = open();
    // Comments at or before the start moment are dropped, which leaves three of the five.
    w->write(comment(kStartMs, 1, "early", "at the start"));
    w->write(comment(kStartMs - 500, 1, "early", "before the start"));
    w->write(comment(kStartMs + 3000, 42, "Ann", "hello"));
    w->write(comment(kStartMs + 4000, 42, "a,b", "second"));
    w->write(comment(kStartMs + 20000, 7, "小明", "弹幕"));
    w->close();
    auto a = assBody();
    ASSERT_EQ(a.size(), 3u);
    // Lane 0 is busy a second later: the first tail entered only ~1.35 s after its start.
    EXPECT_EQ(a[1],
              "Dialogue: 0,0:00:04.00,0:00:14.00,Danmu,a b(42),20,20,2,,{\\move(2100,120,-180,"
              "120)}second");
    // The first comment left the screen at 13 s, so lane 0 is free again at 20 s. The plain file
    // counts full-width characters like any other: two of them make 60.
    EXPECT_EQ(a[2],
              "Dialogue: 0,0:00:20.00,0:00:30.00,Danmu,小明(7),20,20,2,,{\\move(1980,60,-60,60)}"
              "弹幕");
    auto n = nickBody();
    ASSERT_EQ(n.size(), 3u);
    // The comma in the name would split the subtitle's fields, so the Name field shows a space;
    // the text is the last field and keeps it, as does the JSON line.
    EXPECT_EQ(n[1],
              "Dialogue: 0,0:00:04.00,0:00:14.00,Danmu,a b(42),20,20,2,,{\\an7\\move(1978,60,-"
              "420,60)}a,b(42):second");
    // 小明(7):弹幕 = 4 full-width characters and 4 half ones.
    EXPECT_EQ(n[2],
              "Dialogue: 0,0:00:20.00,0:00:30.00,Danmu,小明(7),20,20,2,,{\\an7\\move(1978,0,-360,"
              "0)}小明(7):弹幕");
    auto j = jsonlBody();
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(
        j[1],
        R"({"t":4,"uid":42,"name":"a,b","avatar":"","content":"second","lane":1,"width":420})");
    EXPECT_EQ(
        j[2],
        R"({"t":20,"uid":7,"name":"小明","avatar":"","content":"弹幕","lane":0,"width":360})");
}

TEST_F(Writer, HundredAndFirstOfOneInstantIsDropped) {
    auto w = open();
    // Comments of one instant cannot share a lane, so each takes the next one until the hundred
    // lanes are used up. The last comment finds none and has to be missing from the three files
    // alike.
    for (int i = 0; i < 101; ++i) w->write(comment(kStartMs + 1000, i, "u", std::to_string(i)));
    w->close();
    auto a = assBody(), n = nickBody(), j = jsonlBody();
    ASSERT_EQ(a.size(), 100u);
    ASSERT_EQ(n.size(), 100u);
    ASSERT_EQ(j.size(), 100u);
    // Lane 99 sits at 100 × 60 = 6000 in the plain file, which places text by its bottom edge, and
    // at 99 × 60 = 5940 in the name file, which uses the top edge.
    EXPECT_NE(a[99].find("{\\move(1980,6000,-60,6000)}99"), std::string::npos) << a[99];
    EXPECT_NE(n[99].find("move(1978,5940,"), std::string::npos) << n[99];
    EXPECT_EQ(slurp(jsonl).find("\"content\":\"100\""), std::string::npos);
}

TEST_F(Writer, OutsideTextCannotBreakLinesOrAddTags) {
    auto w = open();
    std::string content = "line1\r\nline2\n{\\fs200\\pos(0,0)}big}";
    w->write(comment(kStartMs + 1000, 9, "x\ny{z}", content, "http://a/b.png?x=1&y=<2>"));
    w->close();
    auto a = assBody();
    ASSERT_EQ(a.size(), 1u);
    // Line breaks turn into single spaces, braces get a backslash, and an invisible U+2060 after
    // each original backslash keeps \fs200 from being read as a tag. The width still comes from
    // the raw text: 34 characters × 30 = 1020.
    EXPECT_EQ(
        a[0],
        "Dialogue: 0,0:00:01.00,0:00:11.00,Danmu,x y{z}(9),20,20,2,,{\\move(2940,60,-1020,60)}"
        "line1 line2 \\{\\\u2060fs200\\\u2060pos(0,0)\\}big\\}");
    auto n = nickBody();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_NE(n[0].find("}x y\\{z\\}(9):line1 line2 \\{\\\u2060fs200"), std::string::npos) << n[0];
    // The JSON file keeps the original text, line breaks included, because its own escaping
    // protects the line structure.
    auto back = readJsonlFile(jsonl);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->records.size(), 1u);
    EXPECT_EQ(back->records[0].content, content);
    EXPECT_EQ(back->records[0].name, "x\ny{z}");
    EXPECT_EQ(back->records[0].avatar, "http://a/b.png?x=1&y=<2>");
    // The reader gives back what the lines show.
    for (const std::string& f : {ass, nick}) {
        auto got = parseAssFile(f);
        ASSERT_TRUE(got) << got.error().message();
        ASSERT_EQ(got->records.size(), 1u);
        // Reading a subtitle undoes the brace and backslash escapes, but the line breaks are gone
        // for good and stay spaces.
        EXPECT_EQ(got->records[0].content, "line1 line2 {\\fs200\\pos(0,0)}big}") << f;
        EXPECT_EQ(got->records[0].uid, 9);
    }
}

TEST_F(Writer, TimesPastADayKeepCounting) {
    // Times are cut, not rounded, to hundredths: 3723.456 s gives 1:02:03.45. Negative times
    // become zero, and hours run past 24 without wrapping.
    EXPECT_EQ(assTime(3'723'456'000'000), "1:02:03.45");
    EXPECT_EQ(assTime(-1), "0:00:00.00");
    EXPECT_EQ(assTime(int64_t(25) * 3600 * 1'000'000'000 + 990'000'000), "25:00:00.99");
    auto w = open();
    w->write(comment(kStartMs + 86'399'000, 1, "a", "x"));
    w->write(comment(kStartMs + 86'401'000, 1, "a", "y"));
    w->close();
    auto a = assBody();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].rfind("Dialogue: 0,23:59:59.00,24:00:09.00,", 0), 0u) << a[0];
    EXPECT_EQ(a[1].rfind("Dialogue: 0,24:00:01.00,24:00:11.00,", 0), 0u) << a[1];
}

TEST_F(Writer, ConsumeWritesCommentsOnlyAndReadsBack) {
    zelvodanmu::Gift gift;
    gift.SendTime = kStartMs + 1000;
    gift.UserInfo.Nickname = "giver";
    zelvodanmu::Like like;
    like.SendTime = kStartMs + 1000;
    std::vector<zelvodanmu::Comment> sent = {
        comment(kStartMs + 1250, 42, "Ann", "hello, world", "http://a/ann.png"),
        comment(kStartMs + 1500, 7, "a,b", "你好"),
        comment(kStartMs + 2000, 8, "Bob(x)", "more"),
    };
    // Gifts, likes and arrivals are mixed into the batches, including around a comment, to show
    // that they are skipped without losing their neighbours.
    FakeSource src({{gift, sent[0], like}, {sent[1]}, {zelvodanmu::EnterRoom{}, sent[2]}});
    auto w = open();
    Context ctx;
    w->consume(ctx, src);
    w->close();
    for (const auto& l : assBody()) EXPECT_EQ(l.find("giver"), std::string::npos);

    auto written = readJsonlFile(jsonl);
    ASSERT_TRUE(written);
    ASSERT_EQ(written->records.size(), 3u);
    auto fromNick = parseAssFile(nick);
    ASSERT_TRUE(fromNick) << fromNick.error().message();
    std::vector<danmuRecord> want = written->records;
    // The subtitle has no place for the avatar; everything else must come back equal, even for the
    // name Bob(x), whose own parentheses precede those around the uid.
    for (auto& r : want) r.avatar.clear();
    EXPECT_EQ(fromNick->records, want);

    auto fromAss = parseAssFile(ass);
    ASSERT_TRUE(fromAss);
    ASSERT_EQ(fromAss->records.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const auto& got = fromAss->records[i];
        EXPECT_EQ(got.t, want[i].t);
        EXPECT_EQ(got.uid, want[i].uid);
        EXPECT_EQ(got.content, want[i].content);
        // The plain file's movement only covers the content, 12 × 30 = 360 for the first comment.
        // The reader has to return the width with the name instead, Ann(42):hello, world being 20
        // × 30 = 600.
        EXPECT_EQ(got.width, want[i].width);
        EXPECT_EQ(got.lane, int64_t(i));  // plain lanes: each a second apart or less
    }
    EXPECT_EQ(fromAss->records[1].name, "a b");  // the Name field has no commas
}

TEST_F(Writer, ACancelledSessionsReceivedCommentsAreStillWritten) {
    // The live's end cancels the session; what it had received before is the live's.
    FakeSource src(
        {{comment(kStartMs + 1000, 1, "a", "one")}, {comment(kStartMs + 2000, 2, "b", "two")}});
    auto w = open();
    Context done;
    done.cancel();
    w->consume(done, src);
    w->close();
    // An empty result shows that consume took the waiting batches out before it returned.
    EXPECT_TRUE(src.GetDanmu().empty());
    EXPECT_EQ(assBody().size(), 2u);
    EXPECT_EQ(jsonlBody().size(), 2u);
}

TEST_F(Writer, NeverReplacesExistingFiles) {
    spit(nick, "older capture");
    // The files are created in the order plain, name, JSON. The existing second one stops the
    // process there, so its content survives and the third is not made.
    EXPECT_THROW(open(), Panic);
    EXPECT_EQ(slurp(nick), "older capture");
    EXPECT_TRUE(std::filesystem::exists(ass));  // made before the failure, moved as usual
    EXPECT_FALSE(std::filesystem::exists(jsonl));
}

// A file that cannot grow (full disk, size limit) keeps only whole lines.
TEST_F(Writer, FullDiskKeepsWholeLinesAndWritesTheBacklogLater) {
    // The file size limit stands for a full disk: writes past it fail.
    struct Case {
        const char* name;
        size_t backlogMax;
        bool drops;
    } cases[] = {
        {"all wait", danmuWriter::kBacklogMax, false},
        // room for a comment or two: the rest are dropped from every file alike, and counted
        {"bounded", 700, true},
    };
    for (const auto& c : cases) {
        // A writer refuses files that already exist, so each case starts from an emptied folder.
        std::filesystem::remove_all(dir.str(""));
        std::filesystem::create_directories(dir.str(""));
        logBuffer().reset();
        auto w = open();
        w->setBacklogMax(c.backlogMax);
        // Written while there is room, so the limit measured next already includes this line.
        w->write(comment(kStartMs + 500, 8, "u", "comment 0"));
        // Held in an optional so that the limit can be lifted in the middle of the scope.
        std::optional<FullDisk> full(std::in_place, *this);
        ASSERT_TRUE(full->on);
        FakeSource::Batch batch;
        for (int i = 1; i < 5; ++i)
            batch.push_back(
                comment(kStartMs + 1000 + i * 3000, i, "u", "comment " + std::to_string(i)));
        // One comment per batch makes the writer meet the full disk several times, not once with
        // everything together.
        FakeSource src({{batch[0]}, {batch[1]}, {batch[2]}, {batch[3]}});
        Context ctx;
        w->consume(ctx, src);
        full.reset();
        w->write(comment(kStartMs + 30000, 9, "u", "after"));  // space again
        w->close();
        std::string log = logBuffer().snapshot().str;
        std::smatch m;
        size_t dropped = 0;
        if (std::regex_search(log, m,
                              std::regex("\\[WARN\\] 磁盘已满，(\\d+) 条弹幕没能写入 (.*)\n"))) {
            // How many comments fit the small backlog is not fixed here; the count is read from
            // the warning and the three files must agree with it.
            dropped = std::stoul(m[1]);
            EXPECT_EQ(m[2], ass);
        }
        EXPECT_EQ(dropped > 0, c.drops) << c.name << log;
        auto a = assBody();  // fails on a broken last line
        // Six comments were sent: one before the limit, four during it and one after.
        ASSERT_EQ(a.size(), 6 - dropped) << c.name;
        EXPECT_NE(a[0].find("comment 0"), std::string::npos);
        // The held-back comments must go out before the new one, so the latest comment is also the
        // last line.
        EXPECT_NE(a.back().find("after"), std::string::npos);
        // The three files hold the same comments.
        EXPECT_EQ(nickBody().size(), 6 - dropped) << c.name;
        EXPECT_EQ(jsonlBody().size(), 6 - dropped) << c.name;
        EXPECT_NE(log.find("[WARN] 弹幕写不进 " + ass), std::string::npos) << log;
        EXPECT_NE(log.find("积压的弹幕已经写入 " + ass), std::string::npos) << log;
    }
}

// A live that ends while the disk is full: its files stay open until the backlog is written,
// or, when the program quits first, the comments lost are counted in one warning.
TEST_F(Writer, TheBacklogOfAnEndedLiveWaitsForRoom) {
    struct Case {
        const char* name;
        bool spaceReturns;
    } cases[] = {{"space returns", true}, {"the program quits first", false}};
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir.str(""));
        std::filesystem::create_directories(dir.str(""));
        logBuffer().reset();
        auto w = open();
        std::optional<FullDisk> full(std::in_place, *this);
        ASSERT_TRUE(full->on);
        for (int i = 0; i < 3; ++i)
            w->write(comment(kStartMs + 1000 + i * 3000, i, "u", "c" + std::to_string(i)));
        // The wait below makes sense only if the comments are really being held back.
        ASSERT_TRUE(w->backlogged());
        Context quit;
        bool written = true;
        std::thread waiter([&] { written = w->waitForRoom(quit, std::chrono::milliseconds(1)); });
        // Waits for the message that the files are kept open, so that the space or the quit
        // arrives while the writer is waiting and not before.
        while (logBuffer().snapshot().str.find("还有 3 条弹幕在等磁盘空间，" + ass +
                                               " 先不关闭，腾出空间后写入") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (c.spaceReturns)
            full->spaceReturns();
        else
            quit.cancel();
        // written is set on the other thread, so it may be read only after the join.
        waiter.join();
        // The limit must still hold here in the quit case: lifting it first would let close write
        // the comments that this case expects to be lost.
        w->close();  // still no room when the program quits
        full.reset();
        EXPECT_EQ(written, c.spaceReturns) << c.name;
        std::string log = logBuffer().snapshot().str;
        size_t kept = c.spaceReturns ? 3 : 0;
        EXPECT_EQ(assBody().size(), kept) << c.name;
        EXPECT_EQ(nickBody().size(), kept) << c.name;
        EXPECT_EQ(jsonlBody().size(), kept) << c.name;
        EXPECT_EQ(log.find("[WARN] 磁盘已满，3 条弹幕没能写入 " + ass + "\n") != std::string::npos,
                  !c.spaceReturns)
            << c.name << log;
        // The first and last match coincide when the text occurs once, and both are npos when it
        // does not occur.
        EXPECT_EQ(log.find("没能写入") == log.rfind("没能写入"), true) << c.name;  // one warning
    }
}

// The writer's retry timer, driven by hand: each tick waits until the test lets it pass.
struct HandTicks {
    std::mutex m;
    std::condition_variable_any cv;
    // entered counts the ticks the timer has begun to wait for, released those the test has let
    // through; both are guarded by m.
    int entered = 0, released = 0;
    bool wait(std::stop_token st) {
        std::unique_lock l(m);
        // Each wait takes a number and passes once that many releases were given, so a release
        // that comes before its wait is not lost.
        int me = ++entered;
        cv.notify_all();
        // Returns true for a tick and false when a stop is requested first, which is how close can
        // end a timer that is still waiting.
        return cv.wait(l, st, [&] { return released >= me; });
    }
    // The bound only turns a timer that never ticks into a failure instead of a hang.
    bool awaitEntered(int n) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(60), [&] { return entered >= n; });
    }
    void release() {
        std::lock_guard l(m);
        ++released;
        cv.notify_all();
    }
};

// Comments held back by a full disk during a live are written by the timer once space returns,
// with no new comment to carry them; a writer closed while they wait counts them as lost.
TEST_F(Writer, HeldBackCommentsAreWrittenByTheTimerAlone) {
    struct Case {
        const char* name;
        bool spaceReturns;
    } cases[] = {{"space returns", true}, {"closed while the disk is full", false}};
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir.str(""));
        std::filesystem::create_directories(dir.str(""));
        logBuffer().reset();
        // Declared before the writer so that it is destroyed after it; the timer thread uses it
        // until the writer ends.
        HandTicks ticks;
        auto w = open();
        // Has to be set before any comment is held back, since that is when the timer starts.
        w->setRetryTick([&ticks](std::stop_token st) { return ticks.wait(st); });
        std::optional<FullDisk> full(std::in_place, *this);
        ASSERT_TRUE(full->on);
        FakeSource src(
            {{comment(kStartMs + 1000, 1, "u", "c0")},
             {comment(kStartMs + 4000, 2, "u", "c1"), comment(kStartMs + 7000, 3, "u", "c2")}});
        Context ctx;
        w->consume(ctx, src);
        ASSERT_TRUE(w->backlogged()) << c.name;
        ASSERT_TRUE(ticks.awaitEntered(1)) << "no retry timer";
        ticks.release();  // a try while the disk is still full
        // The timer asks for a second tick only after its first try is over, so the checks below
        // see the result of that try.
        ASSERT_TRUE(ticks.awaitEntered(2));
        EXPECT_TRUE(w->backlogged()) << c.name;
        // The failed try must not leave part of a line behind: the file still holds just its
        // header.
        EXPECT_EQ(assBody().size(), 0u) << c.name;
        const std::string written = "积压的弹幕已经写入 " + ass;
        if (c.spaceReturns) {
            full->spaceReturns();
            ticks.release();
            // The retry runs on the timer's thread, so its message is the sign that the files can
            // be checked.
            while (logBuffer().snapshot().str.find(written) == std::string::npos)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // On disk before the writer closes: a kill now loses none of them.
            EXPECT_FALSE(w->backlogged());
            EXPECT_EQ(assBody().size(), 3u);
            EXPECT_EQ(nickBody().size(), 3u);
            EXPECT_EQ(jsonlBody().size(), 3u);
        }
        // When the disk stays full, the limit is still active during close, so the three comments
        // are counted as lost rather than written.
        w->close();  // ends the timer, also while it waits for a tick
        full.reset();
        std::string log = logBuffer().snapshot().str;
        EXPECT_EQ(log.find(written) != std::string::npos, c.spaceReturns) << c.name << log;
        EXPECT_EQ(log.find("[WARN] 磁盘已满，3 条弹幕没能写入 " + ass) != std::string::npos,
                  !c.spaceReturns)
            << c.name << log;
        EXPECT_EQ(jsonlBody().size(), c.spaceReturns ? 3u : 0u) << c.name;
    }
}

// No thread left for the retry timer: the writer goes on, and the next comment after space
// returns carries the held-back ones.
TEST_F(Writer, ATimerThatCannotStartLeavesTheRetryToTheNextComment) {
    logBuffer().reset();
    auto w = open();
    // Makes starting a background task fail, as when the system has no thread left. The hook is
    // global and has to be cleared afterwards.
    setTaskStartFault([] { return true; });
    std::optional<FullDisk> full(std::in_place, *this);
    ASSERT_TRUE(full->on);
    w->write(comment(kStartMs + 1000, 1, "u", "held"));
    EXPECT_TRUE(w->backlogged());
    // With no timer running, the returned space changes nothing by itself; the next write has to
    // bring out both comments.
    full.reset();
    setTaskStartFault({});
    w->write(comment(kStartMs + 4000, 2, "u", "after"));
    EXPECT_FALSE(w->backlogged());
    w->close();
    EXPECT_EQ(assBody().size(), 2u);
    EXPECT_EQ(jsonlBody().size(), 2u);
    const std::string log = logBuffer().snapshot().str;
    EXPECT_NE(log.find("弹幕积压重试 发生错误并已恢复"), std::string::npos) << log;
}

// A final .ass is replaced by the two new endings; a path without it simply gets them appended.
TEST(NickJsonlFile, Siblings) {
    EXPECT_EQ(nickJsonlFile("/r/a b.ass"),
              std::make_pair(std::string("/r/a b.nick.ass"), std::string("/r/a b.jsonl")));
    EXPECT_EQ(nickJsonlFile("/r/x"),
              std::make_pair(std::string("/r/x.nick.ass"), std::string("/r/x.jsonl")));
}

TEST(PlaceLane, IntegerArithmetic) {
    laneTable lanes{};
    // Width 300 in 1920: tail in after 10 s * 300/2220, head at the left edge after 10 s *
    // 1920/2220.
    ASSERT_EQ(placeLane(lanes, 3'000'000'000, 300, 1920), 0);
    // The path is 1920 + 300 = 2220 long and takes 10 s, so the tail is in after 10 s × 300 / 2220
    // = 1351351351 ns, with the fraction cut off.
    EXPECT_EQ(lanes[0].emerge, 3'000'000'000 + 1'351'351'351);
    // The lane is fully clear at 3 + 10 = 13 s. A newcomer must start after the tail is in and
    // must not reach the left edge before that moment: width 5000 started at 4.4 s gets there at
    // about 7.2 s and is refused, while width 10 started at 5 s needs until about 14.9 s and fits.
    EXPECT_EQ(lanes[0].disappear, 13'000'000'000);
    // A wide, fast comment right after its tail has entered would still catch it up.
    EXPECT_EQ(placeLane(lanes, 4'400'000'000, 5000, 1920), 1);
    // A narrow one once the first has nearly left is fine in lane 0.
    EXPECT_EQ(placeLane(lanes, 5'000'000'000, 10, 1920), 0);
    // Time zero gets no lane although most are still unused, which is why a comment at the very
    // start is dropped.
    EXPECT_EQ(placeLane(lanes, 0, 10, 1920), std::nullopt);
}

}  // namespace
}  // namespace zl
