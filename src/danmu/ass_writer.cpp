/*
 * Turns each comment into up to three lines held in memory, one per output file, and pushes them
 * to disk under one lock. place() works out the time offset, measures the text, picks a lane in
 * each of two separate lane tables and appends to the pending buffers; flush() then writes the
 * buffers out. A failed write leaves its buffer as it was and starts a timer thread, which repeats
 * flush() until the backlog is gone. The headers take the same path, so they stay ahead of the
 * first comment. close() has to stop that thread before the final flush and before the descriptors
 * go.
 */
#include "danmu/ass_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "core/disk_space.h"
#include "core/error.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "core/path_names.h"
#include "core/task.h"
#include "core/utf8.h"
#include "danmu/ass_lines.h"
#include "danmu/jsonl.h"

namespace zl {
namespace {

// An int64_t needs at most 20 characters with its sign, so to_chars cannot run out of room and its
// error code is not looked at.
void appendInt(std::string& out, int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, size_t(res.ptr - buf));
}

void appendAssTime(std::string& out, int64_t ns) {
    if (ns < 0) {
        out += "0:00:00.00";
        return;
    }
    // Cut down to hundredths, not rounded: 3,725,678,000,000 ns gives cs = 372567, which prints as
    // 1:02:05.67.
    int64_t cs = ns / 10'000'000;
    char buf[40];
    auto res = std::to_chars(buf, buf + 24, cs / 360000);
    char* p = res.ptr;
    // Right for 0 to 99 only; the remainders taken below keep each value in that range.
    auto two = [&p](int64_t v) {
        *p++ = char('0' + v / 10);
        *p++ = char('0' + v % 10);
    };
    *p++ = ':';
    two(cs / 6000 % 60);
    *p++ = ':';
    two(cs / 100 % 60);
    *p++ = '.';
    two(cs % 100);
    out.append(buf, size_t(p - buf));
}

// Header values come from the site: a line break would start a line of its own.
struct TextSize {
    int64_t chars = 0;
    int64_t wide = 0;  // characters from U+2E80 on, drawn at full size
};

// Counts characters, not bytes: "ab你" gives chars 3 and wide 1. ASCII bytes skip the decoder.
TextSize measure(std::string_view s) {
    TextSize t;
    for (size_t i = 0; i < s.size(); ++t.chars) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        Rune r = decodeRune(s, i);
        i += r.len;
        if (r.r >= 0x2E80) ++t.wide;
    }
    return t;
}

// Widths far beyond any picture still place (nowhere) without overflowing the lane arithmetic.
int64_t clampWidth(__int128 w) {
    // Only the upper end is cut. A negative width passes through and is turned away by placeLane.
    constexpr int64_t kMax = int64_t(1) << 40;
    return w > kMax ? kMax : int64_t(w);
}

// prefix + "x1,y,x2,y)}": the override block of a line that moves along y.
void appendMove(std::string& out, std::string_view prefix, int64_t x1, int64_t y, int64_t x2) {
    // Four numbers of at most 20 characters, their separators and the brace come to 85 bytes, so
    // the buffer holds any int64_t values.
    char buf[128];
    char* p = buf;
    auto put = [&p, &buf](int64_t v, char after) {
        p = std::to_chars(p, buf + sizeof buf - 2, v).ptr;
        *p++ = after;
    };
    put(x1, ',');
    put(y, ',');
    put(x2, ',');
    put(y, ')');
    *p++ = '}';
    out.append(prefix);
    out.append(buf, size_t(p - buf));
}

// Each CR and each LF becomes its own blank, so a CRLF leaves two.
std::string oneLine(std::string_view s) {
    std::string out;
    for (char c : s) out += (c == '\r' || c == '\n') ? ' ' : c;
    return out;
}

