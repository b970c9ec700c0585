#include "burn/ffmpeg_run.h"

#include <re2/re2.h>

#include "core/child_process.h"
#include "core/gotext.h"

namespace zl {

Status runFFmpeg(const std::string& ffmpegFile, const std::vector<std::string>& args,
                 const std::string& dir) {
    ChildSpec spec;
    spec.program = ffmpegFile;
    spec.args = args;
    spec.dir = dir;
    spec.out = ChildOutput::Inherit;
    spec.err = ChildOutput::Inherit;
    auto child = ChildProcess::spawn(spec);
    if (!child) return child.error();
    ChildExit ex = (*child)->wait();
    if (!ex.ok()) return Error(ex.text());
    return std::nullopt;
}

double durationFromBanner(const std::string& banner) {
    static const RE2 re(R"(Duration: (\d+):(\d+):(\d+\.\d+))");
    int64_t h = 0, m = 0;
    double s = 0;
    if (!RE2::PartialMatch(banner, re, &h, &m, &s)) return 0;
    return double(h) * 3600 + double(m) * 60 + s;
}

double probeDuration(const std::string& ffmpegFile, const std::string& path) {
    ChildSpec spec;
    spec.program = ffmpegFile;
    spec.args = {"-hide_banner", "-i", path};
    spec.err = ChildOutput::Capture;
    auto child = ChildProcess::spawn(spec);
    if (!child) return 0;
    ChildExit ex = (*child)->wait();  // no output file: ffmpeg's error status is expected
    return durationFromBanner(ex.err);
}

}  // namespace zl
