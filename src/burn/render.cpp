#include "burn/render.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "burn/encoders.h"
#include "burn/ffmpeg_run.h"
#include "burn/picture.h"
#include "core/fsutil.h"
#include "core/gotext.h"
#include "core/log.h"

namespace zl {

namespace {

// One avatar input of the ffmpeg run. n is also the number of copies its picture is split into,
// one for each overlay.
struct commenter {
    int64_t uid;
    int idx;    // ffmpeg input number
    int n = 0;  // drawn comments in the chunk
};

// A drawn comment whose avatar is overlaid on its own (not drawn into its text sprite).
bool ownAvatar(const burnContext& c, const danmuChunk& chunk, size_t k, const spriteRun* sp) {
    const auto& r = chunk.records[k];
    if (!commentWindow(r, c.offset, chunk).drawn() || !c.avatars.contains(r.uid)) return false;
    // Without sprites, or for a comment that got none, the avatar still needs its own overlay.
    const textSprite* ts = sp ? sp->of(k) : nullptr;
    return !(ts && ts->withAvatar);
}

// Commenters with an avatar overlaid on its own, in order of their first such comment.
std::vector<commenter> chunkCommenters(const burnContext& c, const danmuChunk& chunk,
                                       const spriteRun* sp) {
    std::vector<commenter> out;
    for (size_t k = 0; k < chunk.records.size(); ++k) {
        const auto& r = chunk.records[k];
        if (!ownAvatar(c, chunk, k, sp)) continue;
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const commenter& m) { return m.uid == r.uid; });
        if (it == out.end()) {
            // Numbering starts at 1 because input 0 is the video or the blank canvas. chunkArgs
            // must add the avatar files in this same order.
            out.push_back({r.uid, int(out.size()) + 1});
            it = out.end() - 1;
        }
        ++it->n;
    }
    return out;
}

// A pixel figure: whole numbers as integers, the rest with three decimals.
std::string px(double v) {
    // 12 gives "12" and 12.5 gives "12.500". The size bound keeps the conversion to int64_t in
    // range.
    if (v == std::floor(v) && std::fabs(v) < 1e15) return goSprintf("%d", int64_t(v));
    return goSprintf("%.3f", v);
}