std::string assHeader(const std::string& liveID, const std::string& streamName,
                      const std::string& title, const zelvodanmu::SubConfig& cfg) {
    std::string h = "[Script Info]\n; LiveID: " + oneLine(liveID) +
                    "\n; StreamName: " + oneLine(streamName) + "\nTitle: " + oneLine(title) +
                    "\nScriptType: v4.00+\nCollisions: Normal\nPlayResX: ";
    appendInt(h, cfg.PlayResX);
    h += "\nPlayResY: ";
    appendInt(h, cfg.PlayResY);
    h += "\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, "
         "OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, "
         "Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, "
         "Encoding\nStyle: Danmu,Microsoft YaHei,";
    appendInt(h, cfg.FontSize);
    // The style's alignment is 2 (bottom centre), so a \move without its own \an tag places the
    // middle of the text's bottom edge. place() computes the .ass coordinates for that; changing
    // the alignment here would shift every line.
    h += ",&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,20,20,2,0\n\n"
         "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, "
         "Text\n";
    return h;
}

int createNew(const std::string& path) {
    // O_EXCL makes the open fail when the path exists, so an earlier capture is not overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw Panic("open " + path + ": " + errnoText(errno));
    return fd;
}

// The part of a Dialogue line before the text: "Dialogue: 0,<start>,<end>,Danmu,<name>(<uid>),
// 20,20,2,,".
void appendDialogueHead(std::string& out, int64_t rel, std::string_view nickname, int64_t uid) {
    out += "Dialogue: 0,";
    appendAssTime(out, rel);
    out += ',';
    appendAssTime(out, rel + kOnScreenNs);
    out += ",Danmu,";
    appendAssField(out, nickname);
    out += '(';
    appendInt(out, uid);
    out += "),20,20,2,,";
}

}  // namespace

std::string assTime(int64_t offsetNs) {
    std::string s;
    appendAssTime(s, offsetNs);
    return s;
}

std::optional<int> placeLane(laneTable& lanes, int64_t rel, int64_t w, int64_t playResX) {
    // The distance a comment travels in kOnScreenNs: across the picture plus its own width. A
    // wider comment therefore moves faster.
    __int128 d = __int128(playResX) + w;
    if (d <= 0 || w < 0) return std::nullopt;
    int64_t emerge, left;
    // 10^10 times 2^29 is about 5.4e18, below the int64_t limit of about 9.2e18. With playResX
    // 1920 and w 480, d is 2400: the tail is in after 2 s (emerge) and the head reaches the left
    // edge after 8 s (left).
    if (d < (int64_t(1) << 29)) {  // the products fit: spare the wide division
        emerge = kOnScreenNs * w / int64_t(d);
        left = kOnScreenNs * playResX / int64_t(d);
    } else {
        emerge = int64_t(__int128(kOnScreenNs) * w / d);
        left = int64_t(__int128(kOnScreenNs) * playResX / d);
    }
    for (int i = 0; i < kLanes; ++i) {
        laneState& l = lanes[size_t(i)];
        // The first test keeps the new head clear of the previous tail at the right edge, the
        // second keeps a faster comment from catching up before the previous one is gone. Both are
        // strict and lanes start at zero, so an offset of 0 or less finds no lane. In the example
        // above, a comment at 5 s stores 7 s and 15 s, and an equally wide one fits once rel is
        // past 7 s.
        if (l.emerge < rel && l.disappear < rel + left) {
            l = {rel, rel + emerge, rel + kOnScreenNs};
            return i;
        }
    }
    return std::nullopt;
}

std::pair<std::string, std::string> nickJsonlFile(const std::string& assFile) {
    std::string base = withoutSuffix(assFile, ".ass");
    return {base + ".nick.ass", base + ".jsonl"};
}

danmuWriter::danmuWriter(const std::string& liveID, const std::string& streamName,
                         const zelvodanmu::SubConfig& cfg, const std::string& assFile)
    : cfg_(cfg), assFile_(assFile) {
    auto [nickFile, jsonlFile] = nickJsonlFile(assFile);
    try {
        ass_.fd = createNew(assFile);
        nick_.fd = createNew(nickFile);
        jsonl_.fd = createNew(jsonlFile);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the descriptors opened so far
        // must be closed here.
        close();
        throw;
    }
    ass_.pending = assHeader(liveID, streamName, cfg.Title, cfg);
    nick_.pending = assHeader(liveID, streamName, cfg.Title + " 昵称头像版", cfg);
    jsonl_.pending = encodeDanmuMeta({cfg.PlayResX, cfg.PlayResY, cfg.FontSize, cfg.StartTime});
    jsonl_.pending += '\n';
    // flush() expects mu_ to be held, and it may start the timer thread, which uses the same
    // members.
    std::lock_guard lk(mu_);
    flush();
}

