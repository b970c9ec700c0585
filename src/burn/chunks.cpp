/*
 * Cuts a timed list of comments into chunks, writes the subtitle text of a chunk and joins
 * rendered parts through ffmpeg. splitDanmuChunks sets the chunk edges from the record times;
 * alignChunks then moves them onto frames, so it has to run before any subtitle text is made from
 * those edges. commentWindow clips a comment to its chunk, and chunkAssText turns the clipped
 * window into a movement. Nothing is kept between calls: the chunk vector carries what the later
 * steps need.
 */
#include "burn/chunks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>

#include "burn/ffmpeg_run.h"
#include "core/fsutil.h"
#include "core/gotext.h"
#include "danmu/ass_lines.h"
#include "danmu/ass_writer.h"

namespace zl {

namespace {

double when(const danmuRecord& r, double offset) {
    return r.t + offset;
}

// `from` must not be empty. The search resumes behind the inserted text, since a replacement may
// contain `from` itself, as the quote escape below does, and would otherwise be replaced forever.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
        s.replace(p, from.size(), to);
    return s;
}

}  // namespace

// With one comment a second from 0 and no maxEnd, the 80th comes at 79, so the first chunk ends at
// 89 and owns the 89 comments at 0 to 88. The second starts at 89 and carries the nine at 80 to
// 88; the one at 79 has just left.
std::vector<danmuChunk> splitDanmuChunks(const std::vector<danmuRecord>& records, double offset,
                                         double maxEnd) {
    std::vector<danmuChunk> out;
    if (records.empty()) return out;
    if (records.size() <= kChunkRecords) {
        out.push_back({0, kOpenEnd, records});
        return out;
    }
    size_t i = 0;
    double start = 0;
    while (i < records.size()) {
        if (i + kChunkRecords >= records.size()) {
            out.push_back({start, kOpenEnd, {records.begin() + i, records.end()}});
            break;
        }
        double end = when(records[i + kChunkRecords - 1], offset) + kDanmuSeconds;
        // Comments timed past maxEnd must not stretch a chunk beyond it; 0 means no limit. Once a
        // chunk has ended at maxEnd, the next would be empty, so the following line gives it a
        // span of its own.
        if (maxEnd > 0 && end > maxEnd) end = maxEnd;
        if (start >= end) end = start + kDanmuSeconds;
        size_t j = i + kChunkRecords;
        while (j < records.size() && when(records[j], offset) < end) {
            double tj = when(records[j], offset);
            // In a dense stretch the chunk is cut at comment j, which becomes the first of the
            // next chunk. The minimum length keeps the new end above start even when hundreds of
            // comments share one time.
            if (j - i >= kChunkMaxRecords && tj >= start + kChunkMinSeconds) {
                end = tj;
                break;
            }
            ++j;
        }
        out.push_back({start, end, {records.begin() + i, records.begin() + j}});
        i = j;
        start = end;
    }
    // The extension may have swallowed the rest: the last chunk still runs to the end.
    out.back().end = kOpenEnd;
    // Comments still on screen at a chunk's start are drawn there too.
    size_t first = out.front().records.size();
    // `first` is the index in `records` of chunk k's first own comment. Walking back can stop at
    // the first comment that has left the screen because times ascend and every comment stays
    // equally long. `carried` has to be set before ownRecords() is used to advance `first`.
    for (size_t k = 1; k < out.size(); ++k) {
        auto& c = out[k];
        size_t b = first;
        while (b > 0 && when(records[b - 1], offset) + kDanmuSeconds > c.start) --b;
        c.records.insert(c.records.begin(), records.begin() + b, records.begin() + first);
        c.carried = first - b;
        first += c.ownRecords();
    }
    return out;
}

void alignChunks(std::vector<danmuChunk>& chunks, const frameGrid& grid) {
    if (!grid.known() || chunks.size() < 2) return;
    int64_t k = 0;
    chunks.front().start = grid.at(0);
    for (size_t i = 0; i + 1 < chunks.size(); ++i) {
        double want = std::min(chunks[i].end, 1e9);
        // Rounds to the nearest frame: at 25 fps from 0, an edge at 89.013 gives 2225.325, so
        // frame 2225 and 89.0 s. Taking at least k + 1 keeps the edges strictly rising when two
        // round to the same frame. The last chunk's open end is not touched.
        k = std::max(k + 1, int64_t(std::llround((want - grid.first) * grid.fps)));
        chunks[i].end = chunks[i + 1].start = grid.at(k);
    }
}

std::string chunkAssTime(double sec) {
    // Written as a negation so that NaN also becomes time zero, like negative times.
    if (!(sec > 0)) return assTime(0);
    sec = std::min(sec, 1e9);  // hostile times stay printable
    return assTime(std::llround(sec * 1e9));
}

