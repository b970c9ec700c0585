// Burning 1,000 comments with avatars into a 2-minute 1080p video, against the same ffmpeg
// encode of that video without any overlay (same encoder and options). One run each.
// Goals: the burn takes at most 1.2 times as long as the plain encode, and the peak memory of
// all ffmpeg children together is at most twice the plain encode's.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "burn/avatar.h"
#include "burn/burn.h"
#include "burn/encoders.h"
#include "burn/ffmpeg_run.h"
#include "burn/picture.h"
#include "burn_bench_util.h"
#include "config/ffmpeg_locate.h"
#include "danmu/ass_lines.h"
#include "danmu/jsonl.h"

namespace fs = std::filesystem;
using namespace zl;
using namespace zl::benchutil;

namespace {

// One thousand comments over a hundred users gives ten comments per user, so each cached avatar is
// drawn for ten of them.
constexpr int kComments = 1000, kUsers = 100, kSeconds = 120;

// Resident memory of all our children together, sampled every 50 ms; the peak in bytes.
class childMemory {
  public:
    // The sampling starts with construction, so an object has to exist before the first child is
    // launched.
    childMemory() : t_([this] { loop(); }) {}
    ~childMemory() { stop(); }
    // Raises the flag and joins, so the value returned is final. This can take about one sleep of
    // 50 ms plus one scan, which is why main calls it after the timing is done. The destructor's
    // later call finds nothing to join and is harmless.
    int64_t stop() {
        done_ = true;
        if (t_.joinable()) t_.join();
        return peak_;
    }