danmuWriter::~danmuWriter() {
    close();
}

int danmuWriter::flushOne(Out& o) {
    // A closed file discards its text and reports success, so nothing counts as backlog after
    // close().
    if (o.fd < 0 || o.pending.empty()) {
        o.pending.clear();
        return 0;
    }
    size_t off = 0;
    while (off < o.pending.size()) {
        ssize_t n = ::write(o.fd, o.pending.data() + off, o.pending.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so it is taken as a full disk. The lseek below is
            // needed because ftruncate leaves the file offset where it was; the next write would
            // otherwise leave a gap of zero bytes.
            int e = n < 0 ? errno : ENOSPC;
            // Full disk or the like: what went out of this flush is taken back, so the file
            // never holds a broken line, and all of it waits for the next flush.
            if (off > 0 && ::ftruncate(o.fd, o.good) == 0) ::lseek(o.fd, o.good, SEEK_SET);
            return e;
        }
        off += size_t(n);
    }
    // Moves only once the whole buffer is out. Buffers end in a line break, so this is always a
    // line's end and a point the file can be cut back to.
    o.good += int64_t(o.pending.size());
    o.pending.clear();
    return 0;
}

void danmuWriter::setBacklogMax(size_t bytes) {
    std::lock_guard lk(mu_);
    backlogMax_ = bytes;
}

bool danmuWriter::backlogged() const {
    std::lock_guard lk(mu_);
    // place() and the flush after it share one hold of the lock, so bytes seen here are ones a
    // flush could not write.
    return backlog() > 0;
}

void danmuWriter::setRetryTick(RetryTick t) {
    std::lock_guard lk(mu_);
    tick_ = std::move(t);
}

void danmuWriter::retryLoop(std::stop_token st) {
    std::unique_lock lk(mu_);
    // Copied once when the thread starts; a tick set later is not picked up. The default waits on
    // a mutex and condition of its own, so it ends after kRetryEvery or as soon as stop is
    // requested.
    RetryTick tick = tick_ ? tick_ : [](std::stop_token s) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock l(m);
        cv.wait_for(l, s, kRetryEvery, [] { return false; });
        return !s.stop_requested();
    };
    // While backlogged_ is set this wait answers true even after a stop request, so the check
    // after the tick is what ends the thread then.
    while (backlogCv_.wait(lk, st, [this] { return backlogged_; })) {
        // The lock is free during the wait, so new comments can be placed; they may also clear the
        // backlog, hence the second look at backlogged_ before flushing.
        lk.unlock();
        bool go = tick(st);
        lk.lock();
        if (!go || st.stop_requested()) return;
        if (backlogged_) flush();
    }
}

size_t danmuWriter::backlog() const {
    return ass_.pending.size() + nick_.pending.size() + jsonl_.pending.size();
}

void danmuWriter::reportDropped() {
    if (dropped_ == 0) return;
    lPrintWarnf("磁盘已满，%d 条弹幕没能写入 %s", dropped_, assFile_);
    dropped_ = 0;
}