// The graph script beside the chunk's subtitle file.
std::string graphBase(const std::string& assBase) {
    std::string base = assBase;
    // "part1.ass" gives "part1_graph.txt".
    if (base.ends_with(".ass")) base.resize(base.size() - 4);
    return base + "_graph.txt";
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr int64_t kProgressGapNs = 250'000'000;

// From this many overlays on, a chunk's graph overlays each sprite on a band of the frame.
constexpr size_t kBandedFrom = 16;

// One small picture slid over the frame: rows [top, bottom) of the frame are what it may touch,
// in whole chroma rows.
struct overlayOp {
    std::string over, out, x;
    int64_t y, h;
    double t0, t1;
    std::string line(const std::string& main, int64_t atY, const std::string& to) const {
        return goSprintf("[%s][%s]overlay=x='%s':y=%d:enable='between(t,%.3f,%.3f)'[%s]", main,
                         over, x, atY, t0, t1, to);
    }
    int64_t top() const { return y & ~int64_t(1); }  // overlay moves it up to an even row
    int64_t bottom() const { return (top() + h + 1) & ~int64_t(1); }
};

// Each overlay in a graph holds about a frame of its own size while the picture flows through
// it. Here the frame is split into bands (crops, no copy), every overlay goes on each band it
// touches, in the order of the chain, and the bands are stacked back. overlay clips at the
// band's edges and computes each pixel from that pixel and the sprite alone; with even band
// edges the chroma rows split as the luma rows do, so every pixel gets the blends of the plain
// chain in the same order: the same picture, each overlay holding only a band. Edges are put
// where the fewest sprites cross them (a crossing one is overlaid on both bands). Returns the
// last label, or none when the frame is too small for bands.
std::optional<std::string> bandedOverlays(const std::vector<overlayOp>& ops,
                                          const std::string& prev, int64_t w, int64_t h,
                                          std::vector<std::string>& lines) {
    int64_t tallest = 0;
    for (const auto& o : ops) tallest = std::max(tallest, o.bottom() - o.top());
    const int64_t band = std::max<int64_t>(2 * tallest, 32);
    if ((w & 1) || (h & 1) || 2 * band > h) return std::nullopt;
    // crossing[r]: the overlays an edge at row r would cut.
    std::vector<int> crossing(size_t(h) + 1, 0);
    for (const auto& o : ops) {
        int64_t lo = std::clamp<int64_t>(o.top() + 1, 0, h),
                hi = std::clamp<int64_t>(o.bottom(), 0, h);
        for (int64_t r = lo; r < hi; ++r) ++crossing[size_t(r)];
    }
    std::vector<int64_t> tops{0};
    while (h - tops.back() > band + band / 2) {
        int64_t best = -1;
        for (int64_t r = tops.back() + band; r >= tops.back() + band / 2; r -= 2)
            if (r % 2 == 0 && (best < 0 || crossing[size_t(r)] < crossing[size_t(best)])) best = r;
        tops.push_back(best);
    }
    lines.push_back(goSprintf("[%s]format=yuv420p|yuvj420p|yuva420p[bnd]", prev));
    std::string labels;
    for (size_t k = 0; k < tops.size(); ++k) labels += goSprintf("[bs%d]", k);
    lines.push_back(goSprintf("[bnd]split=%d%s", tops.size(), labels));
    // A sprite on more than one band is split for them.
    std::vector<int> on(ops.size(), 0);
    auto touches = [&](const overlayOp& o, size_t k) {
        int64_t end = k + 1 < tops.size() ? tops[k + 1] : h;
        return o.top() < end && o.bottom() > tops[k];
    };
    std::vector<overlayOp> parts = ops;
    for (size_t i = 0; i < ops.size(); ++i) {
        for (size_t k = 0; k < tops.size(); ++k) on[i] += touches(ops[i], k);
        if (on[i] < 2) continue;
        std::string names;
        for (int j = 0; j < on[i]; ++j) names += goSprintf("[%s_%d]", ops[i].over, j);
        lines.push_back(goSprintf("[%s]split=%d%s", ops[i].over, on[i], names));
    }
    std::vector<int> used(ops.size(), 0);
    std::string stacked;
    for (size_t k = 0; k < tops.size(); ++k) {
        int64_t end = k + 1 < tops.size() ? tops[k + 1] : h;
        std::string cut = goSprintf("bc%d", k);
        lines.push_back(goSprintf("[bs%d]crop=%d:%d:0:%d[%s]", k, w, end - tops[k], tops[k], cut));
        for (size_t i = 0; i < ops.size(); ++i) {
            if (!touches(ops[i], k)) continue;
            std::string to = goSprintf("%s_%d", ops[i].out, k);
            parts[i].over = on[i] < 2 ? ops[i].over : goSprintf("%s_%d", ops[i].over, used[i]++);
            lines.push_back(parts[i].line(cut, ops[i].y - tops[k], to));
            cut = to;
        }
        stacked += "[" + cut + "]";
    }
    lines.push_back(goSprintf("%svstack=inputs=%d[bnd_out]", stacked, tops.size()));
    return std::string("bnd_out");
}

}  // namespace

progressMeter::progressMeter(std::vector<double> spans, std::function<void(double)> sink)
    : spans_(std::move(spans)), done_(spans_.size(), 0), sink_(std::move(sink)) {
    for (double s : spans_) total_ += s;
}

void progressMeter::update(size_t slot, double seconds) {
    std::lock_guard lk(mu_);
    // A slot out of range, a missing sink or a total of zero makes the call do nothing, which also
    // rules out a division by zero below.
    if (slot >= done_.size() || !sink_ || !(total_ > 0)) return;
    // Stored before the time check, so a position that is not reported now still counts in the
    // next report. The clamp keeps one chunk from claiming more than its share.
    done_[slot] = std::clamp(seconds, 0.0, spans_[slot]);
    int64_t now = nowNs();
    if (now - lastNs_ < kProgressGapNs) return;
    lastNs_ = now;
    double sum = 0;
    for (double d : done_) sum += d;
    // Spans of 60 and 40 with 30 and 20 seconds done give 0.5. The sink runs under the lock, so
    // its calls come one at a time.
    sink_(std::min(1.0, sum / total_));
}

void progressMeter::finish() {
    std::lock_guard lk(mu_);
    // Not held back by the minimum gap, so the final 1.0 gets through.
    if (sink_) sink_(1.0);
}

