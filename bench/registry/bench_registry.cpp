// The registry's operations and config.json's save and reload with many streamers followed.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "core/log.h"
#include "registry/registry.h"

namespace {

using namespace zl;

// Members are initialised in declaration order: settings is built from dir, and reg is built on
// settings, lives and mainCh, so those must stay declared above it.
struct Fixture {
    std::string dir;
    Settings settings;
    LiveInfoTable lives;
    MainChan mainCh{20};
    Registry reg;

    // The comma expression creates dir before Settings receives its path. The two lambdas answer
    // from the uid alone, so no lookup outside the process enters the figures.
    explicit Fixture(int64_t n)
        : dir(std::filesystem::temp_directory_path() / "zl_bench_registry"),
          settings((std::filesystem::create_directories(dir), dir), dir, dir),
          reg(
              settings, lives, mainCh, [](int64_t uid) { return "主播" + std::to_string(uid); },
              [](int64_t) { return std::string(); }) {
        {
            // The inner scope ends c before settings.lock() is called again for buildStreamers.
            auto c = settings.lock();
            c->authToken = "bench-token-0123456789";
            // For n = 1000 the uids run from 5000001 to 5001000.
            for (int64_t i = 0; i < n; ++i) c->uids.push_back({5000001 + i, true, true, 0});
        }
        reg.buildStreamers(settings.lock());
        settings.saveConfig();
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
};

void BM_SetStreamerFlags(benchmark::State& state) {
    Fixture f(state.range(0));
    // A uid from the middle of the list: 5000501 for 1000 streamers.
    int64_t uid = 5000001 + state.range(0) / 2;
    bool on = false;
    // on flips before each call, so two calls in a row never pass the same value.
    for (auto _ : state) benchmark::DoNotOptimize(f.reg.setStreamerFlags(uid, on = !on, true));
    logBuffer().reset();
}
BENCHMARK(BM_SetStreamerFlags)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_SaveConfig(benchmark::State& state) {
    Fixture f(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(f.settings.saveConfig());
}
BENCHMARK(BM_SaveConfig)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_ReloadUnchanged(benchmark::State& state) {
    Fixture f(state.range(0));
    // Nothing edits the settings between passes, so this times a reload of what the fixture saved.
    for (auto _ : state) f.reg.loadNewConfig();
    logBuffer().reset();
}
BENCHMARK(BM_ReloadUnchanged)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_GetStreamer(benchmark::State& state) {
    Fixture f(state.range(0));
    int64_t uid = 5000001 + state.range(0) / 2;
    for (auto _ : state) benchmark::DoNotOptimize(f.reg.getStreamer(uid));
}
BENCHMARK(BM_GetStreamer)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