void danmuWriter::flush() {
    // All three files are tried even when one fails, and the first error is the one reported.
    int e = 0;
    for (Out* o : {&ass_, &nick_, &jsonl_})
        if (int err = flushOne(*o); err && !e) e = err;
    const std::string dir = std::filesystem::path(assFile_).parent_path().string();
    // Only entering or leaving the backlog state is logged; a retry that fails again stays silent.
    // The thread survives the end of a backlog and sleeps on backlogCv_, so a later one wakes it
    // through the notify instead of starting another.
    if (e && !backlogged_) {
        backlogged_ = true;
        // Tried again by the timer too, so they are written when space returns even if no new
        // comment comes.
        if (!retry_.joinable() && !closing_)
            retry_ = tryJoinable("弹幕积压重试", [this](std::stop_token st) { retryLoop(st); });
        backlogCv_.notify_all();
        if (e == ENOSPC || e == EDQUOT) diskWatch().noteFull(dir);
        lPrintWarnf("弹幕写不进 %s（%v），先留在内存里（最多 %d MiB），有空间后再写入", assFile_,
                    errnoText(e), int64_t(backlogMax_ >> 20));
    } else if (!e && backlogged_) {
        backlogged_ = false;
        diskWatch().check(dir);
        lPrintf("积压的弹幕已经写入 %s", assFile_);
        reportDropped();
    }
}

// Called with mu_ held; it appends to the buffers and leaves the final flush to the caller.
void danmuWriter::place(const zelvodanmu::Comment& c) {
    if (ass_.fd < 0) return;
    // Checked before the comment is added, so the last one accepted may go past the limit. A very
    // large batch can also get here with a working disk, and the flush then simply empties the
    // buffers.
    if (backlog() >= backlogMax_) {
        flush();  // space may be back
        if (backlog() >= backlogMax_) {
            ++dropped_;  // whole, from all three files
            return;
        }
    }
    const int64_t fontSize = cfg_.FontSize, resX = cfg_.PlayResX;
    // SendTime is in milliseconds, StartTime in nanoseconds: 5000 and 2,000,000,000 give rel = 3
    // s. Values that overflow are skipped, and the margin at the top keeps later sums such as rel
    // + kOnScreenNs in range.
    int64_t sendNs = 0, rel = 0;
    if (__builtin_mul_overflow(c.SendTime, int64_t(1'000'000), &sendNs) ||
        __builtin_sub_overflow(sendNs, cfg_.StartTime, &rel) || rel > INT64_MAX - 2 * kOnScreenNs)
        return;
    const auto& user = c.UserInfo;

    // .ass: text width by character count; .nick.ass and .jsonl: the nick text's width, with
    // room for the avatar in its lane.
    char idText[32];
    char* idEnd = idText;
    *idEnd++ = '(';
    idEnd = std::to_chars(idEnd, idText + 24, user.UserID).ptr;
    *idEnd++ = ')';
    *idEnd++ = ':';
    std::string_view id(idText, size_t(idEnd - idText));
    TextSize content = measure(c.Content), name = measure(user.Nickname);
    // Here every character counts as full size, while wn below counts the narrow ones as half. At
    // size 40, name "abc", uid 12 and text "你好" give w = 80 and wn = 2 * 40 + 8 * 20 = 240, the
    // "(12):" being five of the eight narrow characters.
    int64_t w = clampWidth(__int128(content.chars) * fontSize);
    int64_t wn = clampWidth(
        __int128(content.wide + name.wide) * fontSize +
        __int128(content.chars - content.wide + name.chars - name.wide + int64_t(id.size())) *
            (fontSize / 2));
    // The two tables fill independently, so a comment may appear in one ASS file and not in the
    // other.
    auto i = placeLane(lastO_, rel, w, resX);
    int64_t room = avatarSize(fontSize) + avatarGap(fontSize);
    auto j = placeLane(lastN_, rel, wn + room, resX);
    if (!i && !j) return;

    // Both ASS lines start the same way.
    head_.clear();
    appendDialogueHead(head_, rel, user.Nickname, user.UserID);
    if (i) {
        std::string& o = ass_.pending;
        o += head_;
        // Bottom-centre coordinates: lane 0 ends at y = fontSize, and half the width is added on
        // each side to start and finish out of sight. With resX 1920 and w 120, x runs from 1980
        // to -60, the same 2040 that placeLane used as its distance.
        int64_t y = fontSize * (*i + 1);
        appendMove(o, "{\\move(", resX + w / 2, y, -(w / 2));
        appendAssEscaped(o, c.Content);
        o += '\n';
    }
    if (!j) return;
    std::string& o = nick_.pending;
    o += head_;
    // \an7 anchors the top left corner, so lane 0 is at y = 0. The text starts room pixels beyond
    // the right edge, leaving the avatar's space before it, and travels resX + room + wn, again
    // matching placeLane.
    int64_t y = fontSize * *j;
    appendMove(o, "{\\an7\\move(", resX + room, y, -wn);
    appendAssEscaped(o, user.Nickname);
    o += id;
    appendAssEscaped(o, c.Content);
    o += '\n';

    // Reached only with a .nick.ass lane, so the records match that file's lines. Time is stored
    // in seconds, and wn without the avatar's room.
    if (!appendDanmuRecord(jsonl_.pending, double(rel) / 1e9, user.UserID, user.Nickname,
                           user.Avatar, c.Content, *j, wn))
        throw Panic("json: unsupported value");
    jsonl_.pending += '\n';
}

