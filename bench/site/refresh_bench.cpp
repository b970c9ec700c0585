// One refresh pass of the live-room cache (read a 20,000-live channel list, fill the staging
// table, swap) next to a bare simdjson DOM parse of the same bytes: time and peak memory.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "site/live_rooms.h"

namespace {

// Counts the process's heap use and compares a cache refresh pass with a bare parse of one shared
// list body. The replaced operator new and delete add to and subtract from gLive, and gPeak keeps
// the highest total seen; direct malloc calls are not counted. report() sets gPeak back to the
// current total before each measured step, so a peak belongs to that step alone. main runs
// report() first, then the registered benchmarks, which time the same work. The body is built once
// and must keep its spare capacity, because the DOM parse reads it in place.
std::atomic<int64_t> gLive{0}, gPeak{0};

void track(void* p) {
    if (!p) return;
    // The usable size is counted, not the requested one, because the delete side has only the
    // pointer and must subtract the same figure. A request for 100 bytes may count as 104, both
    // ways.
    int64_t now = gLive.fetch_add(int64_t(malloc_usable_size(p))) + int64_t(malloc_usable_size(p));
    int64_t peak = gPeak.load();
    // A failed exchange reloads peak with the value another thread stored, so the loop ends once
    // that value is at least now, and a higher peak is never overwritten by a lower one.
    while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
    }
}
void untrack(void* p) {
    if (p) gLive.fetch_sub(int64_t(malloc_usable_size(p)));
}
void* allocate(size_t n) {
    // malloc(0) may return null, which would look like a failure here, while operator new must
    // return a real pointer even for size zero.
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    track(p);
    return p;
}
void* allocateAligned(size_t n, std::align_val_t a) {
    size_t al = static_cast<size_t>(a);
    // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 100
    // bytes at alignment 64 gives 163 / 64 * 64 = 128.
    void* p = std::aligned_alloc(al, (n + al - 1) / al * al);
    if (!p) throw std::bad_alloc();
    track(p);
    return p;
}
void release(void* p) {
    // The size has to be read before free, since the pointer may not be inspected afterwards.
    untrack(p);
    std::free(p);
}

}  // namespace

// Each replaced form below ends in the same counting helpers. A form that counted on only one side
// would make gLive drift and spoil later figures.
void* operator new(size_t n) {
    return allocate(n);
}
void* operator new[](size_t n) {
    return allocate(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    // This form is noexcept, so a bad_alloc that escaped would end the program; it becomes the
    // null that nothrow callers test for.
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(size_t n, std::align_val_t a) {
    return allocateAligned(n, a);
}
void* operator new[](size_t n, std::align_val_t a) {
    return allocateAligned(n, a);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
// The size argument can be ignored because release() asks the allocator for the block's size.
void operator delete(void* p, size_t) noexcept {
    release(p);
}
void operator delete[](void* p, size_t) noexcept {
    release(p);
}
// Memory from aligned_alloc is given back with plain free, so the aligned forms share release()
// with the others.
void operator delete(void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
    release(p);
}

namespace {

const char* kNames[] = {"小鱼", "阿星", "夜猫子", "Lucky", "大橘", "山海", "星河漫步", "糖糖"};
const char* kTitles[] = {
    "今晚一起聊天",    "新游戏首播，来玩", "唱歌点歌中", "深夜电台", "周末户外直播：爬山看日出",
    "学习陪伴 番茄钟", "吃播开饭啦",       "随便聊聊"};

// A channel-list answer shaped like the site's, with the extra fields a live carries.
std::string makeList(int lives) {
    // The fixed seed gives the same body on each run of one build, so figures from separate runs
    // can be compared.
    std::mt19937 rng(7);
    std::string s = R"({"channelListData":{"result":0,"pcursor":"no_more","liveList":[)";
    for (int i = 0; i < lives; ++i) {
        if (i) s += ',';
        // The uid has nine digits, from 100000000 to 999999999. It is written twice below, as a
        // number in authorId and as a string in user.id.
        int64_t uid = 100000000 + int64_t(rng() % 900000000);
        std::string id = "aB3" + std::to_string(rng() % 100000000) + "xYz";
        s += R"({"liveId":")" + id + R"(","authorId":)" + std::to_string(uid) + R"(,"title":")" +
             kTitles[rng() % 8] + R"(","coverUrl":"https://img.zelvo.example/cover/)" + id +
             R"(.jpg","watchingCount":)" + std::to_string(rng() % 50000) + R"(,"likeCount":")" +
             std::to_string(rng() % 10000) + R"(","startTime":1717000000000,)" +
             R"("user":{"id":")" + std::to_string(uid) + R"(","name":")" + kNames[rng() % 8] +
             R"(","avatar":"https://img.zelvo.example/avatar/)" + std::to_string(uid) +
             R"(.jpg","verified":false}})";
    }
    s += "]}}";
    // simdjson may read up to SIMDJSON_PADDING bytes past the end of its input. The parses here
    // pass false for its copy-if-needed argument, so this spare capacity must already be there.
    s.reserve(s.size() + simdjson::SIMDJSON_PADDING);
    return s;
}

std::string& listBody() {
    static std::string body = makeList(20000);
    return body;
}

zl::Requester& requester() {
    static zl::Requester r;
    return r;
}

