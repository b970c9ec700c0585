// The status document with many streamers followed: its cost per request, in the handler alone.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "web/api.h"

namespace {

using namespace zl;

// Stands in for the live lookups with answers computed from the uid or fixed, so no network time
// is measured. One uid in ten is live: 100 of the 1000 from 5000001 to 5001000. The title mixes
// non-ASCII text with < and &, so the document carries more than plain letters.
struct Rooms : LiveStatus {
    bool isLiveOn(int64_t uid) const override { return uid % 10 == 0; }
    std::string cachedLiveID(int64_t) const override { return {}; }
    std::string getTitle(int64_t) override { return "今晚的直播 <3 & more"; }
    std::string getURL(int64_t uid) const override {
        return "https://live.zelvo.example/live/" + std::to_string(uid);
    }
    bool isLiveOnByPage(const streamer&) override { return false; }
};

void BM_Status(benchmark::State& state) {
    std::string dir = std::filesystem::temp_directory_path() / "zl_bench_web_status";
    std::filesystem::create_directories(dir);
    Settings settings(dir, dir, dir);
    LiveInfoTable lives;
    MainChan mainCh(20);
    Rooms rooms;
    Registry reg(
        settings, lives, mainCh, [](int64_t uid) { return "主播" + std::to_string(uid); },
        [](int64_t) { return std::string(); });
    {
        // This scope ends c before the lock is taken again for buildStreamers.
        auto c = settings.lock();
        for (int64_t i = 0; i < state.range(0); ++i)
            c->uids.push_back({5000001 + i, true, true, 0});
    }
    reg.buildStreamers(settings.lock());
    // One streamer in twenty gets a recording entry: 50 for 1000 streamers, 500 for 10000.
    for (int64_t i = 0; i < state.range(0); i += 20)
        lives.update("live" + std::to_string(i), [i](liveInfo& l) {
            l.uid = 5000001 + i;
            l.isRecording = true;
        });
    // Built once, ahead of the loop, so setting up the Api is not part of the time per request.
    web::Api api(web::ApiEnv{.settings = settings,
                             .registry = reg,
                             .lives = lives,
                             .rooms = rooms,
                             .log = logBuffer(),
                             .stopRecord = {},
                             .checkNotifyURL = {},
                             .mergeRun = {},
                             .mergeProgress = {},
                             .restartWebUI = {}});
    // Holds the size of the latest body, not a sum, so the counter reads as bytes per response.
    size_t bytes = 0;
    for (auto _ : state) {
        auto r = api.status(web::Request{});
        bytes = r.body.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Status)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