danmuMeta videoCanvas(const danmuMeta& meta, int frameW, int frameH) {
    danmuMeta out = meta;
    if (frameW <= 0 || frameH <= 0 || meta.playResX <= 0 || meta.playResY <= 0) return out;
    const int64_t w = frameW, h = frameH;
    if (w * meta.playResY <= h * meta.playResX)
        out.playResY = std::max<int64_t>(1, std::llround(double(h * meta.playResX) / double(w)));
    else
        out.playResX = std::max<int64_t>(1, std::llround(double(w * meta.playResY) / double(h)));
    return out;
}

double burnContext::chunkDuration(const danmuChunk& chunk) const {
    if (!std::isinf(chunk.end)) return chunk.end - chunk.start;
    // An open end has no length of its own, so the chunk lasts until its last comment has left:
    // start 100 and a last comment at 130 on the video's time line give 40. Without records the
    // result is 0.
    double last = chunk.start;
    for (const auto& r : chunk.records) last = std::max(last, r.t + offset + kDanmuSeconds);
    return last - chunk.start;
}

int64_t encoderMemory(int64_t w, int64_t h, int threads) {
    if (threads <= 0) threads = int(std::max(1u, std::thread::hardware_concurrency()) * 3 / 2);
    // Measured at 1080p with libx264 and two decoder threads: 535 MB on 3 threads, 629 MB on
    // 7, 828 MB on 15.
    return std::max<int64_t>(int64_t(256) << 20, w * h * (12 * int64_t(threads) + 224));
}

int64_t plainEncodeMemory(int64_t w, int64_t h, int threads) {
    // The decoder on a thread per core keeps more frames (measured at 1080p: 189 MB instead of
    // 91 MB; 927-956 MB for the whole encode on 15 threads).
    return encoderMemory(w, h, threads) + w * h * 48;
}

int64_t burnContext::memoryEstimate(const danmuChunk& chunk, int threads) const {
    // Each overlay holds about a frame of what it draws on (measured at 1080p: 3.65 MB a
    // comment on the whole frame). On bands of a frame big enough for them, 0.83 MB a comment
    // (170 and 260 comments, the sprite's own converted picture included).
    const int64_t w = frameW > 0 ? frameW : meta.playResX;
    const int64_t h = frameH > 0 ? frameH : meta.playResY;
    int64_t drawn = 0;
    for (const auto& r : chunk.records) drawn += commentWindow(r, offset, chunk).drawn();
    const int64_t lane = meta.playResY > 0 ? meta.fontSize * h / meta.playResY : h;
    const bool banded = !overlayMode() && bands && size_t(drawn) >= kBandedFrom && w % 2 == 0 &&
                        h % 2 == 0 && h >= 8 * lane;
    return encoderMemory(w, h, threads) + drawn * w * h * (banded ? 2 : 9) / 5;
}

double burnContext::cutSeek(const danmuChunk& chunk) const {
    if (overlayMode()) return 0;
    double half = grid.known() ? 0.5 / grid.fps : 0;
    return std::max(0.0, chunk.start - half);
}

double burnContext::cutLength(const danmuChunk& chunk) const {
    double half = grid.known() ? 0.5 / grid.fps : 0;
    return chunk.end - half - (overlayMode() ? chunk.start : cutSeek(chunk));
}

const textSprite* spriteRun::of(size_t k) const {
    // The binary search needs plan.members in ascending order. sprites runs parallel to it, and an
    // empty entry means the comment was planned but got no sprite.
    auto it = std::lower_bound(plan.members.begin(), plan.members.end(), k);
    if (it == plan.members.end() || *it != k) return nullptr;
    const auto& s = sprites[size_t(it - plan.members.begin())];
    return s ? &*s : nullptr;
}

