/*
 * Checks the journal that keeps due merges on disk so that a later run can finish them. The first
 * tests use MergeJournal alone: replacing, removing and limiting entries, and starting over from
 * an unreadable file. The others drive a PartFinisher through the live table, noting parts as they
 * arrive and then ending the recording and the danmu. They read the file through a second journal
 * object, so what they compare is what a new process would find.
 */
#include "merge/merge_journal.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/log.h"
#include "merge/part_finish.h"
#include "tmpdir.h"

using namespace zl;
namespace fs = std::filesystem;

namespace {

// Entries for the same id are equal, so a whole list can be compared with the one expected.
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
        // The inner scope ends this journal before the file is opened again, as at the end of a
        // run.
        MergeJournal j(path);
        EXPECT_TRUE(j.entries().empty());
        j.add(entry("A"));
        j.add(entry("B"));
        j.add(entry("C"));
        dueMerge a = entry("A");
        a.laterDanmu = {{"/s/A2.jsonl", 9}};
        a.liveOn = true;
        // Adding a known live replaces its entry as a whole and moves it to the end. The order
        // goes from A, B, C to B, C, A, and after B is finished C, A is left. The second add of A
        // also drops the later danmu and liveOn set here.
        j.add(a);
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
    // The loop includes the limit itself, so one entry too many is added and L0 has to give way.
    for (size_t i = 0; i <= MergeJournal::kMaxEntries; ++i) j.add(entry("L" + std::to_string(i)));
    auto all = j.entries();
    ASSERT_EQ(all.size(), MergeJournal::kMaxEntries);
    EXPECT_EQ(all.front().liveID, "L1");
    EXPECT_NE(logBuffer().snapshot().str.find("最早的一场（liveID L0）不再记录"),
              std::string::npos);
}

