// Burning 1,000 comments with avatars into a 2-minute 1080p video, against the same ffmpeg
// encode of that video without any overlay (same encoder and options). One run each.
// Goal: the burn takes at most 1.3 times as long as the plain encode.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "burn/avatar.h"
#include "burn/burn.h"
#include "burn/encoders.h"
#include "burn/ffmpeg_run.h"
#include "burn/picture.h"
#include "config/ffmpeg_locate.h"
#include "danmu/ass_lines.h"
#include "danmu/jsonl.h"

namespace fs = std::filesystem;
using namespace zl;

namespace {

constexpr int kComments = 1000, kUsers = 100, kSeconds = 120;

// ffmpeg quiet: the figures are what this program prints.
Status quietRun(const std::string& ff, const std::vector<std::string>& args, const std::string& dir,
                const ffmpegRunCtl& ctl = {}) {
    std::vector<std::string> all{"-hide_banner", "-loglevel", "error", "-nostats"};
    all.insert(all.end(), args.begin(), args.end());
    return runFFmpeg(ff, all, dir, ctl);
}

template <class F>
double seconds(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

picture avatarPicture(int seed) {
    picture p{64, 64, std::vector<uint8_t>(64 * 64 * 4)};
    for (size_t i = 0; i < p.rgba.size(); i += 4) {
        p.rgba[i] = uint8_t(seed * 37), p.rgba[i + 1] = uint8_t(i / 64), p.rgba[i + 2] = 200;
        p.rgba[i + 3] = 255;
    }
    return p;
}

}  // namespace

int main() {
    std::string ff = getFFmpeg("", "");
    if (ff.empty()) {
        std::fprintf(stderr, "bench_burn: ffmpeg not found\n");
        return 1;
    }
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

    std::string encoder = buildEncoders(0, ff).front().name;
    auto enc = buildEncoders(0, ff).front();
    std::vector<std::string> plainArgs{"-y",         "-i",   video,   "-map", "0:v",
                                       "-map",       "0:a?", "-c:a",  "copy", "-movflags",
                                       "+faststart", "-c:v", enc.name};
    plainArgs.insert(plainArgs.end(), enc.opts.begin(), enc.opts.end());
    plainArgs.push_back((dir / "plain.mp4").string());
    Status plainErr;
    double plain = seconds([&] { plainErr = quietRun(ff, plainArgs, dir.string()); });
    if (plainErr) {
        std::fprintf(stderr, "bench_burn: plain encode: %s\n", plainErr->message().c_str());
        return 1;
    }

    burnEnv env;
    env.ffmpeg = [&] { return ff; };
    env.run = [](const std::string& f, const std::vector<std::string>& a, const std::string& d,
                 const ffmpegRunCtl& ctl) { return quietRun(f, a, d, ctl); };
    Status burnErr;
    double burned =
        seconds([&] { burnErr = burnDanmu(jsonl, video, (dir / "burned.mp4").string(), 0, env); });
    if (burnErr) {
        std::fprintf(stderr, "bench_burn: burn: %s\n", burnErr->message().c_str());
        return 1;
    }

    std::printf("plain encode (%s):            %8.1f s\n", encoder.c_str(), plain);
    std::printf("burn, %d comments, %d avatars: %8.1f s\n", kComments, kUsers, burned);
    std::printf("ratio %.2fx (goal <= 1.30x)\n", burned / plain);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
