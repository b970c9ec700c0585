#include "burn/render.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "burn/encoders.h"
#include "burn/ffmpeg_run.h"
#include "core/fsutil.h"
#include "core/gotext.h"
#include "core/log.h"

namespace zl {

namespace {

struct commenter {
    int64_t uid;
    int idx;    // ffmpeg input number
    int n = 0;  // drawn comments in the chunk
};

// Commenters with an avatar and a drawn comment, in order of their first one.
std::vector<commenter> chunkCommenters(const burnContext& c, const danmuChunk& chunk) {
    std::vector<commenter> out;
    for (const auto& r : chunk.records) {
        if (!commentWindow(r, c.offset, chunk).drawn() || !c.avatars.contains(r.uid)) continue;
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const commenter& m) { return m.uid == r.uid; });
        if (it == out.end()) {
            out.push_back({r.uid, int(out.size()) + 1});
            it = out.end() - 1;
        }
        ++it->n;
    }
    return out;
}

// A pixel figure: whole numbers as integers, the rest with three decimals.
std::string px(double v) {
    if (v == std::floor(v) && std::fabs(v) < 1e15) return goSprintf("%d", int64_t(v));
    return goSprintf("%.3f", v);
}

// The graph script beside the chunk's subtitle file.
std::string graphBase(const std::string& assBase) {
    std::string base = assBase;
    if (base.ends_with(".ass")) base.resize(base.size() - 4);
    return base + "_graph.txt";
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr int64_t kProgressGapNs = 250'000'000;

}  // namespace

progressMeter::progressMeter(std::vector<double> spans, std::function<void(double)> sink)
    : spans_(std::move(spans)), done_(spans_.size(), 0), sink_(std::move(sink)) {
    for (double s : spans_) total_ += s;
}

void progressMeter::update(size_t slot, double seconds) {
    std::lock_guard lk(mu_);
    if (slot >= done_.size() || !sink_ || !(total_ > 0)) return;
    done_[slot] = std::clamp(seconds, 0.0, spans_[slot]);
    int64_t now = nowNs();
    if (now - lastNs_ < kProgressGapNs) return;
    lastNs_ = now;
    double sum = 0;
    for (double d : done_) sum += d;
    sink_(std::min(1.0, sum / total_));
}

void progressMeter::finish() {
    std::lock_guard lk(mu_);
    if (sink_) sink_(1.0);
}

double burnContext::chunkDuration(const danmuChunk& chunk) const {
    if (!std::isinf(chunk.end)) return chunk.end - chunk.start;
    double last = chunk.start;
    for (const auto& r : chunk.records) last = std::max(last, r.t + offset + kDanmuSeconds);
    return last - chunk.start;
}

std::string burnContext::filterGraph(const danmuChunk& chunk, const std::string& assBase) const {
    const int64_t a = avatarSize(meta.fontSize), g = avatarGap(meta.fontSize), x = meta.playResX;
    // The subtitle renderer maps play-resolution x and y onto the picture and scales the text
    // with the height; the avatars follow the same mapping so they stay beside their text.
    const bool scaled = !overlayMode() && frameW > 0 && frameH > 0 &&
                        (frameW != meta.playResX || frameH != meta.playResY);
    const double sx = scaled ? double(frameW) / double(meta.playResX) : 1;
    const double sy = scaled ? double(frameH) / double(meta.playResY) : 1;
    const int64_t as = scaled ? std::max<int64_t>(1, std::llround(double(a) * sy)) : a;
    std::vector<std::string> lines;
    std::string prev = "0:v";
    if (!overlayMode()) {
        lines.push_back(goSprintf("[0:v]subtitles=filename='%s'[b0]", assBase));
        prev = "b0";
    }
    auto who = chunkCommenters(*this, chunk);
    for (const auto& m : who) {
        if (m.n == 1) {
            lines.push_back(goSprintf("[%d:v]scale=%d:%d[av%d]", m.idx, as, as, m.idx));
        } else {
            std::string labels;
            for (int i = 0; i < m.n; ++i) labels += goSprintf("[av%d_%d]", m.idx, i);
            lines.push_back(goSprintf("[%d:v]scale=%d:%d,split=%d%s", m.idx, as, as, m.n, labels));
        }
    }
    std::map<int64_t, int> used;
    for (size_t k = 0; k < chunk.records.size(); ++k) {
        const auto& r = chunk.records[k];
        auto w = commentWindow(r, offset, chunk);
        if (!w.drawn() || !avatars.contains(r.uid)) continue;
        auto m = std::find_if(who.begin(), who.end(),
                              [&](const commenter& e) { return e.uid == r.uid; });
        std::string label =
            m->n == 1 ? std::to_string(m->idx) : goSprintf("%d_%d", m->idx, used[r.uid]++);
        double l = r.t + offset;
        std::string xExpr;
        int64_t y = meta.fontSize * r.lane + (meta.fontSize - a) / 2;
        if (!scaled) {
            xExpr = goSprintf("%d-(%d+%d)*(t%+.3f)/10", x, x, a + g + r.width, chunk.start - l);
        } else {
            double lead = double(x + a + g), run = double(x + a + g + r.width);
            xExpr = goSprintf("%s-%s*(t%+.3f)/10", px(sx * lead - sy * double(a + g)), px(sx * run),
                              chunk.start - l);
            y = std::llround(double(y) * sy);
        }
        std::string next = goSprintf("s%d", k);
        lines.push_back(goSprintf("[%s][av%s]overlay=x='%s':y=%d:enable='between(t,%.3f,%.3f)'[%s]",
                                  prev, label, xExpr, y, w.t0 - chunk.start, w.t1 - chunk.start,
                                  next));
        prev = next;
    }
    lines.push_back(
        goSprintf(overlayMode() ? "[%s]format=yuva444p10le[v]" : "[%s]format=yuv420p[v]", prev));
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += lines[i] + (i + 1 < lines.size() ? ";\n" : "");
    return out;
}

