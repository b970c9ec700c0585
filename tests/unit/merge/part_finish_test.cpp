/*
 * Checks that the two parts of a live, recording and danmu, start exactly one merge once both have
 * ended, and none when a condition fails. The tests put a live's row in a table, end parts through
 * the finisher, then compare the collected merges and the row. Two callbacks build each collected
 * entry: the launcher adds it under the task's name and runs the task at once, and the merge
 * callback then fills in the rest.
 */
#include "merge/part_finish.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "tmpdir.h"

using namespace zl;

namespace {

struct Merge {
    std::string task;
    int64_t uid;
    std::vector<recordSegment> segments;
    std::string jsonl;
    int64_t danmuStartNs;
};

struct Fixture {
    TmpDir d;
    Settings settings{d.str(), d.str(), d.str()};
    LiveInfoTable lives;
    Context mainCtx;
    PartFinisher finisher{settings, lives, mainCtx};
    std::mutex mu;
    std::vector<Merge> merges;

    Fixture() {
        (*settings.lock()).autoMerge = true;
        finisher.setNow([] { return int64_t(777); });
        finisher.setLongID([](int64_t uid) { return "安（" + std::to_string(uid) + "）"; });
        // The launcher runs the task at once and keeps what it was given.
        finisher.setLauncher([this](std::string name, std::function<void()> fn) {
            {
                // The inner scope frees mu before fn runs. The task reaches the merge callback
                // below, which locks mu again, and a std::mutex must not be locked twice by one
                // thread.
                std::lock_guard lk(mu);
                merges.push_back({name, 0, {}, "", 0});
            }
            fn();
        });
        finisher.setAutoMerge([this](const dueMerge& m) {
            std::lock_guard lk(mu);
            // Completes the entry the launcher has just added. back() is the right one as long as
            // one task runs at a time, as in the tests that read these fields.
            merges.back().uid = m.uid;
            merges.back().segments = m.segments;
            merges.back().jsonl = m.jsonl;
            merges.back().danmuStartNs = m.danmuStartNs;
            return mergeOutcome::proven;
        });
    }

