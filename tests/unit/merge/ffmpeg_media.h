#pragma once
// Small test videos made and read with the real ffmpeg.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/child_process.h"
#include "core/gotext.h"

// Runs ffmpeg; stdout when it succeeds (a failure is a test failure unless allowed).
inline std::string runFF(const std::string& ffmpeg, std::vector<std::string> args,
                         bool mayFail = false, std::string* err = nullptr) {
    zl::ChildSpec spec;
    spec.program = ffmpeg;
    spec.args = std::move(args);
    spec.out = zl::ChildOutput::Capture;
    spec.err = zl::ChildOutput::Capture;
    auto child = zl::ChildProcess::spawn(spec);
    if (!child) return "";
    auto ex = (*child)->wait();
    if (!mayFail) {
        EXPECT_TRUE(ex.ok()) << ex.err;
    }
    if (err) *err = ex.err;
    return ex.out;
}

struct clipSpec {
    std::string colour = "red";
    std::string size = "160x90";
    int rate = 10;
    int sampleRate = 44100;
    std::string layout = "mono";
    double seconds = 2;
    std::string videoBitrate;  // empty: the encoder's choice
    bool noise = false;        // grain, so the bitrate is really spent

    clipSpec& in(std::string c) { return colour = std::move(c), *this; }
    clipSpec& sized(std::string s) { return size = std::move(s), *this; }
    clipSpec& fps(int r) { return rate = r, *this; }
    clipSpec& audio(int hz, std::string l) { return sampleRate = hz, layout = std::move(l), *this; }
    clipSpec& bitrate(std::string b) { return videoBitrate = std::move(b), noise = true, *this; }
};

// A clip of one colour and a tone; the container follows the path's extension.
inline void makeClip(const std::string& ffmpeg, const std::string& path, const clipSpec& c = {}) {
    std::vector<std::string> args = {
        "-nostdin",
        "-loglevel",
        "error",
        "-y",
        "-f",
        "lavfi",
        "-i",
        zl::goSprintf("color=c=%s:s=%s:d=%.3f:r=%d%s", c.colour, c.size, c.seconds, c.rate,
                      c.noise ? ",noise=alls=30:allf=t" : ""),
        "-f",
        "lavfi",
        "-i",
        zl::goSprintf("sine=f=440:d=%.3f:sample_rate=%d", c.seconds, c.sampleRate),
        "-c:v",
        "libx264",
        "-preset",
        "ultrafast",
        "-pix_fmt",
        "yuv420p",
        "-c:a",
        "aac",
        "-ac",
        c.layout == "mono" ? "1" : "2"};
    if (!c.videoBitrate.empty()) args.insert(args.end(), {"-b:v", c.videoBitrate});
    args.insert(args.end(), {"-shortest", path});
    runFF(ffmpeg, args);
}

// The mean colour of the frame at t; -1s when none can be read.
inline std::array<int, 3> colourAt(const std::string& ffmpeg, const std::string& path, double t) {
    std::string px =
        runFF(ffmpeg,
              {"-nostdin", "-loglevel", "error", "-ss", zl::goSprintf("%.2f", t), "-i", path,
               "-frames:v", "1", "-vf", "scale=1:1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
              true);
    if (px.size() != 3) return {-1, -1, -1};
    return {uint8_t(px[0]), uint8_t(px[1]), uint8_t(px[2])};
}

// The number of video frames a file decodes to; -1 when unreadable.
inline int frameCount(const std::string& ffmpeg, const std::string& path) {
    std::string err;
    runFF(ffmpeg, {"-nostdin", "-i", path, "-map", "0:v:0", "-f", "null", "-"}, true, &err);
    size_t at = err.rfind("frame=");
    if (at == std::string::npos) return -1;
    return std::atoi(err.c_str() + at + 6);
}
