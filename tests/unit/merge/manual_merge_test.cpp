/*
 * Checks the manual merge from the user's raw input to the finished run, with fake tools in place
 * of ffmpeg. The first tests cover the helpers that resolve inputs, name the output, order videos
 * and guess the danmu offset. Next comes buildMergePlan, which combines these into a preview or a
 * refusal, and then runManualMerge and ManualMerge::start, which carry a plan out. Fixture
 * supplies two real temporary folders, a fixed clock and a task queue that the test runs by hand.
 * The log buffer and the marks on active files are shared by the whole process, so tests reset or
 * undo them.
 */
#include "merge/manual_merge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "core/active_files.h"
#include "core/log.h"
#include "danmu/danmu_source.h"
#include "fake_tools.h"

using namespace zl;
namespace fs = std::filesystem;

namespace {

// Nanoseconds, while doneAt in the status is in seconds: this clock gives 1714600000 there.
constexpr int64_t kNow = 1'714'600'000'000'000'000;

// The callbacks in env capture this, so a Fixture must stay where it was built and outlive any
// ManualMerge made from its env.
struct Fixture {
    TmpDir d;
    FakeTools fake;
    std::string rec = d.str("rec"), merged = d.str("merged");
    std::string ffmpeg = "ffmpeg";
    std::vector<std::pair<std::string, std::function<void()>>> tasks;  // started, not yet run
    manualMergeEnv env;

    Fixture() {
        fs::create_directories(rec);
        fs::create_directories(merged);
        env.recordSaveDir = [this] { return rec; };
        env.mergeSaveDir = [this] { return merged; };
        // Reads the member at call time, so a test can clear the string later to act as if ffmpeg
        // were missing.
        env.ffmpeg = [this] { return ffmpeg; };
        env.tools = fake.tools();
        // Queues the work instead of running it, which lets a test look at the state between a
        // start and the end of its merge.
        env.go = [this](std::string name, std::function<void()> fn) {
            tasks.emplace_back(std::move(name), std::move(fn));
        };
        env.now = [] { return kNow; };
        // The buffer outlives a single test; without the reset, logged() could match lines of an
        // earlier one.
        logBuffer().reset();
    }
    // Writes a five-byte file and registers its duration with the fake tools. The duration is
    // keyed by the bare name, so files of the same name in both folders share one value.
    std::string video(const std::string& name, double duration, const std::string& dir = "") {
        std::string p = (dir.empty() ? rec : dir) + "/" + name;
        spit(p, "video");
        fake.durations[name] = duration;
        return p;
    }
    // Writes a jsonl into the recordings' folder. Without avatar the link stays empty, which is
    // what brings up the preview's avatar warning; a startTime of 0 means that the file records no
    // start.
    std::string danmu(const std::string& name, std::vector<double> times, bool avatar = false,
                      int64_t startTime = 0) {
        std::vector<danmuRecord> rs;
        for (double t : times)
            rs.push_back({t, 7, "观众", avatar ? "http://a/1.jpg" : "", "好", 0, 10});
        std::string p = rec + "/" + name;
        writeJsonlFile(p, {1280, 720, 40, startTime}, rs);
        return p;
    }
    bool logged(const std::string& s) const {
        return logBuffer().snapshot().str.find(s) != std::string::npos;
    }
};

}  // namespace

