// Joining segments and the automatic merge with the real ffmpeg: what a stream copy can join
// is joined whole (after a remux when the containers differ), the rest falls back to the first
// segment, and only what the proven output holds is ever deleted.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cmath>
#include <filesystem>

#include "burn/burn.h"
#include "config/ffmpeg_locate.h"
#include "core/log.h"
#include "danmu/jsonl.h"
#include "ffmpeg_media.h"
#include "merge/auto_merge.h"
#include "merge/prepare.h"
#include "tmpdir.h"

using namespace zl;
namespace fs = std::filesystem;

namespace {

constexpr int64_t T = 1'714'564'800'000'000'000;  // 2024-05-01 20:00:00 in Asia/Shanghai
constexpr int64_t S = 1'000'000'000;

// Serves as findMoved where nothing was moved: a path stands for itself, or empty when it does not
// exist.
std::string located(const std::string& p) {
    return fs::exists(p) ? p : std::string();
}

// The default tools with the burn replaced by one that hands burnDanmu this ffmpeg path, the
// caller's context and its progress callback. The path is captured by value because the tools
// outlive the argument.
mergeTools realTools(const std::string& ffmpeg) {
    mergeTools t = defaultMergeTools();
    t.burn = [ffmpeg](const std::string& j, const std::string& v, const std::string& o, double off,
                      const Context& ctx, const std::function<void(double)>& p) {
        burnEnv be;
        be.ffmpeg = [ffmpeg] { return ffmpeg; };
        be.ctx = ctx;
        be.progress = p;
        return burnDanmu(j, v, o, off, be);
    };
    return t;
}

bool logged(const std::string& s) {
    return logBuffer().snapshot().str.find(s) != std::string::npos;
}

std::vector<std::string> workFilesIn(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("zelvolive_chunk")) out.push_back(e.path());
    return out;
}

}  // namespace

// Both clips come from the same defaults, so a pair differs in its containers alone or in the
// properties its case sets.
TEST(JoinFFmpeg, SegmentPairs) {
    std::string ffmpeg = getFFmpeg("", "");
    if (ffmpeg.empty()) GTEST_SKIP() << "no ffmpeg";
    struct Case {
        const char* name;
        std::string ext0, ext1;
        clipSpec second;
        bool joined;
    } cases[] = {
        {"mp4 + flv", ".mp4", ".flv", {}, true},
        {"ts + mkv", ".ts", ".mkv", {}, true},
        {"flv + ts", ".flv", ".ts", {}, true},
        {"44.1 kHz mono + 48 kHz stereo", ".mp4", ".mp4", clipSpec().audio(48000, "stereo"), false},
        {"another picture size", ".flv", ".flv", clipSpec().sized("320x180"), false},
        {"another frame rate", ".mkv", ".mkv", clipSpec().fps(25), false},
    };
    for (auto& c : cases) {
        TmpDir d;
        std::string a = d.str("a" + c.ext0), b = d.str("b" + c.ext1);
        makeClip(ffmpeg, a, clipSpec().in("red"));
        clipSpec second = c.second;
        second.colour = "blue";
        makeClip(ffmpeg, b, second);
        // At 3.5 s the comment falls into the second clip, which covers 2 to 4 s of the live.
        writeJsonlFile(d.str("live.jsonl"), {160, 90, 16, T}, {{3.5, 0, "观众", "", "到", 0, 20}});
        logBuffer().reset();
        auto p = prepareForMerge(ffmpeg, {{a, T}, {b, T + 2 * S}}, d.str("live.jsonl"), T,
                                 defaultMergeTools(), located);
        // A pair that cannot be joined is no error: the result then holds the first segment and
        // names the rest in left.
        ASSERT_TRUE(p) << c.name << p.error().message();
        if (c.joined) {
            EXPECT_EQ(p->used, (std::vector<std::string>{a, b})) << c.name;
            EXPECT_TRUE(p->left.empty()) << c.name;
            // Whole, in order, at the source's pace: no frame lost or doubled.
            EXPECT_NEAR(probeDuration(ffmpeg, p->video), 4, 0.15) << c.name;
            // Two clips of 2 s at 10 frames a second make 40 frames; one more is tolerated.
            int frames = frameCount(ffmpeg, p->video);
            EXPECT_GE(frames, 40) << c.name;
            EXPECT_LE(frames, 41) << c.name;
            // The samples lie 0.5 s in from either end of the 4 s video, well away from the cut at
            // 2 s. An unreadable frame comes back as -1 and fails the check as well.
            EXPECT_GT(colourAt(ffmpeg, p->video, 0.5)[0], 150) << c.name << ": red first";
            EXPECT_GT(colourAt(ffmpeg, p->video, 3.5)[2], 150) << c.name << ": then blue";
        } else {
            EXPECT_EQ(p->video, a) << c.name;
            EXPECT_EQ(p->left, std::vector<std::string>{b}) << c.name;
            EXPECT_TRUE(logged("拼接录播分段失败，本场只合并第一个分段（后半场没有弹幕）：分段 b" +
                               c.ext1 + " 的音视频参数和第一个分段不同"))
                << c.name << "\n"
                << logBuffer().snapshot().str;
        }
        p->cleanup();
        EXPECT_TRUE(workFilesIn(d.str()).empty()) << c.name;
    }
}

