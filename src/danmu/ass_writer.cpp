#include "danmu/ass_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/error.h"
#include "core/fsutil.h"
#include "danmu/ass_lines.h"
#include "danmu/jsonl.h"
#include "danmu/utf8.h"

namespace zl {
namespace {

void appendInt(std::string& out, int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, size_t(res.ptr - buf));
}

void appendTwo(std::string& out, int64_t v) {
    out += char('0' + v / 10);
    out += char('0' + v % 10);
}

void appendAssTime(std::string& out, int64_t ns) {
    if (ns < 0) {
        out += "0:00:00.00";
        return;
    }
    int64_t cs = ns / 10'000'000;
    appendInt(out, cs / 360000);
    out += ':';
    appendTwo(out, cs / 6000 % 60);
    out += ':';
    appendTwo(out, cs / 100 % 60);
    out += '.';
    appendTwo(out, cs % 100);
}

// Header values come from the site: a line break would start a line of its own.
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
    h += ",&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,20,20,2,0\n\n"
         "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, "
         "Text\n";
    return h;
}

int createNew(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw Panic("open " + path + ": " + errnoText(errno));
    return fd;
}

// The part of a Dialogue line before the text: "Dialogue: 0,<start>,<end>,Danmu,<name>(<uid>),
// 20,20,2,,".
void appendDialogueHead(std::string& out, int64_t rel, const std::string& field, int64_t uid) {
    out += "Dialogue: 0,";
    appendAssTime(out, rel);
    out += ',';
    appendAssTime(out, rel + kOnScreenNs);
    out += ",Danmu,";
    out += field;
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
    __int128 d = __int128(playResX) + w;
    if (d <= 0) return std::nullopt;
    auto emerge = int64_t(__int128(kOnScreenNs) * w / d);
    auto left = int64_t(__int128(kOnScreenNs) * playResX / d);
    for (int i = 0; i < kLanes; ++i) {
        laneState& l = lanes[size_t(i)];
        if (l.emerge < rel && l.disappear < rel + left) {
            l = {rel, rel + emerge, rel + kOnScreenNs};
            return i;
        }
    }
    return std::nullopt;
}

std::pair<std::string, std::string> nickJsonlFile(const std::string& assFile) {
    std::string base = assFile;
    if (base.size() >= 4 && base.compare(base.size() - 4, 4, ".ass") == 0)
        base.resize(base.size() - 4);
    return {base + ".nick.ass", base + ".jsonl"};
}

danmuWriter::danmuWriter(const std::string& liveID, const std::string& streamName,
                         const zelvodanmu::SubConfig& cfg, const std::string& assFile)
    : cfg_(cfg) {
    auto [nickFile, jsonlFile] = nickJsonlFile(assFile);
    try {
        ass_.fd = createNew(assFile);
        nick_.fd = createNew(nickFile);
        jsonl_.fd = createNew(jsonlFile);
    } catch (...) {
        close();
        throw;
    }
    ass_.pending = assHeader(liveID, streamName, cfg.Title, cfg);
    nick_.pending = assHeader(liveID, streamName, cfg.Title + " 昵称头像版", cfg);
    jsonl_.pending = encodeDanmuMeta({cfg.PlayResX, cfg.PlayResY, cfg.FontSize, cfg.StartTime});
    jsonl_.pending += '\n';
    flush();
}

danmuWriter::~danmuWriter() {
    close();
}

void danmuWriter::flushOne(Out& o) {
    if (o.fd < 0 || o.pending.empty()) {
        o.pending.clear();
        return;
    }
    size_t off = 0;
    while (off < o.pending.size()) {
        ssize_t n = ::write(o.fd, o.pending.data() + off, o.pending.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Full disk or the like: drop the lines that did not fit whole, so that the file
            // never holds a broken line that later lines would run on from.
            if (off > 0 && ::ftruncate(o.fd, o.good) == 0) ::lseek(o.fd, o.good, SEEK_SET);
            o.pending.clear();
            return;
        }
        off += size_t(n);
    }
    o.good += int64_t(o.pending.size());
    o.pending.clear();
}

void danmuWriter::flush() {
    flushOne(ass_);
    flushOne(nick_);
    flushOne(jsonl_);
}

void danmuWriter::place(const zelvodanmu::Comment& c) {
    if (ass_.fd < 0) return;
    const int64_t fontSize = cfg_.FontSize, resX = cfg_.PlayResX;
    int64_t sendNs = 0, rel = 0;
    if (__builtin_mul_overflow(c.SendTime, int64_t(1'000'000), &sendNs) ||
        __builtin_sub_overflow(sendNs, cfg_.StartTime, &rel) || rel > INT64_MAX - 2 * kOnScreenNs)
        return;
    const auto& user = c.UserInfo;
    std::string field = assFieldText(user.Nickname);

    // .ass: text width by character count.
    int64_t w = 0;
    if (__builtin_mul_overflow(int64_t(runeCount(c.Content)), fontSize, &w)) w = INT64_MAX / 2;
    if (auto i = placeLane(lastO_, rel, w, resX)) {
        std::string& o = ass_.pending;
        appendDialogueHead(o, rel, field, user.UserID);
        o += "{\\move(";
        appendInt(o, resX + w / 2);
        o += ',';
        appendInt(o, fontSize * (*i + 1));
        o += ',';
        appendInt(o, -(w / 2));
        o += ',';
        appendInt(o, fontSize * (*i + 1));
        o += ")}";
        o += assEscapeText(c.Content);
        o += '\n';
    }

    // .nick.ass and .jsonl: lanes of the nick text with room for the avatar.
    nickText_ = speakerText(user.Nickname, user.UserID, c.Content);
    int64_t wn = textWidth(nickText_, fontSize);
    int64_t room = fontSize * 4 / 5 + fontSize / 6;
    auto j = placeLane(lastN_, rel, wn > INT64_MAX / 2 ? INT64_MAX / 2 : room + wn, resX);
    if (!j) return;
    std::string& o = nick_.pending;
    appendDialogueHead(o, rel, field, user.UserID);
    o += "{\\an7\\move(";
    appendInt(o, resX + room);
    o += ',';
    appendInt(o, fontSize * *j);
    o += ',';
    appendInt(o, -wn);
    o += ',';
    appendInt(o, fontSize * *j);
    o += ")}";
    o += assEscapeText(nickText_);
    o += '\n';

    danmuRecord r{double(rel) / 1e9, user.UserID, user.Nickname, user.Avatar, c.Content, *j, wn};
    if (!appendDanmuRecord(jsonl_.pending, r)) throw Panic("json: unsupported value");
    jsonl_.pending += '\n';
}

void danmuWriter::write(const zelvodanmu::Comment& c) {
    place(c);
    flush();
}

void danmuWriter::consume(const Context& ctx, zelvodanmu::DanmuSource& live) {
    while (!ctx.cancelled()) {
        auto batch = live.GetDanmu();
        if (batch.empty()) return;
        for (const auto& m : batch)
            if (const auto* c = std::get_if<zelvodanmu::Comment>(&m)) place(*c);
        flush();
    }
}

void danmuWriter::close() {
    flush();
    for (Out* o : {&ass_, &nick_, &jsonl_}) {
        if (o->fd >= 0) ::close(o->fd);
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
