/*
 * Drives autoMerge from end to end against fake media tools, so the decisions around a merge can
 * be checked without ffmpeg: what is joined, what counts as proven, which sources are deleted,
 * what is logged and notified. A test builds a Fixture, changes its files, switches or fakes, then
 * runs the merge, which reaches them through the callbacks in env. The burn wrapper samples the
 * progress board while the merge is still under way. The log buffer is shared by the tests, so
 * building a Fixture clears it. The last test covers the progress board and the remaining-time
 * estimate alone.
 */
#include "merge/auto_merge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "burn/burn.h"
#include "core/active_files.h"
#include "core/log.h"
#include "danmu/jsonl.h"
#include "fake_tools.h"

using namespace zl;
namespace fs = std::filesystem;

namespace {

// Nanoseconds, as S shows: T + 5 * S is five seconds later. T is not the date in kBase; the tests
// use it as a base to add offsets to.
constexpr int64_t T = 1'700'000'000'000'000'000;
constexpr int64_t S = 1'000'000'000;
const std::string kBase = "2024-05-01 20-00-00 安 夜";

struct Notice {
    std::string event;
    int64_t uid;
    std::string name, title, url, file, text;
};

struct Fixture {
    TmpDir d;
    FakeTools fake;
    std::string save = d.str("save"), merged = d.str("merged");
    // Read through the env callbacks when the merge asks, so a test may still change these after
    // the Fixture is built.
    bool delVideo = false, delDanmu = false;
    std::string ffmpeg = "ffmpeg";
    std::vector<Notice> notices;
    MergeProgressBoard board;
    std::vector<std::vector<mergeProgress>> seen;  // the board as each burn saw it
    autoMergeEnv env;
    std::vector<recordSegment> segs;

    Fixture() {
        fs::create_directories(save);
        // Empty files are enough for the two .ass names, which the tests check by their presence;
        // the .jsonl is written again below with a header and one comment at 1 s.
        for (const char* ext : {".ass", ".nick.ass", ".jsonl"}) spit(save + "/" + kBase + ext, "");
        writeJsonlFile(save + "/" + kBase + ".jsonl", {1280, 720, 40, T},
                       {{1, 7, "观众", "", "你好", 0, 10}});
        // The recorder names its second segment after a later time.
        for (const char* name :
             {"2024-05-01 20-00-00 安 夜.flv", "2024-05-01 20-10-00 安 夜.flv"}) {
            spit(save + "/" + name, "video");
            // Two segments of 590 s make a join of 1180 s although their starts lie 600 s apart,
            // so the recording has a 10 s gap that the output lacks.
            fake.durations[name] = 590;
        }
        // Recorded in the recording folder, found moved into the save folder.
        segs = {{d.str("rec/2024-05-01 20-00-00 安 夜.flv"), T},
                {d.str("rec/2024-05-01 20-10-00 安 夜.flv"), T + 600 * S}};
        // The callbacks hold this Fixture's address, so it has to stay where it was built.
        env.ffmpeg = [this] { return ffmpeg; };
        env.mergeSaveDir = [this] { return merged; };
        env.delVideo = [this] { return delVideo; };
        env.delDanmu = [this] { return delDanmu; };
        // A path that still exists is returned as it is, otherwise the same file name is tried in
        // the save folder, and empty means not found. The rec paths do not exist here, so
        // rec/X.flv resolves to save/X.flv.
        env.findMoved = [this](const std::string& p) {
            if (fs::exists(p)) return p;
            std::string at = save + "/" + fs::path(p).filename().string();
            return fs::exists(at) ? at : std::string();
        };
        env.longID = [](int64_t uid) { return "安（" + std::to_string(uid) + "）"; };
        env.nameForLog = [](int64_t) { return std::string("安"); };
        env.tools = fake.tools();
        // Copied before the member is replaced, since a wrapper that called env.tools.burn would
        // call itself without end.
        auto burn = env.tools.burn;
        env.tools.burn = [this, burn](const std::string& j, const std::string& v,
                                      const std::string& o, double off, const Context& c,
                                      const std::function<void(double)>& p) {
            EXPECT_TRUE(isFileActive(o));  // the output is in use while it is written
            auto err = burn(j, v, o, off, c, p);
            seen.push_back(board.snapshot());
            return err;
        };
        env.notify = [this](const std::string& e, int64_t uid, const std::string& n,
                            const std::string& t, const std::string& u, const std::string& f,
                            const std::string& x) {
            notices.push_back({e, uid, n, t, u, f, x});
        };
        env.board = &board;
        logBuffer().reset();
    }
    // The danmu capture starts 5 s after the first segment, so its comment at 1 s belongs at 6 s
    // of the video.
    mergeOutcome run() {
        return autoMerge(env, 42, segs, d.str("rec/" + kBase + ".jsonl"), T + 5 * S);
    }
    std::string out() const { return merged + "/" + kBase + "_弹幕合并.mp4"; }
    bool logged(const std::string& s) const {
        return logBuffer().snapshot().str.find(s) != std::string::npos;
    }
    // Directory order is unspecified, so the names are sorted to compare equal to lists written in
    // byte order.
    std::vector<std::string> saveFiles() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(save)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    const std::vector<std::string> allSources = {
        "2024-05-01 20-00-00 安 夜.ass", "2024-05-01 20-00-00 安 夜.flv",
        "2024-05-01 20-00-00 安 夜.jsonl", "2024-05-01 20-00-00 安 夜.nick.ass",
        "2024-05-01 20-10-00 安 夜.flv"};
};

}  // namespace

