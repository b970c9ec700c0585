/*
 * Calls the merge preview and start handlers directly on a ManualMerge built over temporary
 * folders and fake tools. Starting a merge only stores its job in tasks, so a test decides when
 * the merge runs and can look at the state in between.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "danmu/jsonl.h"
#include "fake_tools.h"
#include "tmpdir.h"
#include "web/merge_handlers.h"

namespace zl::web {
namespace {

struct MergeRoutes : ::testing::Test {
    TmpDir d;
    FakeTools fake;
    // These initialisers use d, so d has to stay declared above them.
    std::string rec = d.str("rec"), merged = d.str("merged");
    std::vector<std::function<void()>> tasks;
    std::unique_ptr<ManualMerge> m;

    void SetUp() override {
        std::filesystem::create_directories(rec);
        std::filesystem::create_directories(merged);
        manualMergeEnv env;
        env.recordSaveDir = [this] { return rec; };
        env.mergeSaveDir = [this] { return merged; };
        env.ffmpeg = [] { return std::string("ffmpeg"); };
        env.tools = fake.tools();
        env.go = [this](std::string, std::function<void()> fn) { tasks.push_back(std::move(fn)); };
        // A fixed clock, in nanoseconds, keeps results from depending on when the test runs.
        env.now = [] { return int64_t(1'714'600'000'000'000'000); };
        m = std::make_unique<ManualMerge>(std::move(env));
        for (const char* v : {"2024-05-01 21-00-00 A.flv", "2024-05-01 20-00-00 B.flv"}) {
            spit(rec + "/" + v, "video");
            // The fake tools look durations up by bare file name, without the folder.
            fake.durations[v] = 600;
        }
        writeJsonlFile(rec + "/2024-05-01 20-00-00 B.jsonl", {1280, 720, 40, 0},
                       {{1, 7, "观众", "", "好", 0, 10}});
    }
    static Request post(std::string body) {
        Request r;
        r.method = "POST";
        r.body = std::move(body);
        return r;
    }
};

// One entry holding two paths, one a line, counts as two videos.
constexpr const char* kGood =
    R"({"Videos": ["2024-05-01 21-00-00 A.flv\n2024-05-01 20-00-00 B.flv"],
        "danmu": "2024-05-01 20-00-00 B.jsonl", "offset": null, "outName": "final"})";

TEST_F(MergeRoutes, PreviewMapsPlanningToItsReplies) {
    Response bad = mergeInfoHandler(*m, post(R"({"videos": "a.flv"})"));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "请求不是合法的 json：字段 videos 应为文本数组，实际是文本\n");
    // The entry splits into blank lines only, which counts as no video chosen.
    Response refused = mergeInfoHandler(*m, post(R"({"videos": [" \n "]})"));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "请先选择要合并的视频文件\n");
    EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8");

    Response ok = mergeInfoHandler(*m, post(kGood));
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.header("Content-Type"), "application/json");
    EXPECT_EQ(ok.body.back(), '\n');
    auto j = nlohmann::ordered_json::parse(ok.body);
    ASSERT_EQ(j["videos"].size(), 2u);
    // B was listed second in the request but starts an hour earlier, so it comes first in the
    // plan.
    EXPECT_EQ(j["videos"][0]["name"], "2024-05-01 20-00-00 B.flv");
    EXPECT_EQ(j["outName"], "final.mp4");
    // A preview must not queue a merge.
    EXPECT_TRUE(tasks.empty());
}

TEST_F(MergeRoutes, StartThenBusyUntilTheMergeEnds) {
    Response started = mergeHandler(*m, post(kGood));
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.body, "{\"outName\":\"final.mp4\"}\n");
    EXPECT_EQ(started.header("Content-Type"), "application/json");
    // The first job is queued but has not run, so the busy state must begin when the merge is
    // accepted.
    Response busy = mergeHandler(*m, post(kGood));
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body, "已经有一个手动合并在进行（final.mp4），等它结束再说\n");
    // A malformed body gets 400 even during a merge, so parsing comes before the busy check.
    EXPECT_EQ(mergeHandler(*m, post("{")).status, 400);
    ASSERT_EQ(tasks.size(), 1u);
    // Running the stored job ends the merge and frees the place for the next start.
    tasks[0]();
    EXPECT_EQ(mergeHandler(*m, post(kGood)).status, 200);
}

}  // namespace
}  // namespace zl::web