  private:
    // One pass over /proc, adding up the resident size of processes whose parent is this one. Only
    // direct children count, so a process started by a child is not included.
    static int64_t sample() {
        int64_t sum = 0;
        pid_t me = ::getpid();
        std::error_code ec;
        for (auto& e : fs::directory_iterator("/proc", ec)) {
            std::string name = e.path().filename().string();
            // Process directories have names made of digits alone; this skips entries such as
            // "self" and "meminfo".
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            // A process may end between the listing and this open. The loop below then reads
            // nothing, ppid stays -1 and the entry adds nothing to the sum.
            std::ifstream st(e.path() / "status");
            std::string line;
            pid_t ppid = -1;
            int64_t rssKb = 0;
            while (std::getline(st, line)) {
                // The offsets 5 and 6 are the lengths of the two labels. The number parsers skip
                // the blanks that follow and stop at the unit, so "VmRSS:  2048 kB" gives 2048,
                // and 2097152 bytes below.
                if (line.rfind("PPid:", 0) == 0) ppid = std::atoi(line.c_str() + 5);
                if (line.rfind("VmRSS:", 0) == 0) rssKb = std::atoll(line.c_str() + 6);
            }
            if (ppid == me) sum += rssKb * 1024;
        }
        return sum;
    }
    void loop() {
        while (!done_) {
            // Only this thread writes the peak, so a load followed by a store loses nothing. A
            // spike shorter than the sleep can fall between two samples.
            peak_ = std::max(peak_.load(), sample());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // The thread is declared last on purpose: members are initialised in this order, and the loop
    // reads the flag and the peak as soon as it starts.
    std::atomic<bool> done_{false};
    std::atomic<int64_t> peak_{0};
    std::thread t_;
};

// CPU seconds (user + system) of the children that ended so far.
double childCpu() {
    // The system adds a child here only once it has been waited for, and the total never resets.
    // Callers therefore take one reading before a run and subtract it from one taken after.
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// Optional argument: chunks rendered at once (default: the burn's own choice).
int main(int argc, char** argv) {
    std::string ff = getFFmpeg("", "");
    if (ff.empty()) {
        std::fprintf(stderr, "bench_burn: ffmpeg not found\n");
        return 1;
    }
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zlbenchburnXXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    std::string video = (dir / "src.mp4").string();
    std::printf("generating a %d s 1920x1080 30 fps test video with audio...\n", kSeconds);
    std::fflush(stdout);
    if (auto err = quietRun(ff,
                            {"-y",
                             "-f",
                             "lavfi",
                             "-i",
                             "testsrc2=s=1920x1080:r=30:d=" + std::to_string(kSeconds),
                             "-f",
                             "lavfi",
                             "-i",
                             "sine=f=440:d=" + std::to_string(kSeconds),
                             "-c:v",
                             "libx264",
                             "-preset",
                             "veryfast",
                             "-crf",
                             "23",
                             "-pix_fmt",
                             "yuv420p",
                             "-c:a",
                             "aac",
                             "-shortest",
                             video},
                            dir.string())) {
        std::fprintf(stderr, "bench_burn: %s\n", err->message().c_str());
        return 1;
    }

    // Avatars cached beforehand, so the burn measures rendering, not the network.
    fs::create_directories(dir / "avatar_cache");
    danmuMeta meta{1920, 1080, 60, 0};
    std::vector<danmuRecord> records;
    for (int u = 1; u <= kUsers; ++u) {
        // The uid and URL together name the cache file, so this URL has to stay identical to the
        // one put in the records below. Otherwise the burn would not find the picture in the
        // cache.
        std::string url = "https://127.0.0.1:1/avatar/" + std::to_string(u) + ".png";
        std::ofstream(dir / "avatar_cache" / avatarCacheName(u, url), std::ios::binary)
            << *encodePng(circleAvatar(avatarPicture(u), 256));
    }
    for (int i = 0; i < kComments; ++i) {
        danmuRecord r;
        // Spreads the comments evenly over the first 110 s: 0.11 s apart, the last at 109.89 s. No
        // new comment starts in the final ten seconds.
        r.t = (kSeconds - 10.0) * i / kComments;
        r.uid = 1 + i % kUsers;
        r.name = "观众" + std::to_string(r.uid);
        r.avatar = "https://127.0.0.1:1/avatar/" + std::to_string(r.uid) + ".png";
        r.content = "弹幕测试 comment " + std::to_string(i);
        r.lane = i % 16;
        // Measured on the combined speaker text at the font size in meta, so name, uid and content
        // must be filled in first.
        r.width = textWidth(speakerText(r.name, r.uid, r.content), meta.fontSize);
        records.push_back(r);
    }
    std::string jsonl = (dir / "bench.jsonl").string();
    if (auto err = writeJsonlFile(jsonl, meta, records)) {
        std::fprintf(stderr, "bench_burn: %s\n", err->message().c_str());
        return 1;
    }

    std::string encoder = buildEncoders(0, ff).front().name;
    auto enc = buildEncoders(0, ff).front();
    // Positions matter here: index 2 is the input and the last element is the output, and the
    // third encode below replaces exactly those two. Audio is copied, so the video encode is what
    // costs time.
    std::vector<std::string> plainArgs{"-y",         "-i",   video,   "-map", "0:v",
                                       "-map",       "0:a?", "-c:a",  "copy", "-movflags",
                                       "+faststart", "-c:v", enc.name};
    plainArgs.insert(plainArgs.end(), enc.opts.begin(), enc.opts.end());
    plainArgs.push_back((dir / "plain.mp4").string());
    Status plainErr;
    childMemory plainMem;
    // The reading is taken right before the run and again right after it, so the generation of the
    // test video does not count.
    double cpu0 = childCpu();
    double plain = seconds([&] { plainErr = quietRun(ff, plainArgs, dir.string()); });
    double plainCpu = childCpu() - cpu0;
    int64_t plainPeak = plainMem.stop();
    if (plainErr) {
        std::fprintf(stderr, "bench_burn: plain encode: %s\n", plainErr->message().c_str());
        return 1;
    }

    burnEnv env;
    env.ffmpeg = [&] { return ff; };
    // atoi gives 0 for text that is not a number, so "abc", "0" and "-3" all become 1. Without an
    // argument the field keeps its default.
    if (argc > 1) env.parallel = size_t(std::max(1, std::atoi(argv[1])));
    // The burn's ffmpeg children go through the same runner as the plain encode, so both sides are
    // launched alike.
    env.run = [](const std::string& f, const std::vector<std::string>& a, const std::string& d,
                 const ffmpegRunCtl& ctl) { return quietRun(f, a, d, ctl); };
    Status burnErr;
    // A new sampler, because a peak never goes down and the plain run's must not carry over.
    childMemory burnMem;
    cpu0 = childCpu();
    double burned =
        seconds([&] { burnErr = burnDanmu(jsonl, video, (dir / "burned.mp4").string(), 0, env); });
    double burnCpu = childCpu() - cpu0;
    int64_t burnPeak = burnMem.stop();
    if (burnErr) {
        std::fprintf(stderr, "bench_burn: burn: %s\n", burnErr->message().c_str());
        return 1;
    }

    // The floor: the same encode of the burned picture itself (its text costs the encoder more
    // than the test picture alone).
    std::vector<std::string> againArgs = plainArgs;
    // Index 2 is the value after "-i". Encoder and options stay those of the plain encode.
    againArgs[2] = (dir / "burned.mp4").string();
    againArgs.back() = (dir / "again.mp4").string();
    cpu0 = childCpu();
    double again = seconds([&] { plainErr = quietRun(ff, againArgs, dir.string()); });
    double againCpu = childCpu() - cpu0;
    // Printed for comparison with the 120 s of the source; nothing is decided on it.
    double outLen = probeDuration(ff, (dir / "burned.mp4").string());
    std::printf("cores %u, machine shared with other work, chunks at once: %s\n",
                std::thread::hardware_concurrency(), argc > 1 ? argv[1] : "default");
    std::printf("plain encode (%s):            %8.1f s, ffmpeg peak %6.0f MB\n", encoder.c_str(),
                plain, double(plainPeak) / 1e6);
    std::printf("burn, %d comments, %d avatars: %8.1f s, ffmpeg peak %6.0f MB, output %.2f s\n",
                kComments, kUsers, burned, double(burnPeak) / 1e6, outLen);
    std::printf("ffmpeg cpu: plain %.1f s, burn %.1f s, ratio %.2fx\n", plainCpu, burnCpu,
                burnCpu / plainCpu);
    std::printf("encode of the burned picture alone: %.1f s (%.2fx), cpu %.1f s (%.2fx)\n", again,
                again / plain, againCpu, againCpu / plainCpu);
    // The goals are only printed: a missed one does not change the exit code. The lower bound of 1
    // avoids a division by zero if no sample caught the plain encode.
    std::printf("time ratio %.2fx (goal <= 1.20x), memory ratio %.2fx (goal <= 2.00x)\n",
                burned / plain, double(burnPeak) / double(std::max<int64_t>(1, plainPeak)));
    // With an error code the removal does not throw when a file cannot be deleted, and the results
    // above still end in exit code 0.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