TEST(AutoMerge, JoinsBurnsNotifiesAndLeavesNoWorkingFile) {
    Fixture f;
    EXPECT_EQ(f.run(), mergeOutcome::proven);
    EXPECT_TRUE(f.logged("开始自动合并安（42）的录播和弹幕层"));
    ASSERT_EQ(f.fake.burns.size(), 1u);
    const auto& b = f.fake.burns[0];
    EXPECT_EQ(b.out, f.out());
    EXPECT_TRUE(fs::path(b.video).filename().string().starts_with("zelvolive_chunk_joined"));
    EXPECT_EQ(fs::path(b.video).parent_path(), f.save);  // beside the moved JSONL
    // With joined segments the danmu text already carries the 5 s shift, as the next check shows,
    // so none is left for the burn. A single segment gets its 5 s as the offset instead.
    EXPECT_DOUBLE_EQ(b.offset, 0);
    EXPECT_NE(b.jsonlText.find("\"t\":6"), std::string::npos);  // 1 s after a 5 s late start
    EXPECT_TRUE(fs::exists(f.out()));
    EXPECT_FALSE(isFileActive(f.out()));
    EXPECT_TRUE(f.logged("自动合并完成：" + f.out()));
    ASSERT_EQ(f.notices.size(), 1u);
    const auto& n = f.notices[0];
    EXPECT_EQ(n.event, "mergeDone");
    EXPECT_EQ(n.uid, 42);
    EXPECT_EQ(n.name, "安");
    EXPECT_EQ(n.title + n.url, "");
    EXPECT_EQ(n.file, f.out());
    EXPECT_EQ(n.text, "安（42） 的录播和弹幕合并完成\n" + f.out());
    // Progress was visible while the burn ran and is gone after it.
    ASSERT_EQ(f.seen.size(), 1u);
    ASSERT_EQ(f.seen[0].size(), 1u);
    EXPECT_EQ(f.seen[0][0].uid, 42);
    EXPECT_EQ(f.seen[0][0].outName, kBase + "_弹幕合并.mp4");
    // The fake burn reports 0.5 once and nothing after it, so this is the value left when the
    // wrapper takes its snapshot.
    EXPECT_DOUBLE_EQ(f.seen[0][0].progress, 0.5);
    EXPECT_TRUE(f.board.snapshot().empty());
    EXPECT_EQ(f.saveFiles(), f.allSources);  // sources kept, working files gone
}