void danmuWriter::write(const zelvodanmu::Comment& c) {
    std::lock_guard lk(mu_);
    place(c);
    flush();
}

void danmuWriter::consume(const Context&, zelvodanmu::DanmuSource& live) {
    // A cancelled session hands out what it had received, then nothing: the comments already
    // received are the live's too.
    for (;;) {
        // Fetched without the lock, so the timer thread can keep retrying while this waits for
        // comments.
        auto batch = live.GetDanmu();
        if (batch.empty()) return;
        std::lock_guard lk(mu_);
        for (const auto& m : batch)
            if (const auto* c = std::get_if<zelvodanmu::Comment>(&m)) place(*c);
        flush();
    }
}

size_t danmuWriter::backlogLines() const {
    size_t lines = 0;
    // A comment adds at most one line to each file, so the largest count is used; a sum would
    // count the same comment up to three times.
    for (const Out* o : {&ass_, &nick_, &jsonl_})
        lines = std::max(lines, size_t(std::count(o->pending.begin(), o->pending.end(), '\n')));
    return lines;
}

bool danmuWriter::waitForRoom(const Context& ctx, std::chrono::milliseconds poll) {
    {
        std::lock_guard lk(mu_);
        flush();
        // A closed writer has nothing to wait for and also answers true.
        if (ass_.fd < 0 || backlog() == 0) return true;
        lPrintWarnf("还有 %d 条弹幕在等磁盘空间，%s 先不关闭，腾出空间后写入",
                    int64_t(backlogLines()), assFile_);
    }
    for (;;) {
        // Sleeps without the lock, leaving the timer thread free to flush in between.
        if (!ctx.sleepFor(poll)) return false;
        std::lock_guard lk(mu_);
        flush();
        if (backlog() == 0) return true;
    }
}

void danmuWriter::close() {
    {
        std::lock_guard lk(mu_);
        // Set under the lock before the join, so no flush can start a new timer thread once retry_
        // is being stopped.
        closing_ = true;
    }
    // Not under the lock: the timer takes it for its tries.
    retry_.request_stop();
    if (retry_.joinable()) retry_.join();
    std::lock_guard lk(mu_);
    // The last try, made after the timer thread has ended.
    flush();
    // Still no space: what waits is lost with the writer. Counted by the file holding most.
    if (ass_.fd >= 0 && backlog() > 0) dropped_ += int64_t(backlogLines());
    reportDropped();
    for (Out* o : {&ass_, &nick_, &jsonl_}) {
        if (o->fd >= 0) ::close(o->fd);
        // With -1 place() returns at once and a second close(), such as the destructor's, finds
        // nothing to do.
        o->fd = -1;
    }
}

std::unique_ptr<danmuWriter> newDanmuWriter(const std::string& liveID,
                                            const std::string& streamName,
                                            const zelvodanmu::SubConfig& cfg,
                                            const std::string& assFile) {
    return std::make_unique<danmuWriter>(liveID, streamName, cfg, assFile);
}

}  // namespace zl
