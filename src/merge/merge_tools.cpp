/*
 * Supplies the ffmpeg work of a merge as a bundle of functions: probing, measuring, remuxing and
 * joining, plus the danmu burn once settings are given. Facts about a file come from ffmpeg's
 * stderr, captured whole and then parsed as text: the input banner becomes a comparable
 * mediaStreams, and the last progress line becomes a length in seconds. The small string helpers
 * cut a banner line into fields and drop what two files that can be joined may still differ in.
 * Apart from the counter behind the working-file suffix, no state is kept between calls.
 */
#include "merge/merge_tools.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "burn/burn.h"
#include "burn/chunks.h"
#include "burn/ffmpeg_run.h"
#include "core/child_process.h"
#include "core/gotext.h"

namespace zl {

namespace {

// With an input and no output ffmpeg prints the banner and exits with an error, so the exit status
// is ignored here. If the child cannot be started the result has empty streams, which callers take
// as unreadable.
mediaStreams probeStreams(const std::string& ffmpeg, const std::string& path) {
    ChildSpec spec;
    spec.program = ffmpeg;
    spec.args = {"-hide_banner", "-i", path};
    spec.err = ChildOutput::Capture;
    auto child = ChildProcess::spawn(spec);
    if (!child) return {};
    return streamsFromBanner((*child)->wait().err);
}

// Copies every stream to the null muxer, so the whole file is read without decoding or writing
// anything, and the last progress time tells how far the media really goes. A failed exit counts
// as 0 even when progress was printed before it.
double measureContent(const std::string& ffmpeg, const std::string& path) {
    ChildSpec spec;
    spec.program = ffmpeg;
    spec.args = {"-nostdin", "-hide_banner", "-i", path,   "-map", "0",
                 "-c",       "copy",         "-f", "null", "-"};
    spec.err = ChildOutput::Capture;
    auto child = ChildProcess::spawn(spec);
    if (!child) return 0;
    ChildExit ex = (*child)->wait();
    return ex.ok() ? lastProgressTime(ex.err) : 0;
}

// The trailing \r goes too, so a line ending in \r\n compares equal to one ending in \n. The
// result is a view into the caller's text.
std::string_view trimBlank(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The comma fields of a stream description; commas inside brackets do not split
// ("yuv420p(tv, bt709)").
std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    int depth = 0;
    size_t from = 0;
    // Runs one step past the end, where a made-up comma closes the last field. "h264 (High),
    // yuv420p(tv, bt709), 1280x720" gives three fields, as the comma after "tv" is met at depth 1.
    for (size_t i = 0; i <= s.size(); ++i) {
        char c = i < s.size() ? s[i] : ',';
        if (c == '(' || c == '[') ++depth;
        if ((c == ')' || c == ']') && depth > 0) --depth;
        if (c == ',' && depth == 0) {
            out.push_back(trimBlank(s.substr(from, i - from)));
            from = i + 1;
        }
    }
    return out;
}

// "h264 (High) (avc1 / 0x31637661)" -> "h264 (High)": the container's tag is left out.
std::string codecOf(std::string_view f) {
    size_t space = f.find(' ');
    std::string out(f.substr(0, space));
    if (space == std::string_view::npos) return out;
    std::string_view rest = trimBlank(f.substr(space));
    if (rest.starts_with("(")) {
        size_t close = rest.find(')');
        std::string_view group =
            rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1);
        // A group holding " / " is the container's tag, which differs between containers for the
        // same codec. Keeping it would make an flv and an mp4 of the same stream look different.
        // "aac (mp4a / 0x6134706D)" therefore gives "aac".
        if (group.find(" / ") == std::string_view::npos) out += " " + std::string(group);
    }
    return out;
}

// "yuv420p(progressive)" -> "yuv420p"; "1280x720 [SAR 1:1 DAR 16:9]" -> "1280x720".
std::string_view headOf(std::string_view f) {
    return f.substr(0, f.find_first_of(" ("));
}

// Digits, one x, digits: "1280x720" passes, while "x720", "1280x" and "1x2x3" do not.
bool isPictureSize(std::string_view w) {
    size_t x = w.find('x');
    if (x == 0 || x == std::string_view::npos || x + 1 == w.size()) return false;
    for (size_t i = 0; i < w.size(); ++i)
        if (i != x && (w[i] < '0' || w[i] > '9')) return false;
    return true;
}

}  // namespace

