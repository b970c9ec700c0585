#include "merge/merge_journal.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/log.h"
#include "merge/part_finish.h"
#include "tmpdir.h"

using namespace zl;
namespace fs = std::filesystem;

namespace {

dueMerge entry(const std::string& id) {
    dueMerge m;
    m.liveID = id;
    m.uid = 7;
    m.segments = {{"/r/" + id + ".mp4", 1}, {"/r/" + id + " (1).mp4", 2}};
    m.jsonl = "/s/" + id + ".jsonl";
    m.danmuStartNs = 5;
    return m;
}

}  // namespace

TEST(MergeJournal, KeepsDueMergesAcrossRunsUntilTheyEnd) {
    TmpDir d;
    const std::string path = d.str(MergeJournal::kFileName);
    {
        MergeJournal j(path);
        EXPECT_TRUE(j.entries().empty());
        j.add(entry("A"));
        j.add(entry("B"));
        j.add(entry("C"));
        j.add(entry("A"));  // the same live again: one entry, now the latest
        j.finished("B", false);
        j.finished("C", true);  // cut off by the program's end: kept
        j.finished("unknown", false);
    }
    MergeJournal again(path);
    EXPECT_EQ(again.entries(), (std::vector<dueMerge>{entry("C"), entry("A")}));
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(MergeJournal, IsBoundedOldestFirst) {
    TmpDir d;
    logBuffer().reset();
    MergeJournal j(d.str(MergeJournal::kFileName));
    for (size_t i = 0; i <= MergeJournal::kMaxEntries; ++i) j.add(entry("L" + std::to_string(i)));
    auto all = j.entries();
    ASSERT_EQ(all.size(), MergeJournal::kMaxEntries);
    EXPECT_EQ(all.front().liveID, "L1");
    EXPECT_NE(logBuffer().snapshot().str.find("最早的一场（liveID L0）不再记录"),
              std::string::npos);
}

TEST(MergeJournal, AnUnreadableFileIsSetAsideNotReplaced) {
    for (std::string text : {"{not json", "{\"merges\": [{\"uid\": 1}]}", "[]"}) {
        TmpDir d;
        logBuffer().reset();
        const std::string path = d.str(MergeJournal::kFileName);
        spit(path, text);
        MergeJournal j(path);
        EXPECT_TRUE(j.entries().empty()) << text;
        EXPECT_EQ(slurp(path + ".bad"), text);
        EXPECT_NE(logBuffer().snapshot().str.find("[WARN] 自动合并记录 " + path + " 读不出来"),
                  std::string::npos)
            << text;
        j.add(entry("A"));
        EXPECT_EQ(MergeJournal(path).entries().size(), 1u) << text;
    }
}

// Part finishing writes the entry before the merge starts and removes it when the merge ends,
// unless the program's end cut the merge off.
TEST(MergeJournal, PartFinishingKeepsAnEntryWhileItsMergeRuns) {
    for (bool quit : {false, true}) {
        TmpDir d;
        logBuffer().reset();
        Settings settings{d.str(), d.str(), d.str()};
        (*settings.lock()).autoMerge = true;
        LiveInfoTable lives;
        Context mainCtx;
        MergeJournal j(d.str(MergeJournal::kFileName));
        PartFinisher finisher{settings, lives, mainCtx};
        finisher.setJournal(&j);
        finisher.setLongID([](int64_t uid) { return "安（" + std::to_string(uid) + "）"; });
        finisher.setLauncher([](std::string, std::function<void()> fn) { fn(); });
        std::vector<dueMerge> during;
        finisher.setAutoMerge([&](const dueMerge&) {
            during = MergeJournal(d.str(MergeJournal::kFileName)).entries();  // on disk
            if (!quit) return mergeOutcome::proven;
            mainCtx.cancel();
            return mergeOutcome::cancelled;
        });
        lives.update("L", [](liveInfo& r) {
            r.uid = 7;
            r.assFile = "/s/x.ass";
            r.cfg.StartTime = 5;
            r.firstRecordFile = "/r/x.mp4";
            r.recordSegments = {{"/r/x.mp4", 1}};
            r.recordStarted = r.danmuStarted = r.danmuDone = true;
        });
        finisher.finishRecordPart("L");
        dueMerge want;
        want.liveID = "L";
        want.uid = 7;
        want.segments = {{"/r/x.mp4", 1}};
        want.jsonl = "/s/x.jsonl";
        want.danmuStartNs = 5;
        EXPECT_EQ(during, std::vector<dueMerge>{want}) << quit;
        EXPECT_EQ(MergeJournal(d.str(MergeJournal::kFileName)).entries().size(), quit ? 1u : 0u);
        EXPECT_EQ(logBuffer().snapshot().str.find(
                      "[WARN] 安（7）的自动合并被程序退出打断，下次启动时会重新合并\n") !=
                      std::string::npos,
                  quit);
    }
}
