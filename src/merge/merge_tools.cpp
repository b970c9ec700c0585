/*
 * Supplies the ffmpeg-backed functions that a merge calls through mergeTools, and the parsing
 * behind the stream check. probeStreams runs ffmpeg on an input and passes the captured stderr to
 * streamsFromBanner, which reduces each video or audio stream to a short text, so two files can be
 * compared as strings. settingsMergeTools starts from defaultMergeTools and adds the burn step.
 */
#include "merge/merge_tools.h"

#include <unistd.h>

#include <atomic>

#include "burn/burn.h"
#include "burn/chunks.h"
#include "burn/ffmpeg_run.h"
#include "core/child_process.h"
#include "core/gotext.h"

namespace zl {

namespace {

std::string probeStreams(const std::string& ffmpeg, const std::string& path) {
    ChildSpec spec;
    spec.program = ffmpeg;
    // With no output file named, ffmpeg prints the input's streams and then exits with an error,
    // so the exit status tells nothing and only stderr is used.
    spec.args = {"-hide_banner", "-i", path};
    spec.err = ChildOutput::Capture;
    auto child = ChildProcess::spawn(spec);
    // A failed start gives the same empty text as a banner without streams; prepareForMerge
    // refuses to join when the first text is empty.
    if (!child) return "";
    return streamsFromBanner((*child)->wait().err);
}

std::string_view trimBlank(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// "h264 (High)" -> "h264"; "1280x720 [SAR 1:1 DAR 16:9]" -> "1280x720".
std::string firstWord(std::string_view s) {
    s = trimBlank(s);
    // Without a delimiter find_first_of returns npos, and substr then takes the whole text.
    size_t end = s.find_first_of(" ([,");
    return std::string(s.substr(0, end));
}

bool isPictureSize(std::string_view w) {
    size_t x = w.find('x');
    // Rejects "x720", "1280x" and words with no x. A second x fails the digit check below, as only
    // the first one is exempt.
    if (x == 0 || x == std::string_view::npos || x + 1 == w.size()) return false;
    for (size_t i = 0; i < w.size(); ++i)
        if (i != x && (w[i] < '0' || w[i] > '9')) return false;
    return true;
}

}  // namespace

// For example, "Stream #0:0: Video: h264 (High), yuv420p, 1280x720 [SAR 1:1 DAR 16:9], 25 fps"
// becomes "V:h264 1280x720;" and "Stream #0:1: Audio: aac (LC), 44100 Hz" becomes "A:aac;". The
// parts keep the banner's order, so the same streams in another order give a different text.
std::string streamsFromBanner(const std::string& banner) {
    std::string out;
    size_t pos = 0;
    while (pos < banner.size()) {
        size_t nl = banner.find('\n', pos);
        std::string_view line(banner.data() + pos,
                              (nl == std::string::npos ? banner.size() : nl) - pos);
        // Advanced before the checks below, so a skipped line still moves the loop on; a last line
        // without a newline ends it.
        pos = nl == std::string::npos ? banner.size() : nl + 1;
        line = trimBlank(line);
        if (!line.starts_with("Stream #")) continue;
        for (std::string_view kind : {"Video: ", "Audio: "}) {
            size_t k = line.find(kind);
            if (k == std::string_view::npos) continue;
            std::string_view rest = line.substr(k + kind.size());
            out += std::string(kind.substr(0, 1)) + ":" + firstWord(rest);
            if (kind == "Video: ") {
                // The picture size is the first comma field that looks like WxH.
                size_t p = 0;
                while (p < rest.size()) {
                    size_t c = rest.find(',', p);
                    std::string w = firstWord(rest.substr(
                        p, c == std::string_view::npos ? std::string_view::npos : c - p));
                    if (isPictureSize(w)) {
                        out += " " + w;
                        break;
                    }
                    if (c == std::string_view::npos) break;
                    p = c + 1;
                }
            }
            out += ";";
        }
    }
    return out;
}

std::string mergeWorkSuffix() {
    static std::atomic<uint64_t> seq{0};
    // The process id keeps two processes apart and the atomic counter keeps merges within one
    // process apart: process 4711 gets "_4711_1", then "_4711_2".
    return goSprintf("_%d_%d", int64_t(::getpid()), ++seq);
}

mergeTools defaultMergeTools() {
    mergeTools t;
    t.probe = [](const std::string& ffmpeg, const std::string& path) {
        return probeDuration(ffmpeg, path);
    };
    t.streams = probeStreams;
    t.concat = [](const std::string& ffmpeg, const std::vector<std::string>& files,
                  const std::string& out, const std::string& dir, const std::string& listName,
                  const Context& ctx) {
        ffmpegRunCtl ctl;
        ctl.ctx = ctx;
        return concatChunks(ffmpeg, files, out, dir, listName, runFFmpeg, ctl);
    };
    return t;
}

mergeTools settingsMergeTools(const Settings& s) {
    mergeTools t = defaultMergeTools();
    // The settings are captured by reference, so they must outlive the returned tools. The burn
    // environment is built at each burn, not here.
    t.burn = [&s](const std::string& jsonl, const std::string& video, const std::string& out,
                  double offset, const Context& ctx, const std::function<void(double)>& progress) {
        burnEnv env = settingsBurnEnv(s, 0);
        env.ctx = ctx;
        env.progress = progress;
        return burnDanmu(jsonl, video, out, offset, env);
    };
    return t;
}

}  // namespace zl
