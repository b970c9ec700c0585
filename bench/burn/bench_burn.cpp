// Burning 1,000 comments with avatars from 100 users into a 2-minute 1080p video, beside two
// anchors encoded with the same encoder, options and threads: the plain encode of the video,
// and the encode of the burned picture itself (the floor for any way of drawing: its text costs
// the encoder more than the test picture alone). The three sides run interleaved, round after
// round, and each figure is printed with the load average at the time, since the machine is
// shared. Goals: the burn takes at most 1.15 times the encode of its own picture, and the peak
// memory of all ffmpeg children together is at most twice the plain encode's.
//
// usage: bench_burn [rounds (default 2)] [chunks at once (default: the burn's own choice)]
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

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

struct side {
    double wall = 0, cpu = 0;
    int64_t peak = 0;
    Status err;
};

template <class F>
side measure(F&& run) {
    side s;
    childMemory mem;
    double cpu0 = childCpu();
    s.wall = seconds([&] { s.err = run(); });
    s.cpu = childCpu() - cpu0;
    s.peak = mem.stop();
    return s;
}

void print(const char* name, const side& s, const std::string& load) {
    std::printf("  %-28s %7.1f s  cpu %7.1f s  peak %6.0f MB  load %s\n", name, s.wall, s.cpu,
                double(s.peak) / 1e6, load.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    std::string ff = getFFmpeg("", "");
    if (ff.empty()) {
        std::fprintf(stderr, "bench_burn: ffmpeg not found\n");
        return 1;
    }
    char tmpl[] = "/tmp/zlbenchburnXXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    struct cleanup {
        fs::path d;
        ~cleanup() {
            std::error_code ec;
            fs::remove_all(d, ec);
        }
    } dropDir{dir};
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
        std::string url = "https://127.0.0.1:1/avatar/" + std::to_string(u) + ".png";
        std::ofstream(dir / "avatar_cache" / avatarCacheName(u, url), std::ios::binary)
            << *encodePng(circleAvatar(avatarPicture(u), 256));
    }
    for (int i = 0; i < kComments; ++i) {
        danmuRecord r;
        r.t = (kSeconds - 10.0) * i / kComments;
        r.uid = 1 + i % kUsers;
        r.name = "观众" + std::to_string(r.uid);
        r.avatar = "https://127.0.0.1:1/avatar/" + std::to_string(r.uid) + ".png";
        r.content = "弹幕测试 comment " + std::to_string(i);
        r.lane = i % 16;
        r.width = textWidth(speakerText(r.name, r.uid, r.content), meta.fontSize);
        records.push_back(r);
    }
    std::string jsonl = (dir / "bench.jsonl").string();
    if (auto err = writeJsonlFile(jsonl, meta, records)) {
        std::fprintf(stderr, "bench_burn: %s\n", err->message().c_str());
        return 1;
    }

    // The burn spreads the cores over the encoders it runs at once: the anchors get them all.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    auto enc = buildEncoders(0, ff).front();
    auto encodeArgs = [&](const std::string& in, const std::string& out) {
        std::vector<std::string> a{"-y",
                                   "-i",
                                   in,
                                   "-map",
                                   "0:v",
                                   "-map",
                                   "0:a?",
                                   "-c:a",
                                   "copy",
                                   "-movflags",
                                   "+faststart",
                                   "-threads:v",
                                   std::to_string(cores),
                                   "-c:v",
                                   enc.name};
        a.insert(a.end(), enc.opts.begin(), enc.opts.end());
        a.push_back(out);
        return a;
    };
    burnEnv env;
    env.ffmpeg = [&] { return ff; };
    // A number of chunks at once given here is run as it is, whatever memory it takes.
    if (argc > 2) {
        env.parallel = size_t(std::max(1, std::atoi(argv[2])));
        env.memoryBudget = int64_t(1) << 40;
    }
    env.run = [](const std::string& f, const std::vector<std::string>& a, const std::string& d,
                 const ffmpegRunCtl& ctl) { return quietRun(f, a, d, ctl); };

    std::printf("cores %u, machine shared with other work, encoder %s, chunks at once: %s\n", cores,
                enc.name.c_str(), argc > 2 ? argv[2] : "the burn's own choice");
    double bestToFloor = 1e9, bestMem = 1e9;
    for (int round = 1; round <= rounds; ++round) {
        std::printf("round %d\n", round);
        std::string burned = (dir / ("burned" + std::to_string(round) + ".mp4")).string();
        std::string load = loadAverage();
        side plain = measure([&] {
            return quietRun(ff, encodeArgs(video, (dir / "plain.mp4").string()), dir.string());
        });
        print("plain encode", plain, load);
        load = loadAverage();
        side burn = measure([&] { return burnDanmu(jsonl, video, burned, 0, env); });
        print("burn", burn, load);
        load = loadAverage();
        side floor = measure([&] {
            return quietRun(ff, encodeArgs(burned, (dir / "again.mp4").string()), dir.string());
        });
        print("encode of the burned picture", floor, load);
        for (const auto* s : {&plain, &burn, &floor})
            if (s->err) {
                std::fprintf(stderr, "bench_burn: %s\n", s->err->message().c_str());
                return 1;
            }
        double toFloor = burn.wall / floor.wall;
        double mem = double(burn.peak) / double(std::max<int64_t>(1, plain.peak));
        std::printf(
            "  burn / its picture's encode %.2fx (goal <= 1.15x), / plain encode %.2fx, "
            "peak memory / plain %.2fx (goal <= 2.00x), output %.2f s\n",
            toFloor, burn.wall / plain.wall, mem, probeDuration(ff, burned));
        bestToFloor = std::min(bestToFloor, toFloor);
        bestMem = std::min(bestMem, mem);
        fs::remove(burned);
    }
    std::printf("best of %d rounds: time %.2fx (goal <= 1.15x), memory %.2fx (goal <= 2.00x)\n",
                rounds, bestToFloor, bestMem);
    return 0;
}