TEST(MergeJournal, AnUnreadableFileIsSetAsideNotReplaced) {
    // Three ways to be unreadable: broken JSON, an entry without its live's id, and valid JSON of
    // the wrong shape.
    for (std::string text : {"{not json", "{\"merges\": [{\"uid\": 1}]}", "[]"}) {
        TmpDir d;
        logBuffer().reset();
        const std::string path = d.str(MergeJournal::kFileName);
        spit(path, text);
        MergeJournal j(path);
        EXPECT_TRUE(j.entries().empty()) << text;
        // The old content survives under the .bad name, so the next add can write a new file
        // without losing it.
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
    // The two rounds differ in how the merge ends: it either succeeds or is cut off by cancelling
    // the main context.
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
        // Runs the merge inside the call, so it has ended when finishRecordPart returns.
        finisher.setLauncher([](std::string, std::function<void()> fn) { fn(); });
        std::vector<dueMerge> during;
        finisher.setAutoMerge([&](const dueMerge&) {
            // Read while the merge is running, which proves that the entry was written before the
            // merge began.
            during = MergeJournal(d.str(MergeJournal::kFileName)).entries();  // on disk
            if (!quit) return mergeOutcome::proven;
            mainCtx.cancel();
            return mergeOutcome::cancelled;
        });
        // The danmu is already done, so the end of the recording is the last part awaited and sets
        // off the merge.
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
        // The live holds the .ass path; the journal names the .jsonl beside it.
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

namespace {

// A finisher with a journal, one live "L" of uid 7 and the merges it ran.
struct Journaled {
    TmpDir d;
    Settings settings{d.str(), d.str(), d.str()};
    LiveInfoTable lives;
    Context mainCtx;
    std::string path = d.str(MergeJournal::kFileName);
    MergeJournal j{path};
    PartFinisher finisher{settings, lives, mainCtx};
    std::vector<dueMerge> merges;
    Journaled() {
        (*settings.lock()).autoMerge = true;
        finisher.setJournal(&j);
        finisher.setLauncher([](std::string, std::function<void()> fn) { fn(); });
        finisher.setAutoMerge([this](const dueMerge& m) {
            merges.push_back(m);
            return mergeOutcome::proven;
        });
    }
    // The table is updated first, because notePart takes just the id and has to find the new state
    // there.
    void danmu(const std::string& ass, int64_t start) {
        lives.update("L", [&](liveInfo& r) {
            r.uid = 7;
            r.assFile = ass;
            r.cfg.StartTime = start;
            r.danmuStarted = true;
        });
        finisher.notePart("L");
    }
    void segment(const std::string& file, int64_t start) {
        lives.update("L", [&](liveInfo& r) {
            r.uid = 7;
            r.recordStarted = true;
            r.recordSegments.push_back({file, start});
            // Only the first segment sets the live's first file and start; later ones just join
            // the list.
            if (r.firstRecordFile.empty()) {
                r.firstRecordFile = file;
                r.recordStartNs = start;
            }
        });
        finisher.notePart("L");
    }
    std::vector<dueMerge> onDisk() const { return MergeJournal(path).entries(); }
};

dueMerge merge(std::vector<recordSegment> segs, std::string jsonl, int64_t start,
               std::vector<danmuPart> later, bool liveOn) {
    dueMerge m;
    m.liveID = "L";
    m.uid = 7;
    m.segments = std::move(segs);
    m.jsonl = std::move(jsonl);
    m.danmuStartNs = start;
    m.laterDanmu = std::move(later);
    m.liveOn = liveOn;
    return m;
}

}  // namespace

// A live is in the journal from its first segment with danmu on, so a kill before its end (or
// during the wait for it to resume) still merges it; the user's stop takes it out, the program's
// end leaves it for the next start.
TEST(MergeJournal, ALiveIsJournaledWhileItIsRecorded) {
    // end runs after two segments are noted and before the parts are finished. merged tells
    // whether the merge then runs, and left counts the entries that stay on disk.
    struct Case {
        const char* name;
        std::function<void(Journaled&)> end;
        bool merged;
        size_t left;  // entries on disk afterwards
    } cases[] = {
        {"its end merges it", [](Journaled&) {}, true, 0},
        {"stopped by the user",
         [](Journaled& f) { f.lives.update("L", [](liveInfo& r) { r.recordStopped = true; }); },
         false, 0},
        {"the program ends", [](Journaled& f) { f.mainCtx.cancel(); }, false, 1},
        {"its segments were dropped as empty",
         [](Journaled& f) {
             f.lives.update("L", [](liveInfo& r) {
                 r.recordSegments.clear();
                 r.firstRecordFile.clear();
             });
             // Noting the live again without segments removes its entry from the disk, before the
             // live has ended.
             f.finisher.notePart("L");
             EXPECT_EQ(f.onDisk().size(), 0u);
         },
         false, 0},
    };
    for (const auto& c : cases) {
        Journaled f;
        f.danmu("/r/a.ass", 5);
        // Danmu alone makes no entry, as there is nothing to merge it into.
        EXPECT_EQ(f.onDisk(), std::vector<dueMerge>{}) << c.name;  // no segment yet
        f.segment("/r/a.mp4", 1);
        f.segment("/r/b.mp4", 2);
        const dueMerge open = merge({{"/r/a.mp4", 1}, {"/r/b.mp4", 2}}, "/r/a.jsonl", 5, {}, true);
        EXPECT_EQ(f.onDisk(), std::vector<dueMerge>{open}) << c.name;
        c.end(f);
        f.finisher.finishRecordPart("L");
        if (!c.merged && c.left == 0) {
            // The entry goes when the recording ends, without waiting for the danmu to finish.
            EXPECT_EQ(f.onDisk().size(), 0u) << c.name;  // at once
        }
        f.finisher.finishDanmuPart("L");
        // The merge gets the same parts with liveOn cleared. If the program ends first, the entry
        // on disk keeps liveOn set.
        dueMerge due = open;
        due.liveOn = false;
        EXPECT_EQ(f.merges, c.merged ? std::vector<dueMerge>{due} : std::vector<dueMerge>{})
            << c.name;
        EXPECT_EQ(f.onDisk(), c.left ? std::vector<dueMerge>{open} : std::vector<dueMerge>{})
            << c.name;
    }
}

// The live an earlier run was recording, carried into this run: recorded again, its end merges
// both runs' parts once; found over first, the carried parts are released once and this run's
// end merges only its own.
TEST(MergeJournal, ACarriedLiveMergesBothRunsOnce) {
    const dueMerge before = merge({{"/r/a.mp4", 1}}, "/r/a.jsonl", 5, {}, true);
    for (bool foundOver : {false, true}) {
        Journaled f;
        // Sets up what an earlier run leaves behind: the entry on disk, and the same entry handed
        // to the finisher.
        f.j.add(before);
        f.finisher.carry(before);
        std::optional<dueMerge> released;
        if (foundOver) released = f.finisher.releaseCarried("L");
        f.danmu("/r/c.ass", 50);
        f.segment("/r/c.mp4", 40);
        // The earlier run's danmu stays the main one with its start of 5. The new danmu becomes a
        // later part with its own start of 50, and the new segment is appended.
        dueMerge both =
            merge({{"/r/a.mp4", 1}, {"/r/c.mp4", 40}}, "/r/a.jsonl", 5, {{"/r/c.jsonl", 50}}, true);
        dueMerge own = merge({{"/r/c.mp4", 40}}, "/r/c.jsonl", 50, {}, true);
        // There is one entry per live, so this run's entry replaces the earlier one. After a
        // release it holds this run's parts alone, and the caller has the carried ones.
        EXPECT_EQ(f.onDisk(), std::vector<dueMerge>{foundOver ? own : both}) << foundOver;
        f.finisher.finishRecordPart("L");
        f.finisher.finishDanmuPart("L");
        dueMerge want = foundOver ? own : both;
        want.liveOn = false;
        EXPECT_EQ(f.merges, std::vector<dueMerge>{want}) << foundOver;
        EXPECT_EQ(f.onDisk(), std::vector<dueMerge>{}) << foundOver;
        EXPECT_EQ(released.has_value(), foundOver);
        // Carried parts are handed out once: here they went either to the release above or into
        // the merge at the live's end.
        EXPECT_FALSE(f.finisher.releaseCarried("L")) << "taken by the live's end";
    }
}