TEST(ManualMergeNames, ResolveMergeInput) {
    Fixture f;
    spit(f.rec + "/both.flv", "r");
    spit(f.merged + "/both.flv", "m");
    spit(f.merged + "/only.flv", "m");
    fs::create_directories(f.rec + "/folder");
    // An empty err means that want must come back. The inputs show that outer blanks and one pair
    // of quotes are stripped and the path is normalised, and that a folder does not count as a
    // file. The case with a NUL gives its length, because a plain literal would end at the NUL.
    struct Case {
        std::string in, want, err;
    } cases[] = {
        {"'" + f.rec + "/both.flv'", f.rec + "/both.flv", ""},
        {"  \"" + f.rec + "//./both.flv\"\t", f.rec + "/both.flv", ""},
        {"both.flv", f.rec + "/both.flv", ""},  // the recordings' folder first
        {"only.flv", f.merged + "/only.flv", ""},
        {"", "", "文件路径为空"},
        {" '' ", "", "文件路径为空"},
        {".", "", "文件路径不合法"},
        {"..", "", "文件路径不合法"},
        {"a\rb", "", "文件路径不合法"},
        {std::string("a\0b", 3), "", "文件路径不合法"},
        {"folder", "", "找不到文件：folder"},
        {"'nothing.flv'", "", "找不到文件：nothing.flv"},
    };
    for (const auto& c : cases) {
        auto r = resolveMergeInput(c.in, f.rec, f.merged);
        if (c.err.empty()) {
            ASSERT_TRUE(r) << c.in << ": " << r.error().message();
            EXPECT_EQ(*r, c.want) << c.in;
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error().message(), c.err) << c.in;
        }
    }
    // With one folder for both, it is looked at once, then the working folder.
    EXPECT_FALSE(resolveMergeInput("only.flv", f.rec, f.rec + "/"));
}

TEST(ManualMergeNames, SanitizeOutNameAndFreeOutPath) {
    // Outer blanks go, and .mp4 is added unless the name already ends in it in either case.
    // Another extension is kept as part of the name, so x.mkv becomes x.mkv.mp4. Separators, dot
    // names and control characters are refused, which keeps the output inside its folder.
    struct Case {
        std::string in, want;  // empty want: refused
    } cases[] = {
        {"final", "final.mp4"},
        {" final.MP4 ", "final.MP4"},
        {"x.mkv", "x.mkv.mp4"},
        {"../x", ""},
        {"a/b", ""},
        {"a\\b", ""},
        {".", ""},
        {"..", ""},
        {"a\nb", ""},
        {"/abs", ""},
    };
    for (const auto& c : cases) {
        auto r = sanitizeOutName(c.in);
        if (c.want.empty()) {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error().message(), "输出文件名不合法，只能填文件名本身");
        } else {
            ASSERT_TRUE(r) << c.in;
            EXPECT_EQ(*r, c.want);
        }
    }

    TmpDir d;
    std::string dir = d.path.string();
    // The plain name comes first, then numbers from (2) upwards.
    EXPECT_EQ(freeOutPath(dir, "a_弹幕合并"), dir + "/a_弹幕合并.mp4");
    spit(dir + "/a_弹幕合并.mp4", "");
    EXPECT_EQ(freeOutPath(dir, "a_弹幕合并"), dir + "/a_弹幕合并(2).mp4");
    spit(dir + "/a_弹幕合并(2).mp4", "");
    EXPECT_EQ(freeOutPath(dir, "a_弹幕合并"), dir + "/a_弹幕合并(3).mp4");
    // With the two files above, this takes every name up to (999). The search then gives up and
    // returns the plain name, although that file exists.
    for (int n = 3; n <= 999; ++n) spit(dir + "/a_弹幕合并(" + std::to_string(n) + ").mp4", "");
    EXPECT_EQ(freeOutPath(dir, "a_弹幕合并"), dir + "/a_弹幕合并.mp4");  // all taken
}

TEST(ManualMergeNames, VideoOrderAndExtensionList) {
    // Times in the names decide, whatever the folder or the rest of the name. Without times the
    // full path decides, so /q/c.flv precedes /r/a.flv.
    struct Case {
        std::vector<std::string> in, want;
    } cases[] = {
        {{"/r/2024-05-01 21-00-00 A.flv", "/r/2024-05-01 20-00-00 B.flv"},
         {"/r/2024-05-01 20-00-00 B.flv", "/r/2024-05-01 21-00-00 A.flv"}},
        {{"/r/b.flv", "/r/a.flv", "/q/c.flv"}, {"/q/c.flv", "/r/a.flv", "/r/b.flv"}},
        // same time: the given order stays
        {{"/z/2024-05-01 20-00-00 A.flv", "/a/2024-05-01 20-00-00 A.flv"},
         {"/z/2024-05-01 20-00-00 A.flv", "/a/2024-05-01 20-00-00 A.flv"}},
    };
    for (auto& c : cases) {
        // Sorts in place, hence the loop over non-const cases.
        sortMergeVideos(c.in);
        EXPECT_EQ(c.in, c.want);
    }
    EXPECT_EQ(extListText(mergeVideoExts), ".flv .m4v .mkv .mov .mp4 .ts .webm");
    EXPECT_EQ(extListText(mergeDanmuExts), ".ass .jsonl");
}