namespace {

// A live of two segments, red then blue, merged automatically with every deletion on.
struct Live {
    std::string ffmpeg;
    TmpDir d;
    // danmuDir copies save and therefore has to be declared after it; a case may point it
    // elsewhere before run().
    std::string save = d.str("save"), merged = d.str("merged"), danmuDir = save;
    std::string first, second;
    std::vector<std::string> notices;
    autoMergeEnv env;

    Live(const std::string& ff, const std::string& secondExt, const clipSpec& secondSpec = {})
        : ffmpeg(ff) {
        fs::create_directories(save);
        first = save + "/2024-05-01 20-00-00 夜.flv";
        // Name and start say 3 s after the first although that clip lasts 2 s, leaving a 1 s gap
        // in the live.
        second = save + "/2024-05-01 20-00-03 夜" + secondExt;
        // Grain makes the encoder spend the bitrate: 400 kbit/s for 2 s is about 100 kB, more than
        // the 64k disk used in one of the cases below.
        makeClip(ffmpeg, first, clipSpec().in("red").bitrate("400k"));
        clipSpec s = secondSpec;
        s.colour = "blue";
        s.videoBitrate = "400k";
        makeClip(ffmpeg, second, s);
        env.ffmpeg = [this] { return ffmpeg; };
        env.mergeSaveDir = [this] { return merged; };
        env.delVideo = [] { return true; };
        env.delDanmu = [] { return true; };
        env.findMoved = located;
        env.longID = [](int64_t uid) { return "夜（" + std::to_string(uid) + "）"; };
        env.nameForLog = [](int64_t) { return std::string("夜"); };
        env.tools = realTools(ffmpeg);
        env.notify = [this](const std::string& e, int64_t, const std::string&, const std::string&,
                            const std::string&, const std::string&,
                            const std::string&) { notices.push_back(e); };
    }
    std::string jsonl() const { return danmuDir + "/2024-05-01 20-00-00 夜.jsonl"; }
    // Writes the danmu now and not in the constructor, because a case may have changed danmuDir or
    // mounted a disk over it. The comment at 3.5 s is 0.5 s into the second segment, which starts
    // at 3 s.
    mergeOutcome run() {
        writeJsonlFile(jsonl(), {160, 90, 16, T},
                       {{0.5, 0, "观众", "", "一", 0, 20}, {3.5, 0, "观众", "", "二", 0, 20}});
        logBuffer().reset();
        return autoMerge(env, 7, {{first, T}, {second, T + 3 * S}}, jsonl(), T);
    }
    std::string out() const { return merged + "/2024-05-01 20-00-00 夜_弹幕合并.mp4"; }
};

}  // namespace