    // A live whose both parts ran normally; the danmu part has already finished.
    void liveReady(const std::string& id, bool danmuDone = true) {
        // recordDone is not set here, so ending the record part is the step that completes the
        // pair. With danmuDone false, both ends are needed.
        lives.update(id, [&](liveInfo& r) {
            r.uid = 7;
            r.assFile = "/s/2024 安 夜.ass";
            r.cfg.StartTime = 5'000'000'000;
            r.firstRecordFile = "/r/2024 安 夜.mp4";
            r.recordStartNs = 1'000'000'000;
            r.recordSegments = {{"/r/2024 安 夜.mp4", 1'000'000'000},
                                {"/r/2025 安 夜.mp4", 9'000'000'000}};
            r.isRecording = true;
            r.recordStarted = r.danmuStarted = true;
            r.danmuDone = danmuDone;
        });
    }
};

}  // namespace

TEST(FinishPart, TheLastPartStartsOneMerge) {
    Fixture f;
    f.liveReady("L");
    f.finisher.finishRecordPart("L");
    ASSERT_EQ(f.merges.size(), 1u);
    const Merge& m = f.merges[0];
    // The fixed prefix is followed by what the setLongID callback returns for uid 7.
    EXPECT_EQ(m.task, "自动合并安（7）");
    EXPECT_EQ(m.uid, 7);
    // The jsonl path is the assFile path with its extension swapped.
    EXPECT_EQ(m.jsonl, "/s/2024 安 夜.jsonl");
    EXPECT_EQ(m.danmuStartNs, 5'000'000'000);
    EXPECT_EQ(m.segments.size(), 2u);
    auto [r, found] = f.lives.get("L");
    EXPECT_TRUE(r.recordDone && r.mergeStarted);
    EXPECT_FALSE(r.isRecording);
    EXPECT_EQ(r.doneAt, 777);

    // Exactly once: a part finishing again changes nothing.
    f.finisher.finishDanmuPart("L");
    EXPECT_EQ(f.merges.size(), 1u);
}

TEST(FinishPart, NoMergeUnlessEverythingHolds) {
    struct Case {
        const char* name;
        std::function<void(Fixture&, liveInfo&)> spoil;
    } cases[] = {
        {"autoMerge off", [](Fixture& f, liveInfo&) { (*f.settings.lock()).autoMerge = false; }},
        {"shutting down", [](Fixture& f, liveInfo&) { f.mainCtx.cancel(); }},
        {"danmu stopped by the user", [](Fixture&, liveInfo& r) { r.danmuStopped = true; }},
        {"record stopped by the user", [](Fixture&, liveInfo& r) { r.recordStopped = true; }},
        {"danmu still running", [](Fixture&, liveInfo& r) { r.danmuDone = false; }},
        {"already merging", [](Fixture&, liveInfo& r) { r.mergeStarted = true; }},
        {"no danmu file", [](Fixture&, liveInfo& r) { r.assFile.clear(); }},
        {"no video file", [](Fixture&, liveInfo& r) { r.firstRecordFile.clear(); }},
    };
    // Each case breaks one condition of a live that would otherwise merge, in a fresh fixture, so
    // a failure points at the one condition that was ignored.
    for (auto& c : cases) {
        Fixture f;
        f.liveReady("L");
        f.lives.update("L", [&](liveInfo& r) { c.spoil(f, r); });
        f.finisher.finishRecordPart("L");
        EXPECT_TRUE(f.merges.empty()) << c.name;
        // Refusing the merge must not lose the end of the part itself.
        EXPECT_TRUE(f.lives.get("L").first.recordDone) << c.name;
    }
}

TEST(FinishPart, WithoutSegmentsTheFirstFileIsTheOne) {
    Fixture f;
    f.liveReady("L", false);
    f.lives.update("L", [](liveInfo& r) { r.recordSegments.clear(); });
    f.finisher.finishRecordPart("L");
    EXPECT_TRUE(f.merges.empty());  // danmu still running
    f.finisher.finishDanmuPart("L");
    ASSERT_EQ(f.merges.size(), 1u);
    // With the segment list empty, the one segment is built from firstRecordFile and
    // recordStartNs.
    EXPECT_EQ(f.merges[0].segments,
              (std::vector<recordSegment>{{"/r/2024 安 夜.mp4", 1'000'000'000}}));
    auto r = f.lives.get("L").first;
    EXPECT_TRUE(r.danmuDone);
    EXPECT_FALSE(r.isDanmu);
}

TEST(FinishPart, UnknownLiveIsOnlyAWarning) {
    Fixture f;
    logBuffer().reset();
    f.finisher.finishRecordPart("nope");
    EXPECT_NE(
        logBuffer().snapshot().str.find(
            "[WARN] 找不到 liveID 为 nope 的直播信息，跳过录制结束的处理（记录可能已被清理）"),
        std::string::npos);
    EXPECT_FALSE(f.lives.get("nope").second);
}

TEST(FinishPart, TwoPartsEndingTogetherMergeExactlyOnce) {
    Fixture f;
    constexpr int kLives = 200;
    for (int i = 0; i < kLives; ++i) f.liveReady("L" + std::to_string(i), false);
    // Holds each thread until both have arrived, so the two ends of the same live fall close
    // together.
    std::latch go(2);
    auto finishAll = [&](bool danmu) {
        go.arrive_and_wait();
        for (int i = 0; i < kLives; ++i) f.finisher.finishPart("L" + std::to_string(i), danmu);
    };
    std::thread a(finishAll, true), b(finishAll, false);
    a.join();
    b.join();
    // 200 lives with two ends each make 400 calls but 200 merges. The joins above let merges be
    // read without the lock.
    EXPECT_EQ(f.merges.size(), size_t(kLives));
    for (int i = 0; i < kLives; ++i)
        EXPECT_TRUE(f.lives.get("L" + std::to_string(i)).first.mergeStarted);
}

TEST(FinishPart, AnOldRecordingsEndNeverClosesANewerOne) {
    Fixture f;
    f.liveReady("L");
    f.lives.update("L", [](liveInfo& r) { r.recordRun = 2; });
    f.finisher.finishRecordPart("L", 1);  // the run the second one replaced
    auto [r, found] = f.lives.get("L");
    EXPECT_TRUE(r.isRecording);
    EXPECT_FALSE(r.recordDone);
    // Run number 1 against a recordRun of 2 leaves the row untouched, doneAt included.
    EXPECT_EQ(r.doneAt, 0);
    EXPECT_TRUE(f.merges.empty());
    f.finisher.finishRecordPart("L", 2);
    EXPECT_TRUE(f.lives.get("L").first.recordDone);
    EXPECT_EQ(f.merges.size(), 1u);
}