TEST(AutoMerge, SourcesGoOnlyAfterAProvenOutput) {
    struct Case {
        const char* name;
        bool delVideo, delDanmu;
        double burned;  // the output's duration; -1: as long as the join
        // Names expected to remain when the proof holds; the two failing cases are checked against
        // allSources instead, so their empty lists are not used.
        std::vector<std::string> left;
    } cases[] = {
        {"both deleted", true, true, -1, {}},
        {"video only",
         true,
         false,
         -1,
         {"2024-05-01 20-00-00 安 夜.ass", "2024-05-01 20-00-00 安 夜.jsonl",
          "2024-05-01 20-00-00 安 夜.nick.ass"}},
        {"danmu only",
         false,
         true,
         1178,
         {"2024-05-01 20-00-00 安 夜.flv", "2024-05-01 20-10-00 安 夜.flv"}},
        {"short output", true, true, 600, {}},
        {"unreadable output", true, true, 0, {}},
    };
    for (auto& c : cases) {
        Fixture f;
        f.delVideo = c.delVideo;
        f.delDanmu = c.delDanmu;
        // The joined video lasts 590 + 590 = 1180 s. An output of 1178 s is 2 s short and still
        // passes, while 600 s fails, and so does 0, which stands for unreadable.
        f.fake.burnedDuration = c.burned;
        mergeOutcome got = f.run();
        // Picks the failing rows by their exact durations; a new failing row needs its value added
        // here.
        bool proofFails = c.burned == 600 || c.burned == 0;
        EXPECT_EQ(f.saveFiles(), proofFails ? f.allSources : c.left) << c.name;
        if (proofFails) {
            // An output that fails the proof is no merge: no success line, no notification.
            EXPECT_EQ(got, mergeOutcome::failed) << c.name;
            EXPECT_TRUE(
                f.logged(goSprintf("成片 %s 的时长（%.1f 秒）和录播总长（1180.0 "
                                   "秒）对不上，保留全部源文件",
                                   f.out(), c.burned)))
                << c.name << logBuffer().snapshot().str;
            EXPECT_FALSE(f.logged("自动合并完成")) << c.name;
            EXPECT_TRUE(f.notices.empty()) << c.name;
        } else {
            EXPECT_EQ(got, mergeOutcome::proven) << c.name;
            EXPECT_EQ(f.notices.size(), 1u) << c.name;
            EXPECT_EQ(f.logged("已删除源视频：" + f.save + "/2024-05-01 20-10-00 安 夜.flv"),
                      c.delVideo)
                << c.name;
            EXPECT_EQ(f.logged("已删除弹幕文件：" + f.save + "/" + kBase + ".nick.ass"), c.delDanmu)
                << c.name;
        }
    }
}

// After a fallback the output holds the first segment only: the others, and the danmu that
// still belongs to them, stay, named once.
TEST(AutoMerge, AfterAFallbackOnlyTheFirstSegmentGoes) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> spoil;
    } cases[] = {
        {"picture size changed",
         [](Fixture& f) {
             f.fake.streams["2024-05-01 20-10-00 安 夜.flv"] = {"flv", "V:h264 1280x720;", "1k;"};
         }},
        {"unreadable segment",
         [](Fixture& f) { f.fake.durations.erase("2024-05-01 20-10-00 安 夜.flv"); }},
        {"join fails", [](Fixture& f) { f.fake.concatFails = true; }},
    };
    for (auto& c : cases) {
        for (bool delDanmu : {false, true}) {
            Fixture f;
            f.delVideo = true;
            f.delDanmu = delDanmu;
            c.spoil(f);
            // The output lasts 590 s here, half of the recorded 1180 s, and is still proven: it is
            // measured against the first segment that went into it, not against both.
            EXPECT_EQ(f.run(), mergeOutcome::proven) << c.name;
            EXPECT_EQ(f.fake.burns.at(0).video, f.save + "/2024-05-01 20-00-00 安 夜.flv");
            std::vector<std::string> left = f.allSources;
            std::erase(left, "2024-05-01 20-00-00 安 夜.flv");
            EXPECT_EQ(f.saveFiles(), left) << c.name;
            EXPECT_TRUE(f.logged("已删除源视频：" + f.save + "/2024-05-01 20-00-00 安 夜.flv"));
            // The placeholder adds the danmu files to the warning just when their deletion was
            // asked for and withheld.
            std::string warn = goSprintf(
                "[WARN] 有 1 个分段没有合进成片，已保留这些分段%s：2024-05-01 20-10-00 安 夜.flv",
                delDanmu ? "和弹幕文件" : "");
            EXPECT_TRUE(f.logged(warn)) << c.name << "\n" << logBuffer().snapshot().str;
            EXPECT_FALSE(f.logged("已删除弹幕文件")) << c.name;
            EXPECT_TRUE(f.logged("自动合并完成：" + f.out())) << c.name;
        }
    }
}

