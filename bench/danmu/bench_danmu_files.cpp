// 100,000 comments of a long live: written to the three danmu files through the capture's
// batches, and the .nick.ass and .ass read back; each beside a plain buffered write (and read)
// of the same bytes. Prints comments per second and the ratios; goal: writing >= 0.5x.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "danmu/ass_reader.h"
#include "danmu/ass_writer.h"
#include "fake_source.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kComments = 100000;
// An odd count, so the median is a real middle element: index 4 of the nine sorted times.
constexpr int kRuns = 9;
constexpr int64_t kStart = 1714564987000000000;

std::deque<zl::FakeSource::Batch> makeBatches() {
    const char* texts[] = {"哈哈哈哈",         "主播好厉害",
                           "hello everyone",   "666",
                           "这波操作可以的啊", "first time here, love the stream",
                           "？？？",           "草"};
    // The nick with a comma is there because commas separate the fields of an ASS event line.
    const char* nicks[] = {"小明", "Ann", "夜猫子", "player_4821", "a,b", "路人甲乙丙"};
    std::deque<zl::FakeSource::Batch> out;
    zl::FakeSource::Batch b;
    // Times come in groups of seven: the offsets for i = 0 to 6 are 0, 16, 32 up to 96 ms, then i
    // = 7 jumps to 252 ms. They never run backwards.
    for (int i = 0; i < kComments; ++i) {
        // ~28 comments a second over an hour, bursts included
        int64_t ms = kStart / 1000000 + 1000 + int64_t(i) * 36 - (i % 7) * 20;
        auto c = zl::comment(ms, 100000 + i % 5000, nicks[i % 6], texts[i % 8],
                             "https://img.example/avatar/" + std::to_string(i % 5000) + ".jpg");
        b.push_back(std::move(c));
        // The moved-from batch is cleared before it is filled again, since a move alone does not
        // promise an empty container.
        if (b.size() == 100) out.push_back(std::move(b)), b.clear();
    }
    // Catches a last partial batch. With 100,000 comments in hundreds nothing is left over, but
    // another count may need it.
    if (!b.empty()) out.push_back(std::move(b));
    return out;
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

int main() {
    // Because stdout is discarded, every figure and error of this bench goes to stderr.
    std::freopen("/dev/null", "w", stdout);  // the reader logs its result line
    char tmpl[] = "/tmp/bench_danmu_XXXXXX";
    std::filesystem::path dir = mkdtemp(tmpl);
    const auto batches = makeBatches();
    zelvodanmu::SubConfig cfg{"bench", 1920, 1080, 60, kStart};

    std::vector<double> writeS, plainS, parseS, readS;
    std::string files[3];
    for (int run = 0; run < kRuns; ++run) {
        std::string ass = (dir / ("run" + std::to_string(run) + ".ass")).string();
        auto [nick, jsonl] = zl::nickJsonlFile(ass);
        // Built before the clock starts, so setting up the source is not timed. The batches are
        // const, so each run gets the same input.
        zl::FakeSource src(batches);
        auto t0 = Clock::now();
        {
            // The inner block ends the writer's life before the clock is read, so closing and
            // destroying it are part of the measured time.
            auto w = zl::newDanmuWriter("L", "S", cfg, ass);
            w->consume(zl::Context(), src);
            w->close();
        }
        writeS.push_back(std::chrono::duration<double>(Clock::now() - t0).count());

        // Read outside the timed parts. These bytes are what the plain write below repeats, so
        // both sides write the same amount.
        files[0] = slurp(ass), files[1] = slurp(nick), files[2] = slurp(jsonl);
        std::string plain = (dir / ("plain" + std::to_string(run))).string();
        t0 = Clock::now();
        for (int k = 0; k < 3; ++k) {
            std::FILE* f = std::fopen((plain + std::to_string(k)).c_str(), "wb");
            // The buffer has to be set before the first write to the stream.
            std::setvbuf(f, nullptr, _IOFBF, 64 * 1024);
            // line by line, as the writer produces them
            const std::string& s = files[k];
            // For "ab\ncd" the first pass writes 3 bytes up to the newline. The second finds none,
            // sets e to 4, the last index, and writes the remaining 2. An empty file skips the
            // loop.
            for (size_t p = 0, e; p < s.size(); p = e + 1) {
                e = s.find('\n', p);
                if (e == std::string::npos) e = s.size() - 1;
                std::fwrite(s.data() + p, 1, e + 1 - p, f);
            }
            std::fclose(f);
        }
        plainS.push_back(std::chrono::duration<double>(Clock::now() - t0).count());

        t0 = Clock::now();
        auto a = zl::parseAssFile(nick);
        auto b = zl::parseAssFile(ass);
        parseS.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        // Checked after the clock has been read; a run whose files do not parse ends the bench
        // without figures.
        if (!a || !b) {
            std::fprintf(stderr, "read back failed\n");
            return 1;
        }
        t0 = Clock::now();
        size_t lines = 0;
        // The baseline reads the same two files that were just parsed, without interpreting the
        // lines.
        for (const std::string& p : {nick, ass}) {
            std::ifstream f(p);
            for (std::string l; std::getline(f, l);) ++lines;
        }
        readS.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        if (lines == 0) return 1;
        if (run == 0)
            std::fprintf(stderr, "files: %zu + %zu + %zu bytes; %zu .nick.ass records\n",
                         files[0].size(), files[1].size(), files[2].size(), a->records.size());
    }
    std::filesystem::remove_all(dir);

    double w = median(writeS), p = median(plainS), r = median(parseS), g = median(readS);
    auto rate = [](double s) { return kComments / s; };
    std::fprintf(stderr, "write three files:     %10.0f comments/s (%.1f ms)\n", rate(w), w * 1e3);
    std::fprintf(stderr, "plain buffered write:  %10.0f comments/s (%.1f ms)\n", rate(p), p * 1e3);
    // Plain time over writer time: 10 ms against 20 ms gives 0.50x, the writer running at half the
    // plain speed.
    std::fprintf(stderr, "  ratio %.2fx (goal >= 0.5x)\n", p / w);
    std::fprintf(stderr, "parseAssFile nick+ass: %10.0f comments/s (%.1f ms)\n", rate(r), r * 1e3);
    std::fprintf(stderr, "plain line read:       %10.0f comments/s (%.1f ms)\n", rate(g), g * 1e3);
    std::fprintf(stderr, "  ratio %.2fx\n", g / r);
    // Sums both phases per side before dividing, so the slower phase weighs more than it would in
    // an average of the two ratios.
    std::fprintf(stderr, "write + read back vs plain write + read: %.2fx\n", (p + g) / (w + r));
    return 0;
}