// The offset is the danmu's start minus the first video's start, in seconds. A start comes from
// the file name where it has one; otherwise the danmu's comes from the jsonl header and the
// video's from its write time less its duration.
TEST(ManualMergeNames, GuessOffset) {
    Fixture f;
    std::string untimed = f.video("untimed.flv", 100);
    // Its recording is taken to have ended when the file was last written.
    struct utimbuf times {
        // Access time, then modification time, in seconds. With a duration of 100 s the recording
        // began at 1714564900, and the last case puts the danmu 20 s after that.
        1714565000, 1714565000
    };
    ASSERT_EQ(::utime(untimed.c_str(), &times), 0);
    // A duration of 0 leaves no way to count back from the write time, so the start stays unknown
    // and the offset falls to 0.
    std::string unreadable = f.video("unreadable.flv", 0);
    // Parsed by the same function that reads starts from names, so the difference of 120 s holds
    // in whatever time zone the test runs.
    const int64_t danmuZero = nameStartNs("2024-05-01 20-02-00 y.jsonl");
    // The first case matches on the name alone, ignoring letter case and the extra .nick. With two
    // videos an equal name is not enough and the times are compared instead. An offset of 120 s
    // adds the request to check the choice, while 30 s does not.
    struct Case {
        std::vector<std::string> videos;
        std::string danmu;
        int64_t metaStart;
        std::string note;
        double offset;
    } cases[] = {
        {{"/r/2024-05-01 20-03-07 Ann Night.flv"},
         "/r/2024-05-01 20-03-07 ann night.nick.ass",
         0,
         "视频和弹幕文件名一致，按同一场录制处理",
         0},
        {{"/r/2024-05-01 20-00-00 x.flv"},
         "/r/2024-05-01 20-02-00 y.jsonl",
         0,
         "按文件名里的录制时间推算；偏移偏大，请确认选的是同一场录制",
         120},
        {{"/r/2024-05-01 20-00-00 x.flv"},
         "/r/2024-05-01 20-00-30 y.jsonl",
         0,
         "按文件名里的录制时间推算",
         30},
        {{"/r/2024-05-01 20-00-00 x.flv", "/r/2024-05-01 20-00-00 x.flv"},
         "/r/2024-05-01 20-00-00 x.jsonl",
         0,
         "按文件名里的录制时间推算",
         0},
        {{"/r/2024-05-01 20-00-00 x.flv"},
         "/r/y.jsonl",
         danmuZero,
         "视频按文件名时间、弹幕按 jsonl 里记录的开始时间推算；偏移偏大，请确认选的是同一场录制",
         120},
        {{"/r/2024-05-01 20-00-00 x.flv"},
         "/r/y.jsonl",
         0,
         "弹幕文件里没有录制开始时间，偏移按 0 处理",
         0},
        {{unreadable},
         "/r/2024-05-01 20-00-00 y.jsonl",
         0,
         "无法确定视频的开始时间，偏移按 0 处理",
         0},
        {{untimed},
         "/r/y.jsonl",
         (1714565000 - 100 + 20) * int64_t(1'000'000'000),
         "视频按文件名时间、弹幕按 jsonl 里记录的开始时间推算",
         20},
    };
    for (const auto& c : cases) {
        danmuMeta meta;
        meta.startTime = c.metaStart;
        auto [note, offset] = guessOffset(f.env, c.videos, c.danmu, meta);
        EXPECT_EQ(note, c.note) << c.danmu;
        EXPECT_DOUBLE_EQ(offset, c.offset) << c.danmu;
    }
}

TEST(ManualMergePlan, PreviewJSONByteForByte) {
    Fixture f;
    f.video("2024-05-01 21-00-00 A.flv", 600.5);
    f.video("2024-05-01 20-00-00 B.flv", 590);
    f.danmu("2024-05-01 20-00-05 A&B.jsonl", {1.5, 30});
    mergeRequest req;
    // One string may hold several paths, one per line; blanks, carriage returns and empty lines
    // around them are dropped.
    req.videos = {"2024-05-01 21-00-00 A.flv\n 2024-05-01 20-00-00 B.flv \r\n\n"};
    req.danmu = "2024-05-01 20-00-05 A&B.jsonl";
    auto plan = buildMergePlan(f.env, req);
    ASSERT_TRUE(plan) << plan.error().message();
    // The videos come out in recording order, not as given. The offset of 5 is 20:00:05 less
    // 20:00:00, the duration is 590 + 600.5, and size 5 is the length of the fixture's file
    // content. The ampersand is escaped in the JSON and the text ends with a newline.
    EXPECT_EQ(
        mergeInfoJSON(plan->info),
        R"({"videos":[{"name":"2024-05-01 20-00-00 B.flv","size":5,"duration":590,"inUse":false},)"
        R"({"name":"2024-05-01 21-00-00 A.flv","size":5,"duration":600.5,"inUse":false}],)"
        R"("danmuName":"2024-05-01 20-00-05 A\u0026B.jsonl","danmuCount":2,"danmuFirst":1.5,)"
        R"("danmuLast":30,"danmuHasAvatar":false,"source":"","offset":5,)"
        R"("offsetNote":"按文件名里的录制时间推算",)"
        R"("outName":"2024-05-01 20-00-05 A\u0026B_弹幕合并.mp4","duration":1190.5,)"
        R"("warnings":["这个弹幕文件里没有头像链接，合成时会按 uid 向 Zelvo 反查头像；个别查不到的只烧文字"]})"
        "\n");
    EXPECT_EQ(plan->videos, (std::vector<std::string>{f.rec + "/2024-05-01 20-00-00 B.flv",
                                                      f.rec + "/2024-05-01 21-00-00 A.flv"}));
    EXPECT_EQ(plan->out, f.merged + "/2024-05-01 20-00-05 A&B_弹幕合并.mp4");
    // The plan's own offset holds the user's value alone; a guess appears in info.offset and
    // leaves this empty.
    EXPECT_FALSE(plan->offset);
}

TEST(ManualMergePlan, OffsetOutputAndWarnings) {
    Fixture f;
    f.video("v.flv", 20);
    f.danmu("d.jsonl", {1, 18}, true);
    // Occupies the default output name, so the plan has to move on to (2).
    spit(f.merged + "/d_弹幕合并.mp4", "old");
    mergeRequest req{{"v.flv"}, "d.jsonl", 4.25, ""};
    auto plan = buildMergePlan(f.env, req);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->offset, 4.25);
    EXPECT_DOUBLE_EQ(plan->info.offset, 4.25);
    EXPECT_EQ(plan->info.offsetNote, "按你填写的偏移");
    EXPECT_EQ(plan->info.outName, "d_弹幕合并(2).mp4");
    // The last comment lies at 18 + 4.25 = 22.25 s, printed with one decimal as 22.2, beyond the
    // 20 s of video. The records carry avatar links here, so this is the one warning.
    EXPECT_EQ(
        plan->info.warnings,
        std::vector<std::string>{
            "最后一条弹幕在 22.2 秒，加上偏移后已超出视频总长 20.0 "
            "秒，超出的弹幕会被丢掉；如果这个视频只是整场的一段，请把同场的其它分段一起加进来"});

    req.outName = " final ";
    plan = buildMergePlan(f.env, req);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->out, f.merged + "/final.mp4");

    // The file stays but its duration can no longer be read. The plan is still made; the check
    // against the video's end gives way to a different warning.
    f.fake.durations.erase("v.flv");
    plan = buildMergePlan(f.env, req);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->info.warnings,
              std::vector<std::string>{"读不出视频时长，合成时无法裁掉超出视频的弹幕"});
}