void BM_BareSimdjsonParse(benchmark::State& state) {
    std::string& body = listBody();
    // The parser stays outside the loop so its buffers are reused; only the first parse pays for
    // allocating them.
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element doc;
        if (parser.parse(body.data(), body.size(), false).get(doc)) state.SkipWithError("parse");
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

// The cache's refresh pass: read the list into the staging table, swap it in.
void BM_RefreshPass(benchmark::State& state) {
    std::string& body = listBody();
    // One object serves all iterations, so what it holds after one pass is there for the next.
    // BM_RefreshPassNoReuse builds it inside the loop instead.
    zl::LiveRooms rooms(requester(), zl::SiteHosts{});
    for (auto _ : state) {
        auto r = rooms.stageListBody(body);
        // A missing result and a result that holds false both count as a failed stage.
        if (!r || !*r) state.SkipWithError("stage");
        rooms.makeCurrent();
    }
    // Guards against a good time for passes that cached nothing.
    if (rooms.size() == 0) state.SkipWithError("empty cache");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

// The same pass without reuse: fresh tables and reader every time.
void BM_RefreshPassNoReuse(benchmark::State& state) {
    std::string& body = listBody();
    for (auto _ : state) {
        // Construction and destruction fall inside the timed loop, so their cost is part of this
        // figure.
        zl::LiveRooms rooms(requester(), zl::SiteHosts{});
        auto r = rooms.stageListBody(body);
        if (!r || !*r) state.SkipWithError("stage");
        rooms.makeCurrent();
        benchmark::DoNotOptimize(rooms.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

// The reader alone, into a table it keeps (the part of a pass that replaced the DOM parse).
void BM_ChannelListRead(benchmark::State& state) {
    std::string& body = listBody();
    zl::ChannelListReader reader;
    zl::RoomTable table;
    for (auto _ : state)
        if (reader.read(body, table) != zl::ChannelListOutcome::complete)
            state.SkipWithError("read");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

BENCHMARK(BM_BareSimdjsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelListRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshPassNoReuse)->Unit(benchmark::kMillisecond);

double msSince(std::chrono::steady_clock::time_point a) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

// Takes a copy because it sorts, and needs at least one value. With 101 values it returns index
// 50, which has 50 on each side.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Medians of `runs` calls each of f and g, in milliseconds. The calls alternate, so a load
// that comes and goes on a shared machine weighs on both alike.
template <class F, class G>
std::pair<double, double> alternatingMediansMs(int runs, F&& f, G&& g) {
    std::vector<double> tf, tg;
    for (int i = 0; i < runs; ++i) {
        auto a = std::chrono::steady_clock::now();
        f();
        tf.push_back(msSince(a));
        a = std::chrono::steady_clock::now();
        g();
        tg.push_back(msSince(a));
    }
    return {median(tf), median(tg)};
}

// Peak memory (answer included) and median time of a refresh pass beside a bare parse.
void report() {
    // The body is built before base is read, so its bytes are not in the difference; size is added
    // back below to include the answer once.
    std::string& body = listBody();
    const double size = double(body.size());
    int64_t base = gLive.load();
    // Without this reset the peak reached while building the body could hide the smaller one of
    // the parse.
    gPeak = base;
    double barePeak;
    {
        simdjson::dom::parser parser;
        simdjson::dom::element doc;
        if (parser.parse(body.data(), body.size(), false).get(doc)) std::puts("parse failed");
        barePeak = double(gPeak - base) + size;
    }
    std::printf("bare parse: peak %.1f MB (%.2fx the answer, answer included)\n", barePeak / 1e6,
                barePeak / size);
    // The parser and document of the block above are gone by now, so they do not count as memory
    // held by the cache.
    const int64_t before = gLive.load();
    zl::LiveRooms rooms(requester(), zl::SiteHosts{});
    double passPeak = 0;
    for (int pass = 1; pass <= 3; ++pass) {
        // The base is read anew for each pass, so a peak shows what that pass adds on top of what
        // is already held. The largest of the three goes into the final ratio.
        base = gLive.load();
        gPeak = base;
        (void)rooms.stageListBody(body);
        rooms.makeCurrent();
        double peak = double(gPeak - base) + size;
        passPeak = std::max(passPeak, peak);
        std::printf("refresh pass %d: peak %.1f MB (%.2fx the answer, answer included)\n", pass,
                    peak / 1e6, peak / size);
    }
    std::printf("held between passes (cache and staging records): %.1f MB (%.2fx the answer)\n",
                double(gLive.load() - before) / 1e6, double(gLive.load() - before) / size);
    std::printf("answer: %.1f MB, %zu lives cached\n", size / 1e6, rooms.size());

    simdjson::dom::parser parser;
    auto bare = [&] {
        simdjson::dom::element doc;
        if (parser.parse(body.data(), body.size(), false).get(doc)) std::puts("parse failed");
    };
    auto pass = [&] {
        (void)rooms.stageListBody(body);
        rooms.makeCurrent();
    };
    // One untimed call of each lets first-time allocations happen before the timed runs.
    bare();
    pass();
    auto [bareMs, passMs] = alternatingMediansMs(101, bare, pass);
    std::printf("median of 101, alternating: bare parse %.2f ms, refresh pass %.2f ms\n", bareMs,
                passMs);
    // The goals are only printed; missing one does not change the exit code.
    std::printf(
        "refresh pass / bare parse: time %.2fx (goal <= 1.5), peak memory %.2fx the answer "
        "(goal <= 2; bare parse %.2fx)\n",
        passMs / bareMs, passPeak / size, barePeak / size);
}

}  // namespace

int main(int argc, char** argv) {
    // Runs before the flags are read, so a benchmark filter does not skip it.
    report();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