TEST(AutoMerge, ASingleSegmentIsProvenAgainstItself) {
    Fixture f;
    f.segs.resize(1);
    f.delVideo = true;
    f.run();
    ASSERT_EQ(f.fake.burns.size(), 1u);
    // One segment is not joined, so the late start reaches the burn as an offset: (T + 5 s) - T =
    // 5 s.
    EXPECT_DOUBLE_EQ(f.fake.burns[0].offset, 5);
    EXPECT_FALSE(fs::exists(f.save + "/2024-05-01 20-00-00 安 夜.flv"));
    EXPECT_TRUE(fs::exists(f.save + "/2024-05-01 20-10-00 安 夜.flv"));  // not in this live
}

TEST(AutoMerge, FailuresKeepEverything) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> spoil;
        // Each %s stands for the temporary folder, whose path is known only once the Fixture
        // exists.
        std::string message;
        // Whether the merge gets as far as the burn; the fake records the call before it returns
        // its error, so a failed burn counts as one.
        bool burned;
    } cases[] = {
        {"not the same recording", [](Fixture& f) { f.segs[0].file = f.d.str("rec/other.flv"); },
         "视频文件（%s/rec/other.flv）和弹幕文件（%s/rec/" + kBase +
             ".jsonl）不是同一场录制，取消自动合并",
         false},
        {"no ffmpeg", [](Fixture& f) { f.ffmpeg.clear(); },
         "[ERROR] 自动合并失败：找不到 ffmpeg，请安装并加入 PATH，或在 web UI 设置里填写 ffmpeg "
         "路径",
         false},
        {"no video",
         [](Fixture& f) {
             for (const auto& seg : f.segs)
                 fs::remove(f.save + "/" + fs::path(seg.file).filename().string());
         },
         "[ERROR] 自动合并失败：找不到录播视频文件", false},
        {"merged folder blocked", [](Fixture& f) { spit(f.merged, "a file"); },
         "[WARN] 创建成片文件夹 %s/merged 失败：", false},
        {"no comments", [](Fixture& f) { f.fake.burnResult = errNoDanmu; },
         "[WARN] 弹幕文件里没有弹幕，跳过自动合并", true},
        {"burn fails", [](Fixture& f) { f.fake.burnResult = Error("渲染失败"); },
         "[ERROR] 自动合并失败：渲染失败", true},
        {"cancelled", [](Fixture& f) { f.fake.burnResult = errBurnCancelled; },
         "[ERROR] 自动合并失败：弹幕合成已中断", true},
    };
    for (auto& c : cases) {
        Fixture f;
        f.delVideo = f.delDanmu = true;
        c.spoil(f);
        // Taken after spoil, since one case removes the videos itself.
        std::vector<std::string> before = f.saveFiles();
        mergeOutcome got = f.run();
        // The case name decides the expected outcome here, so renaming the cancelled case changes
        // what is checked.
        EXPECT_EQ(got, std::string(c.name) == "cancelled" ? mergeOutcome::cancelled
                                                          : mergeOutcome::failed)
            << c.name;
        std::string msg = c.message;
        for (size_t p; (p = msg.find("%s")) != std::string::npos;)
            msg.replace(p, 2, f.d.path.string());
        EXPECT_TRUE(f.logged(msg)) << c.name << "\n" << logBuffer().snapshot().str;
        EXPECT_EQ(f.fake.burns.size(), c.burned ? 1u : 0u) << c.name;
        EXPECT_EQ(f.saveFiles(), before) << c.name;  // nothing deleted, no working file left
        EXPECT_TRUE(f.notices.empty()) << c.name;
        EXPECT_FALSE(f.logged("自动合并完成")) << c.name;
    }
}