TEST(ManualMergePlan, RefusedRequests) {
    Fixture f;
    std::string v = f.video("v.flv", 20);
    f.video("x.avi", 20);
    f.danmu("d.jsonl", {1});
    f.danmu("empty.jsonl", {});
    spit(f.rec + "/d.txt", "");
    f.video("busy.flv", 20);
    // The mark is kept outside the fixture and has to be taken back at the end of the test.
    markFileActive(f.rec + "/busy.flv", true);
    // Each request is valid except for the point named, so the message shows which check refused
    // it. The optional setup runs just before the plan is built. In the last case the chosen
    // output name resolves to the second input, which lies in the output folder.
    struct Case {
        const char* name;
        mergeRequest req;
        std::string err;
        std::function<void(Fixture&)> setup;
    } cases[] = {
        {"no videos", {{" \n\r\n "}, "d.jsonl", {}, ""}, "请先选择要合并的视频文件", {}},
        {"unknown video", {{"v.flv", "nope.flv"}, "d.jsonl", {}, ""}, "找不到文件：nope.flv", {}},
        {"avi",
         {{"x.avi"}, "d.jsonl", {}, ""},
         "不支持的视频格式 " + f.rec + "/x.avi，支持 .flv .m4v .mkv .mov .mp4 .ts .webm",
         {}},
        {"in use",
         {{"busy.flv"}, "d.jsonl", {}, ""},
         "busy.flv 正在录制或写入中，等它结束再合并",
         {}},
        {"no danmu", {{"v.flv"}, "  ", {}, ""}, "请先选择弹幕文件", {}},
        {"danmu format",
         {{"v.flv"}, "d.txt", {}, ""},
         "不支持的弹幕格式 " + f.rec + "/d.txt，支持 .ass .jsonl",
         {}},
        {"no comments", {{"v.flv"}, "empty.jsonl", {}, ""}, "jsonl 里没有弹幕", {}},
        {"bad out name",
         {{"v.flv"}, "d.jsonl", {}, "../x"},
         "输出文件名不合法，只能填文件名本身",
         {}},
        {"no ffmpeg",
         {{"v.flv"}, "d.jsonl", {}, ""},
         "找不到 ffmpeg，请先在设置里填写 ffmpeg 路径",
         [](Fixture& f) { f.ffmpeg.clear(); }},
        {"output is an input",
         {{"v.flv", f.merged + "/v.mp4"}, "d.jsonl", {}, "v.mp4"},
         "输出文件不能是输入文件本身：" + f.merged + "/v.mp4",
         [](Fixture& f) { f.video("v.mp4", 20, f.merged); }},
    };
    for (auto& c : cases) {
        if (c.setup) c.setup(f);
        auto plan = buildMergePlan(f.env, c.req);
        ASSERT_FALSE(plan) << c.name;
        EXPECT_EQ(plan.error().message(), c.err) << c.name;
        // Undoes the setup that cleared the path, so the next case does not fail for lack of
        // ffmpeg.
        f.ffmpeg = "ffmpeg";
    }
    markFileActive(f.rec + "/busy.flv", false);
}