std::string burnContext::filterGraph(const danmuChunk& chunk, const std::string& assBase,
                                     const spriteRun* sp, bool cut) const {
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
    // The chunk's clock: time 0 is the chunk start.
    if (double shift = cut ? chunk.start - cutSeek(chunk) : 0; !overlayMode() && shift > 0) {
        lines.push_back(goSprintf("[0:v]setpts=PTS-%.6f/TB[in]", shift));
        prev = "in";
    }
    std::string subs = sp ? sp->restAssBase : assBase;
    if (!overlayMode() && !subs.empty()) {
        lines.push_back(goSprintf("[%s]subtitles=filename='%s'[b0]", prev, subs));
        prev = "b0";
    }
    auto who = chunkCommenters(*this, chunk, sp);
    auto spriteTop = [&](const textSprite& ts, const danmuRecord& r) {
        return std::llround(sy * double(meta.fontSize * r.lane) + ts.dy);
    };
    // Text sprites: the atlas comes after the avatars, one crop per sprite.
    std::map<size_t, std::string> textLabel;
    if (sp) {
        int atlasIdx = int(who.size()) + 1;
        std::vector<size_t> ks;
        for (size_t k = 0; k < chunk.records.size(); ++k)
            if (sp->of(k)) ks.push_back(k);
        if (ks.size() > 1) {
            std::string labels;
            for (size_t k : ks) labels += goSprintf("[tx%d]", k);
            lines.push_back(goSprintf("[%d:v]split=%d%s", atlasIdx, ks.size(), labels));
        }
        for (size_t k : ks) {
            const auto& box = sp->of(k)->atlas;
            // overlay places at even rows here: an odd row takes the crop one row higher.
            int64_t up = spriteTop(*sp->of(k), chunk.records[k]) & 1;
            std::string from = ks.size() > 1 ? goSprintf("tx%d", k) : goSprintf("%d:v", atlasIdx);
            lines.push_back(goSprintf("[%s]crop=%d:%d:%d:%d[tc%d]", from, box.w, box.h + up, box.x,
                                      box.y - up, k));
            textLabel[k] = goSprintf("tc%d", k);
        }
    }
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
    std::vector<overlayOp> ops;
    for (size_t k = 0; k < chunk.records.size(); ++k) {
        const auto& r = chunk.records[k];
        auto w = commentWindow(r, offset, chunk);
        if (auto t = textLabel.find(k); t != textLabel.end() && w.drawn()) {
            // The anchor runs the text's 10 s move in video pixels; the crop sits at its
            // measured offset from it. overlay snaps to even pixels here: +1 makes that a
            // rounding, within a pixel.
            const textSprite& ts = *sp->of(k);
            double lead = sx * double(x + a + g) + ts.dx + 1;
            double run = sx * double(x + a + g + r.width);
            int64_t ty = spriteTop(ts, r);
            ty -= ty & 1;
            ops.push_back(
                {t->second, goSprintf("x%d", k),
                 goSprintf("%s-%s*(t%+.3f)/10", px(std::round(lead * 1000) / 1000),
                           px(std::round(run * 1000) / 1000), chunk.start - (r.t + offset)),
                 ty, ts.atlas.h + (spriteTop(ts, r) & 1), w.t0 - chunk.start, w.t1 - chunk.start});
        }
        if (!ownAvatar(*this, chunk, k, sp)) continue;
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
        ops.push_back({"av" + label, goSprintf("s%d", k), xExpr, y, as, w.t0 - chunk.start,
                       w.t1 - chunk.start});
    }
    const int64_t fw = frameW > 0 ? frameW : meta.playResX;
    const int64_t fh = frameH > 0 ? frameH : meta.playResY;
    std::optional<std::string> banded;
    if (!overlayMode() && bands && ops.size() >= kBandedFrom)
        banded = bandedOverlays(ops, prev, fw, fh, lines);
    if (banded)
        prev = *banded;
    else
        for (const auto& o : ops) {
            lines.push_back(o.line(prev, o.y, o.out));
            prev = o.out;
        }
    lines.push_back(
        goSprintf(overlayMode() ? "[%s]format=yuva444p10le[v]" : "[%s]format=yuv420p[v]", prev));
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += lines[i] + (i + 1 < lines.size() ? ";\n" : "");
    return out;
}

std::vector<std::string> burnContext::chunkArgs(const danmuChunk& chunk, const std::string& assBase,
                                                bool cut, const spriteRun* sp) const {
    // One thread for the graph: slice threads woken for every small avatar blend, dozens of
    // times a frame, cost far more than the blends themselves.
    std::vector<std::string> args{"-y", "-filter_complex_threads", "1"};
    if (overlayMode()) {
        args.insert(args.end(),
                    {"-f", "lavfi", "-i",
                     goSprintf("color=c=black@0:s=%dx%d:d=%.2f:r=30,format=rgba", meta.playResX,
                               meta.playResY, chunkDuration(chunk) + 0.5)});
    } else {
        if (cut && cutSeek(chunk) > 0)
            args.insert(args.end(), {"-ss", goSprintf("%.6f", cutSeek(chunk))});
        // Two decoder threads keep up with the graph and hold far fewer frames than one a core.
        args.insert(args.end(), {"-threads", "2", "-i", videoFile});
    }
    // No character of an avatar's path may act as an image-sequence pattern.
    for (const auto& m : chunkCommenters(*this, chunk, sp))
        args.insert(args.end(), {"-f", "image2", "-pattern_type", "none", "-i", avatars.at(m.uid)});
    if (sp) args.insert(args.end(), {"-f", "image2", "-pattern_type", "none", "-i", sp->atlasBase});
    // A dense chunk's graph outgrows one argument.
    args.insert(args.end(), {"-filter_complex_script", graphBase(assBase), "-map", "[v]"});
    if (overlayMode()) {
        args.insert(args.end(),
                    {"-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le"});
    } else if (cut) {
        // Every frame as it comes, none added or dropped to fit a rate.
        args.insert(args.end(), {"-an", "-vsync", "passthrough"});
    } else {
        args.insert(args.end(), {"-map", "0:a?", "-c:a", "copy", "-movflags", "+faststart"});
    }
    if (cut && !std::isinf(chunk.end))
        args.insert(args.end(), {"-t", goSprintf("%.6f", cutLength(chunk))});
    return args;
}