// A live recorded again after a restart has a second danmu capture: its comments join the
// first one's timeline in the one output, and its files go with the first's once proven.
TEST(AutoMerge, ALaterCaptureOfTheLiveJoinsTheFirst) {
    const std::string base2 = "2024-05-01 20-30-00 安 夜";
    // What became of the second capture's danmu file: readable in the save folder, nowhere to be
    // found, or there with text that does not parse.
    enum Later { present, gone, unreadable };
    for (Later c : {present, gone, unreadable}) {
        Fixture f;
        f.delVideo = f.delDanmu = true;
        spit(f.save + "/" + base2 + ".flv", "video");
        f.fake.durations[base2 + ".flv"] = 590;
        f.segs.push_back({f.d.str("rec/" + base2 + ".flv"), T + 1800 * S});
        if (c != gone)
            for (const char* ext : {".ass", ".nick.ass"}) spit(f.save + "/" + base2 + ext, "");
        const std::string moved = f.save + "/" + base2 + ".jsonl";
        if (c == present)
            writeJsonlFile(moved, {1280, 720, 40, T + 1800 * S},
                           {{2, 8, "又来", "", "再见", 0, 10}});
        if (c == unreadable) spit(moved, "not a danmu file\n");
        // The recorded path, which does not exist here; findMoved turns it into moved.
        const std::string later = f.d.str("rec/" + base2 + ".jsonl");
        EXPECT_EQ(autoMerge(f.env, 42, f.segs, f.d.str("rec/" + kBase + ".jsonl"), T + 5 * S,
                            {{later, T + 1800 * S}}),
                  mergeOutcome::proven)
            << c;
        ASSERT_EQ(f.fake.burns.size(), 1u);
        const std::string& text = f.fake.burns[0].jsonlText;
        // The comma ends the number, so 60 or 600 would not match.
        EXPECT_NE(text.find("\"t\":6,"), std::string::npos) << text;  // the first capture's
        // 2 s into the third segment, after the first two (590 s each): 1182 s.
        EXPECT_EQ(text.find("\"t\":1182,") != std::string::npos, c == present) << text;
        // A missing file is reported under its recorded path, an unreadable one under the path
        // where it was found.
        EXPECT_EQ(f.logged("[WARN] 弹幕文件 " + later + " 找不到了，成片里没有这部分弹幕"),
                  c == gone);
        EXPECT_EQ(f.logged("[WARN] 读取弹幕文件 " + moved + " 失败"), c == unreadable);
        EXPECT_EQ(f.out(), f.fake.burns[0].out);
        // Every source in the output is gone, the working files too; a capture that could not be
        // read stays whole.
        std::vector<std::string> kept;
        if (c == unreadable) kept = {base2 + ".ass", base2 + ".jsonl", base2 + ".nick.ass"};
        EXPECT_EQ(f.saveFiles(), kept) << c;
    }
}

TEST(MergeProgress, EtaAndBoard) {
    // The rows follow elapsed * (1 - fraction) / fraction: 10 s at 0.25 gives 30, and 7 s at 0.3
    // gives 16.33, reported as 16. No progress gives -1 for unknown, and a fraction of 1 or more
    // gives 0.
    struct Case {
        double elapsed, fraction, eta;
    } cases[] = {{10, 0.25, 30}, {10, 0, -1}, {10, 1, 0}, {10, 1.5, 0}, {0, 0.5, 0}, {7, 0.3, 16}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(etaFrom(c.elapsed, c.fraction), c.eta) << c.elapsed << " " << c.fraction;

    MergeProgressBoard board;
    uint64_t a = board.begin(1, "a.mp4"), b = board.begin(2, "b.mp4");
    board.update(a, 2.0);                                       // clamped
    board.update(b, std::numeric_limits<double>::quiet_NaN());  // ignored
    board.update(99, 0.5);                                      // unknown: nothing
    auto s = board.snapshot();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].outName, "a.mp4");
    EXPECT_DOUBLE_EQ(s[0].progress, 1);
    // Still at its start value, since NaN was dropped; with no progress the remaining time is -1.
    EXPECT_DOUBLE_EQ(s[1].progress, 0);
    EXPECT_DOUBLE_EQ(s[1].etaSeconds, -1);
    board.finish(a);
    ASSERT_EQ(board.snapshot().size(), 1u);
    EXPECT_EQ(board.snapshot()[0].uid, 2);
}