TEST(AutoMergeFFmpeg, AJoinableMixedPairGoesWhole) {
    std::string ffmpeg = getFFmpeg("", "");
    if (ffmpeg.empty()) GTEST_SKIP() << "no ffmpeg";
    Live live(ffmpeg, ".mp4");  // recordFormat changed during the live
    EXPECT_EQ(live.run(), mergeOutcome::proven) << logBuffer().snapshot().str;
    // 2 s from each clip; the 1 s gap between the recordings takes no time in the output.
    EXPECT_NEAR(probeDuration(ffmpeg, live.out()), 4, 0.3);
    EXPECT_GT(colourAt(ffmpeg, live.out(), 3.5)[2], 150) << "the second segment is in it";
    EXPECT_FALSE(fs::exists(live.first));
    EXPECT_FALSE(fs::exists(live.second));
    EXPECT_FALSE(fs::exists(live.jsonl()));
    EXPECT_EQ(live.notices, std::vector<std::string>{"mergeDone"});
}

// Every way the join falls back: the output holds the first segment, which alone goes; the
// second segment and the danmu stay, named once.
TEST(AutoMergeFFmpeg, AFallbackKeepsWhatIsNotInTheOutput) {
    std::string ffmpeg = getFFmpeg("", "");
    if (ffmpeg.empty()) GTEST_SKIP() << "no ffmpeg";
    struct Case {
        const char* name;
        std::string ext;
        clipSpec spec;
        std::function<bool(Live&)> spoil;  // false: cannot be set up here
        std::string why;
    } cases[] = {
        {"mismatched size", ".flv", clipSpec().sized("320x180"), [](Live&) { return true; },
         "的音视频参数和第一个分段不同"},
        {"unreadable segment",
         ".flv",
         {},
         [](Live& l) {
             // Overwrites the clip in place: the file still exists, so it is found, but its
             // duration cannot be read.
             spit(l.second, "not a video at all");
             return true;
         },
         "无法获取分段 2024-05-01 20-00-03 夜.flv 的时长"},
        {"full disk during the join",
         ".flv",
         {},
         [](Live& l) {
             // The joined video goes beside the danmu: put it on a disk too small for it.
             l.danmuDir = l.d.str("small");
             fs::create_directories(l.danmuDir);
             // Mounted on the danmu folder so that run() writes the small JSONL onto it first, and
             // the join then runs out of space.
             return ::mount("tmpfs", l.danmuDir.c_str(), "tmpfs", 0, "size=64k") == 0;
         },
         "拼接录播分段失败，本场只合并第一个分段（后半场没有弹幕）："},
    };
    for (auto& c : cases) {
        Live live(ffmpeg, c.ext, c.spec);
        if (!c.spoil(live)) {
            // Counts as a failure and not a skip, so a run without the needed rights cannot pass
            // unnoticed; the other cases still run.
            ADD_FAILURE() << c.name << ": cannot mount a small tmpfs (needs root)";
            continue;
        }
        mergeOutcome got = live.run();
        std::string log = logBuffer().snapshot().str;
        // Has to happen before Live goes out of scope and its temporary folder is removed.
        // Detaching works even while something still has the disk open. The danmu on that disk
        // vanishes with it, so whether it was kept is checked through the log below.
        if (live.danmuDir != live.save) ::umount2(live.danmuDir.c_str(), MNT_DETACH);
        EXPECT_EQ(got, mergeOutcome::proven) << c.name << "\n" << log;
        EXPECT_NE(log.find(c.why), std::string::npos) << c.name << "\n" << log;
        // The first clip alone lasts 2 s; 4 s would mean that the second got in.
        EXPECT_NEAR(probeDuration(ffmpeg, live.out()), 2, 0.3) << c.name;
        EXPECT_FALSE(fs::exists(live.first)) << c.name;
        EXPECT_TRUE(fs::exists(live.second)) << c.name;
        EXPECT_NE(log.find("[WARN] 有 1 个分段没有合进成片，已保留这些分段和弹幕文件：" +
                           fs::path(live.second).filename().string()),
                  std::string::npos)
            << c.name << "\n"
            << log;
        EXPECT_EQ(log.find("已删除弹幕文件"), std::string::npos) << c.name;
        EXPECT_NE(log.find("自动合并完成：" + live.out()), std::string::npos) << c.name;
    }
}