Result<spriteRun> burnContext::prepareSprites(const danmuChunk& chunk, const std::string& assBase,
                                              std::vector<std::string>& files) {
    namespace fs = std::filesystem;
    const ffmpegRunner& runner = run ? run : ffmpegRunner(runFFmpeg);
    std::string base = assBase.ends_with(".ass") ? assBase.substr(0, assBase.size() - 4) : assBase;
    spriteRun sp;
    sp.plan = planSprites(meta, frameW, frameH, chunk, offset);
    if (sp.plan.members.empty()) return Error("没有可做成贴图的弹幕");
    const size_t frames = sp.plan.frames();
    std::string sheet = base + "_sheet.ass";
    const size_t firstFrame = files.size() + 1;
    files.push_back((fs::path(dir) / sheet).string());
    if (auto err = writeWholeFile(files.back(), spriteSheetAss(sp.plan, meta, chunk), 0644))
        return *err;
    for (size_t f = 0; f < frames; ++f)
        files.push_back((fs::path(dir) / goSprintf("%s_sheet_%04d.png", base, f)).string());
    files.push_back((fs::path(dir) / (base + "_sheet_%04d.png")).string());  // never a real one
    ffmpegRunCtl ctl;
    ctl.ctx = ctx;
    auto err = runner(
        ffmpegFile,
        {"-hide_banner", "-nostats", "-y", "-f", "lavfi", "-i",
         goSprintf("color=c=black@0:s=%dx%d:r=1:d=%d,format=rgba", sp.plan.frameW, sp.plan.frameH,
                   frames),
         "-vf", goSprintf("subtitles=filename='%s':alpha=1", sheet), "-frames:v",
         std::to_string(frames), "-start_number", "0",
         // Made beside the encoders: two PNG encoder threads hold 160 MB at 1080p,
         // one a core twice that.
         "-threads", "2", "-compression_level", "1", "-f", "image2", base + "_sheet_%04d.png"},
        dir, ctl);
    if (err) return *err;
    const int64_t maxPixels = int64_t(sp.plan.frameW) * sp.plan.frameH;
    // Each avatar scaled once; drawn into its comments' sprites where the picture reads.
    const int64_t a = avatarSize(meta.fontSize), g = avatarGap(meta.fontSize);
    const bool scaled = sp.plan.frameW != meta.playResX || sp.plan.frameH != meta.playResY;
    const int as = int(scaled ? std::max<int64_t>(1, std::llround(double(a) * sp.plan.sy)) : a);
    const int avDx = int(scaled ? -std::llround(sp.plan.sy * double(a + g)) : -(a + g));
    const int avDy = int(scaled ? std::llround(sp.plan.sy * double((meta.fontSize - a) / 2))
                                : (meta.fontSize - a) / 2);
    std::map<int64_t, std::optional<picture>> scaledAvatars;
    auto avatarOf = [&](size_t slot) -> spriteAvatar {
        int64_t uid = chunk.records[sp.plan.members[slot]].uid;
        auto path = avatars.find(uid);
        if (path == avatars.end()) return {};
        auto [it, fresh] = scaledAvatars.try_emplace(uid);
        if (fresh) {
            std::ifstream in(path->second, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
            if (auto pic = decodePicture(bytes)) it->second = scalePicture(*pic, as, as);
        }
        if (!it->second) return {};
        return {&*it->second, avDx, avDy};
    };
    auto packed = packSprites(
        sp.plan,
        [&](size_t f) -> Result<picture> {
            std::ifstream in(files[firstFrame + f], std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
            if (!in && !in.eof()) return Error("读取文字图失败");
            return decodePicture(bytes, maxPixels);
        },
        avatarOf);
    if (!packed) return packed.error();
    sp.sprites = std::move(packed->sprites);
    auto png = encodePng(packed->atlas, true);
    if (!png) return png.error();
    sp.atlasBase = base + "_atlas.png";
    files.push_back((fs::path(dir) / sp.atlasBase).string());
    if (auto werr = writeWholeFile(files.back(), *png, 0644)) return *werr;

    // What is no sprite stays with the renderer.
    danmuChunk rest{chunk.start, chunk.end, {}};
    for (size_t k = 0; k < chunk.records.size(); ++k)
        if (!sp.of(k)) rest.records.push_back(chunk.records[k]);
    bool anyRest = false;
    for (const auto& r : rest.records) anyRest = anyRest || commentWindow(r, offset, rest).drawn();
    if (anyRest) {
        sp.restAssBase = base + "_rest.ass";
        files.push_back((fs::path(dir) / sp.restAssBase).string());
        if (auto werr = writeChunkAss(files.back(), meta, rest, offset, avatarSize(meta.fontSize),
                                      avatarGap(meta.fontSize)))
            return *werr;
    }
    return sp;
}

preparedChunk& preparedChunk::operator=(preparedChunk&& o) noexcept {
    if (this != &o) {
        for (const auto& p : files) ::unlink(p.c_str());
        sp = std::move(o.sp);
        files = std::exchange(o.files, {});
    }
    return *this;
}

preparedChunk::~preparedChunk() {
    for (const auto& p : files) ::unlink(p.c_str());
}

preparedChunk burnContext::prepareChunk(const danmuChunk& chunk, const std::string& assBase) {
    preparedChunk p;
    if (sprites && !overlayMode())
        if (auto made = prepareSprites(chunk, assBase, p.files)) p.sp = std::move(*made);
    return p;
}

Status burnContext::renderChunk(const danmuChunk& chunk, const std::string& assBase,
                                const std::string& out, bool cut, size_t slot,
                                preparedChunk* ready) {
    const ffmpegRunner& runner = run ? run : ffmpegRunner(runFFmpeg);
    preparedChunk own;
    if (!ready) own = prepareChunk(chunk, assBase);
    preparedChunk& prep = ready ? *ready : own;
    if (ctx.cancelled()) return Error("ffmpeg 运行失败：已取消");
    const std::optional<spriteRun>& sp = prep.sp;
    std::string graphPath = (std::filesystem::path(dir) / graphBase(assBase)).string();
    prep.files.push_back(graphPath);  // removed with the sprites' files
    if (auto err =
            writeWholeFile(graphPath, filterGraph(chunk, assBase, sp ? &*sp : nullptr, cut), 0644))
        return Error(goSprintf("ffmpeg 运行失败：%v", *err));
    ffmpegRunCtl ctl;
    ctl.ctx = ctx;
    if (meter) {
        std::string base =
            assBase.ends_with(".ass") ? assBase.substr(0, assBase.size() - 4) : assBase;
        ctl.progressFile = (std::filesystem::path(dir) / (base + "_progress.txt")).string();
        ctl.progress = [m = meter, slot](double sec) { m->update(slot, sec); };
    }
    auto args = chunkArgs(chunk, assBase, cut, sp ? &*sp : nullptr);
    const std::string& shown = out == outFile && !shownOut.empty() ? shownOut : out;
    if (overlayMode()) {
        args.push_back(out);
        lPrintln("开始运行 ffmpeg 合成透明头像层，输出到 " + shown);
        return runner(ffmpegFile, args, dir, ctl);
    }
    auto list = encoders ? encoders(bitrate, ffmpegFile) : buildEncoders(bitrate, ffmpegFile);
    size_t first = 0;
    for (size_t i = 0; i < list.size(); ++i)
        if (!encoder.empty() && list[i].name == encoder) first = i;
    for (size_t i = first; i < list.size(); ++i) {
        auto full = args;
        if (encoderThreads > 0) {
            full.push_back("-threads:v");
            full.push_back(std::to_string(encoderThreads));
        }
        full.push_back("-c:v");
        full.push_back(list[i].name);
        full.insert(full.end(), list[i].opts.begin(), list[i].opts.end());
        full.push_back(out);
        if (i == first)
            lPrintf("开始运行 ffmpeg 合成（编码器 %s），输出到 %s", list[i].name, shown);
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