// Follows one ManualMerge through success, failure and an empty danmu file. A start checks the
// request and replies at once; the merge itself is the queued task, which this test runs when it
// wants the merge to end.
TEST(ManualMergeRun, StartRunsOneMergeAtATime) {
    Fixture f;
    f.video("2024-05-01 21-00-00 A.flv", 600);
    f.video("2024-05-01 20-00-00 B.flv", 590);
    f.danmu("2024-05-01 20-00-05 A.jsonl", {1, 3590});
    ManualMerge m(f.env);
    mergeRequest req{{"2024-05-01 21-00-00 A.flv", "2024-05-01 20-00-00 B.flv"},
                     "2024-05-01 20-00-05 A.jsonl",
                     {},
                     ""};

    auto first = m.start(req);
    ASSERT_EQ(first.kind, ManualMerge::startReply::started) << first.body;
    EXPECT_EQ(first.body, "{\"outName\":\"2024-05-01 20-00-05 A_弹幕合并.mp4\"}\n");
    ASSERT_EQ(f.tasks.size(), 1u);
    EXPECT_EQ(f.tasks[0].first, "手动合并");
    // The merge counts as busy from the accepted start, before its task has run.
    auto s = m.mergeRunSnapshot();
    EXPECT_TRUE(s.busy);
    EXPECT_EQ(s.outName, "2024-05-01 20-00-05 A_弹幕合并.mp4");

    // The refusal names the output of the merge in progress and queues nothing.
    auto second = m.start(req);
    EXPECT_EQ(second.kind, ManualMerge::startReply::busy);
    EXPECT_EQ(second.body,
              "已经有一个手动合并在进行（2024-05-01 20-00-05 A_弹幕合并.mp4），等它结束再说");
    EXPECT_EQ(f.tasks.size(), 1u);
    // A merge is still pending here, yet the reply is badRequest: the request is checked before
    // the busy state.
    auto bad = m.start(mergeRequest{});
    EXPECT_EQ(bad.kind, ManualMerge::startReply::badRequest);
    EXPECT_EQ(bad.body, "请先选择要合并的视频文件");

    f.tasks[0].second();
    // Joined in recording order, the danmu remapped onto the join (3590 s falls in the last
    // seconds of the gap).
    ASSERT_EQ(f.fake.burns.size(), 1u);
    EXPECT_TRUE(f.logged("手动合并：2 个分段按录制时间顺序拼成一个视频后再合成"));
    // The burn gets the temporary join, not one of the inputs.
    EXPECT_TRUE(
        fs::path(f.fake.burns[0].video).filename().string().starts_with("zelvolive_chunk_joined"));
    EXPECT_NE(f.fake.burns[0].jsonlText.find("\"t\":6,"), std::string::npos);  // 1 + 5
    // 3590 + 5 = 3595 s after the first video's start, while that video ends at 590 s and the next
    // begins at 3600 s. A comment inside the gap is moved to the seam, which is 590 s in the join.
    EXPECT_NE(f.fake.burns[0].jsonlText.find("\"t\":590,"), std::string::npos);
    EXPECT_TRUE(f.logged("手动合并完成：" + f.merged + "/2024-05-01 20-00-05 A_弹幕合并.mp4"));
    s = m.mergeRunSnapshot();
    EXPECT_FALSE(s.busy);
    EXPECT_EQ(s.lastErr, "");
    EXPECT_EQ(s.doneAt, kNow / 1'000'000'000);
    // The last reported progress stays in the snapshot after the end; it is not raised to 1.
    EXPECT_DOUBLE_EQ(s.progress, 0.5);
    for (auto& e : fs::directory_iterator(f.rec))
        EXPECT_FALSE(e.path().filename().string().starts_with("zelvolive_chunk")) << e.path();

    // Free again; a failing merge keeps its error for the status page.
    f.fake.burnResult = Error("渲染失败");
    ASSERT_EQ(m.start(req).kind, ManualMerge::startReply::started);
    EXPECT_EQ(m.mergeRunSnapshot().lastErr, "");
    // Tasks are never removed from the queue, so the index counts accepted starts; the two refused
    // ones left no entry.
    f.tasks[1].second();
    EXPECT_TRUE(f.logged("[ERROR] 手动合并失败：渲染失败"));
    EXPECT_EQ(m.mergeRunSnapshot().lastErr, "渲染失败");
    EXPECT_FALSE(m.mergeRunSnapshot().busy);

    // An empty danmu file is logged as a warning instead of an error, but the status still keeps
    // its message.
    f.fake.burnResult = errNoDanmu;
    ASSERT_EQ(m.start(req).kind, ManualMerge::startReply::started);
    f.tasks[2].second();
    EXPECT_TRUE(f.logged("[WARN] 弹幕文件里没有弹幕，取消手动合并"));
    EXPECT_EQ(m.mergeRunSnapshot().lastErr, "弹幕文件里没有弹幕");
}

// A name the user chose is kept even when the file exists, unlike the default name, which moves on
// to a free number.
TEST(ManualMergeRun, ExistingOutputIsOnlyWarnedAbout) {
    Fixture f;
    f.video("v.flv", 20);
    f.danmu("d.jsonl", {1});
    spit(f.merged + "/final.mp4", "old");
    auto plan = buildMergePlan(f.env, {{"v.flv"}, "d.jsonl", {}, "final"});
    ASSERT_TRUE(plan);
    f.fake.burnResult = Error("渲染失败");
    auto err = runManualMerge(f.env, *plan);
    ASSERT_TRUE(err);
    EXPECT_TRUE(f.logged("[WARN] 成片已存在，将被覆盖：" + f.merged + "/final.mp4"));
    EXPECT_EQ(slurp(f.merged + "/final.mp4"), "old");  // the burn replaces it only when done
    // No start in any name or record: the danmu starts with the video.
    EXPECT_TRUE(f.logged(
        "手动合并开始：视频 v.flv，弹幕 d.jsonl，偏移 0.000 秒（按文件名里的录制时间自动推算）"))
        << logBuffer().snapshot().str;
}

// The offset the preview shows is applied once, whether the danmu goes onto one video or onto
// the join of several: a comment at 1 s with offset 3 is drawn at 4 s either way.
TEST(ManualMergeRun, TheOffsetIsAppliedOnce) {
    // drawnAt is the comment's own 1 s plus the offset in force: 1 + 3 = 4 with the user's value,
    // 1 + 5 = 6 with the guess.
    struct Case {
        const char* name;
        std::vector<std::string> videos;
        std::optional<double> offset;  // the user's; none: the preview's guess
        double drawnAt;
    } cases[] = {
        {"one video, user offset", {"2024-05-01 20-00-00 A.flv"}, 3, 4},
        {"two videos, user offset",
         {"2024-05-01 20-00-00 A.flv", "2024-05-01 20-10-00 A.flv"},
         3,
         4},
        {"one video, guessed", {"2024-05-01 20-00-00 A.flv"}, std::nullopt, 6},
        {"two videos, guessed",
         {"2024-05-01 20-00-00 A.flv", "2024-05-01 20-10-00 A.flv"},
         std::nullopt,
         6},
    };
    for (const auto& c : cases) {
        // A new fixture per case keeps the count of burns and the log lines of one case out of the
        // next.
        Fixture f;
        f.video("2024-05-01 20-00-00 A.flv", 590);
        // Starts 600 s after the first video, which lasts 590 s. The comment is due at 4 or 6 s,
        // well inside the first video, so the gap does not shift it.
        f.video("2024-05-01 20-10-00 A.flv", 600);
        f.danmu("2024-05-01 20-00-05 A.jsonl", {1});  // the preview guesses 5
        auto plan = buildMergePlan(withDefaults(f.env),
                                   {c.videos, "2024-05-01 20-00-05 A.jsonl", c.offset, ""});
        ASSERT_TRUE(plan) << c.name << plan.error().message();
        EXPECT_DOUBLE_EQ(plan->info.offset, c.offset ? *c.offset : 5) << c.name;
        auto err = runManualMerge(withDefaults(f.env), *plan);
        ASSERT_FALSE(err) << c.name << err->message();
        ASSERT_EQ(f.fake.burns.size(), 1u) << c.name;
        const auto& b = f.fake.burns[0];
        // The burn's danmu as it saw it: the header, then the one comment.
        size_t nl = b.jsonlText.find('\n');
        ASSERT_NE(nl, std::string::npos) << c.name;
        // The length leaves out the header line, its newline and the newline that ends the record,
        // since the decoder is given the bare record.
        auto rec = decodeDanmuRecord(
            std::string_view(b.jsonlText).substr(nl + 1, b.jsonlText.size() - nl - 2));
        ASSERT_TRUE(rec) << c.name << b.jsonlText;
        // The offset may already be in the record's time or be passed to the burn separately. The
        // sum must be right either way; counting it twice would give 7 instead of 4.
        EXPECT_DOUBLE_EQ(rec->t + b.offset, c.drawnAt) << c.name;
        // The log shows the offset the preview showed.
        EXPECT_TRUE(f.logged(goSprintf("偏移 %.3f 秒", plan->info.offset))) << c.name;
    }
}