double lastProgressTime(const std::string& log) {
    size_t at = log.rfind("time=");
    // The sign is tested by hand because sscanf would read "-00" as 0 and lose it. "time=N/A"
    // fails the parse below and gives 0 as well.
    if (at == std::string::npos || log.compare(at + 5, 1, "-") == 0) return 0;
    int h = 0, m = 0;
    double sec = 0;
    if (std::sscanf(log.c_str() + at + 5, "%d:%d:%lf", &h, &m, &sec) != 3 || h < 0 || m < 0 ||
        !(sec >= 0))
        return 0;
    // "00:01:02.50" gives 0 + 60 + 2.5 = 62.5.
    return double(h) * 3600 + double(m) * 60 + sec;
}

// Walks the banner line by line; the first "Input #" line gives the container, and each video or
// audio "Stream #" line adds one entry ending in ";". Data and subtitle streams are passed over,
// so they never make two files differ. The entries keep the banner's order, which makes stream
// order part of the comparison.
mediaStreams streamsFromBanner(const std::string& banner) {
    mediaStreams m;
    size_t pos = 0;
    while (pos < banner.size()) {
        size_t nl = banner.find('\n', pos);
        std::string_view line(banner.data() + pos,
                              (nl == std::string::npos ? banner.size() : nl) - pos);
        pos = nl == std::string::npos ? banner.size() : nl + 1;
        line = trimBlank(line);
        // "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'a.mp4':"
        if (line.starts_with("Input #") && m.container.empty()) {
            size_t comma = line.find(", "), from = line.find(", from '");
            if (comma != std::string_view::npos && from != std::string_view::npos && from > comma)
                m.container = std::string(line.substr(comma + 2, from - comma - 2));
            continue;
        }
        if (!line.starts_with("Stream #")) continue;
        for (std::string_view kind : {"Video: ", "Audio: "}) {
            size_t k = line.find(kind);
            if (k == std::string_view::npos) continue;
            auto f = fields(line.substr(k + kind.size()));
            if (f.empty()) continue;
            // The entry starts with the kind's first letter, as in "V:h264 (High)", so a video
            // stream never equals an audio one.
            std::string s = std::string(kind.substr(0, 1)) + ":" + codecOf(f[0]);
            if (kind == "Video: ") {
                std::string tbn;
                // Field 1 is the pixel format, taken by position; size, tbr and tbn are recognised
                // by their form, since the fields between them vary. "h264 (High), yuv420p(tv,
                // bt709), 1280x720, 2000 kb/s, 30 fps, 30 tbr, 1k tbn" adds "V:h264 (High) yuv420p
                // 1280x720 30 tbr;" to streams and "1k;" to timeBases. The bit rate is left out,
                // as it may differ between segments that join well.
                for (size_t i = 1; i < f.size(); ++i) {
                    std::string_view head = headOf(f[i]);
                    if (i == 1 || isPictureSize(head)) s += " " + std::string(head);
                    if (f[i].ends_with(" tbr")) s += " " + std::string(f[i]);
                    if (f[i].ends_with(" tbn") || f[i].find(" tbn ") != std::string_view::npos)
                        tbn = std::string(headOf(f[i]));
                }
                // Kept apart from streams because a remux can change the time base but not the
                // rest. The ";" is added even when no tbn was found, so entries stay lined up with
                // the video streams.
                m.timeBases += tbn + ";";
            } else {
                // Sample rate, channels and sample format follow the codec.
                for (size_t i = 1; i < f.size() && i <= 3; ++i)
                    s += " " + std::string(f[i].substr(0, f[i].find(" (")));  // " (default)"
            }
            m.streams += s + ";";
        }
    }
    return m;
}

// The pid tells processes apart and the atomic counter tells merges of one process apart: process
// 4242 gets "_4242_1", then "_4242_2". Take it once per merge and reuse it, since each call gives
// a new one.
std::string mergeWorkSuffix() {
    static std::atomic<uint64_t> seq{0};
    return goSprintf("_%d_%d", int64_t(::getpid()), ++seq);
}

// burn stays empty here, and calling an empty std::function throws, so set it before any burn.
mergeTools defaultMergeTools() {
    mergeTools t;
    t.probe = [](const std::string& ffmpeg, const std::string& path) {
        return probeDuration(ffmpeg, path);
    };
    t.measure = measureContent;
    t.streams = probeStreams;
    // The "?" in the maps makes each kind optional, so a recording without audio does not fail.
    // "-y" overwrites a leftover output instead of asking.
    t.remux = [](const std::string& ffmpeg, const std::string& in, const std::string& out,
                 const Context& ctx) {
        ffmpegRunCtl ctl;
        ctl.ctx = ctx;
        // Data and subtitle streams have no place in every container and are not burned.
        return runFFmpeg(
            ffmpeg, {"-y", "-i", in, "-map", "0:v?", "-map", "0:a?", "-c", "copy", out}, "", ctl);
    };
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
    // Settings are captured by reference and must outlive the returned tools. The environment is
    // built anew for each burn.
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