std::vector<std::string> burnContext::chunkArgs(const danmuChunk& chunk, const std::string& assBase,
                                                bool cut) const {
    // One thread for the graph: slice threads woken for every small avatar blend, dozens of
    // times a frame, cost far more than the blends themselves.
    std::vector<std::string> args{"-y", "-filter_complex_threads", "1"};
    if (overlayMode()) {
        args.insert(args.end(),
                    {"-f", "lavfi", "-i",
                     goSprintf("color=c=black@0:s=%dx%d:d=%.2f:r=30,format=rgba", meta.playResX,
                               meta.playResY, chunkDuration(chunk) + 0.5)});
    } else {
        if (cut) args.insert(args.end(), {"-ss", formatSeconds(chunk.start)});
        args.insert(args.end(), {"-i", videoFile});
    }
    // No character of an avatar's path may act as an image-sequence pattern.
    for (const auto& m : chunkCommenters(*this, chunk))
        args.insert(args.end(), {"-f", "image2", "-pattern_type", "none", "-i", avatars.at(m.uid)});
    // A dense chunk's graph outgrows one argument.
    args.insert(args.end(), {"-filter_complex_script", graphBase(assBase), "-map", "[v]"});
    if (overlayMode()) {
        args.insert(args.end(),
                    {"-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le"});
    } else {
        args.insert(args.end(), {"-map", "0:a?"});
        if (cut)
            args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k"});
        else
            args.insert(args.end(), {"-c:a", "copy"});
        args.insert(args.end(), {"-movflags", "+faststart"});
    }
    if (cut && !std::isinf(chunk.end))
        args.insert(args.end(), {"-t", formatSeconds(chunk.end - chunk.start)});
    return args;
}

Status burnContext::renderChunk(const danmuChunk& chunk, const std::string& assBase,
                                const std::string& out, bool cut, size_t slot) {
    const ffmpegRunner& runner = run ? run : ffmpegRunner(runFFmpeg);
    std::string graphPath = (std::filesystem::path(dir) / graphBase(assBase)).string();
    if (auto err = writeWholeFile(graphPath, filterGraph(chunk, assBase), 0644)) {
        ::unlink(graphPath.c_str());
        return Error(goSprintf("ffmpeg 运行失败：%v", *err));
    }
    struct dropGraph {
        std::string path;
        ~dropGraph() { ::unlink(path.c_str()); }
    } dropper{graphPath};
    ffmpegRunCtl ctl;
    ctl.ctx = ctx;
    if (meter) {
        std::string base =
            assBase.ends_with(".ass") ? assBase.substr(0, assBase.size() - 4) : assBase;
        ctl.progressFile = (std::filesystem::path(dir) / (base + "_progress.txt")).string();
        ctl.progress = [m = meter, slot](double sec) { m->update(slot, sec); };
    }
    auto args = chunkArgs(chunk, assBase, cut);
    if (overlayMode()) {
        args.push_back(out);
        lPrintln("开始运行 ffmpeg 合成透明头像层，输出到 " + out);
        return runner(ffmpegFile, args, dir, ctl);
    }
    auto list = encoders ? encoders(bitrate, ffmpegFile) : buildEncoders(bitrate, ffmpegFile);
    size_t first = 0;
    for (size_t i = 0; i < list.size(); ++i)
        if (!encoder.empty() && list[i].name == encoder) first = i;
    for (size_t i = first; i < list.size(); ++i) {
        auto full = args;
        full.push_back("-c:v");
        full.push_back(list[i].name);
        full.insert(full.end(), list[i].opts.begin(), list[i].opts.end());
        full.push_back(out);
        if (i == first) lPrintf("开始运行 ffmpeg 合成（编码器 %s），输出到 %s", list[i].name, out);
        auto err = runner(ffmpegFile, full, dir, ctl);
        if (ctx.cancelled()) return Error("ffmpeg 运行失败：已取消");  // no fallback after a cancel
        if (!err) {
            encoder = list[i].name;
            return std::nullopt;
        }
        if (i + 1 == list.size()) return Error(goSprintf("ffmpeg 运行失败：%v", *err));
        lPrintWarnf("编码器 %s 运行失败，回退到 %s：%v", list[i].name, list[i + 1].name, *err);
    }
    return Error("ffmpeg 运行失败：没有可用的编码器");
}

}  // namespace zl