std::string formatSeconds(double sec) {
    if (std::isinf(sec)) return sec > 0 ? "+Inf" : "-Inf";
    return goSprintf("%.3f", sec);
}

// A comment at 85 shows from 85 to 89 in a chunk ending at 89, and from 89 to 95 in the next. One
// that misses the chunk gets t0 >= t1.
displayWindow commentWindow(const danmuRecord& r, double offset, const danmuChunk& chunk) {
    double l = when(r, offset);
    return {std::max(l, chunk.start), std::min(l + kDanmuSeconds, chunk.end)};
}

std::string chunkAssText(const std::string& title, const danmuMeta& meta, const danmuChunk& chunk,
                         double offset, int64_t avW, int64_t avGap) {
    std::string s;
    s += "[Script Info]\n; LiveID: \n; StreamName: \nTitle: " + title +
         "\nScriptType: v4.00+\nCollisions: Normal\n";
    // No comment may wrap onto a second line over the lane below.
    s += goSprintf("PlayResX: %d\nPlayResY: %d\nWrapStyle: 2\n\n", meta.playResX, meta.playResY);
    s += "[V4+ Styles]\n"
         "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
         "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
         "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n";
    s += goSprintf(
        "Style: Danmu,Microsoft "
        "YaHei,%d,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,20,20,"
        "2,0\n\n",
        meta.fontSize);
    s += "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, "
         "Text\n";
    for (const auto& r : chunk.records) {
        auto w = commentWindow(r, offset, chunk);
        if (!w.drawn()) continue;
        int64_t y = meta.fontSize * r.lane;
        // The move's ends are where the 10 s run stands at the window's edges, so a cut
        // comment keeps its true speed and stays beside its avatar.
        double x0 = double(meta.playResX + avW + avGap), span = x0 + double(r.width);
        double l = when(r, offset);
        // Left edge of the text at time t. With x0 = 1980 and a width of 300, span is 2280: the
        // text starts at 1980, stands at 1068 after 4 s and ends at -300. Two chunks cut at the
        // same moment compute the same x, so the comment does not jump at the join.
        auto at = [&](double t) { return std::llround(x0 - span * (t - l) / kDanmuSeconds); };
        s += goSprintf("Dialogue: 0,%s,%s,Danmu,%s(%d),20,20,2,,{\\an7\\move(%d,%d,%d,%d)}%s\n",
                       chunkAssTime(w.t0 - chunk.start), chunkAssTime(w.t1 - chunk.start),
                       assFieldText(r.name), r.uid, at(w.t0), y, at(w.t1), y,
                       assEscapeText(speakerText(r.name, r.uid, r.content)));
    }
    return s;
}

Status writeChunkAss(const std::string& path, const danmuMeta& meta, const danmuChunk& chunk,
                     double offset, int64_t avW, int64_t avGap) {
    std::string title = std::filesystem::path(path).filename().string();
    return writeWholeFile(path, chunkAssText(title, meta, chunk, offset, avW, avGap), 0666);
}

// Inside single quotes a quote has to be closed, escaped and reopened: it's.mp4 becomes
// 'it'\''s.mp4'.
std::string concatListText(const std::vector<std::string>& files) {
    std::string s;
    for (const auto& f : files) s += "file '" + replaceAll(f, "'", "'\\''") + "'\n";
    return s;
}

// The run's working folder is `dir`, so the bare list name resolves there, and so would a relative
// `out` or `soundFrom`.
Status concatChunks(const std::string& ffmpegFile, const std::vector<std::string>& files,
                    const std::string& out, const std::string& dir, const std::string& listName,
                    const ffmpegRunner& run, const ffmpegRunCtl& ctl, const std::string& soundFrom,
                    double delay) {
    std::string list = (std::filesystem::path(dir) / listName).string();
    if (auto err = writeWholeFile(list, concatListText(files), 0644)) {
        ::unlink(list.c_str());
        return Error(goSprintf("写入拼接清单失败：%v", *err));
    }
    std::vector<std::string> args{"-y"};
    // -itsoffset applies to the input that follows it, so it must stand before the list's -i; the
    // sound input keeps its own times.
    if (delay > 0) args.insert(args.end(), {"-itsoffset", goSprintf("%.6f", delay)});
    args.insert(args.end(), {"-f", "concat", "-safe", "0", "-i", listName});
    // The question mark in 1:a? makes the sound optional: a source without any still joins.
    if (!soundFrom.empty())
        args.insert(args.end(),
                    {"-i", soundFrom, "-map", "0:v", "-map", "1:a?", "-movflags", "+faststart"});
    args.insert(args.end(), {"-c", "copy", out});
    auto err = run(ffmpegFile, args, dir, ctl);
    ::unlink(list.c_str());
    if (err) return Error(goSprintf("拼接各分块失败：%v", *err));
    return std::nullopt;
}

}  // namespace zl
