/*
 * Converts danmu to and from JSONL: a metadata object on the first non-empty line, then one object
 * per comment. Writing builds each line as text and passes it through a buffered descriptor
 * writer; reading takes lines from FileLineReader and parses them with simdjson. JsonlReader
 * streams comments, readJsonlFile() collects them through it, and scanJsonlSummary() walks the
 * file itself to keep only totals. The file readers fail on a bad header but skip comment lines
 * that do not decode or have empty content.
 */
#include "danmu/jsonl.h"

#include <fcntl.h>
#include <unistd.h>

#include <simdjson.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/fsutil.h"
#include "core/gotext.h"
#include "core/json_text.h"
#include "core/utf8.h"
#include "danmu/file_lines.h"

namespace zl {

const Error errNoDanmu("jsonl 里没有弹幕");

namespace {

// Stored lines keep each bad byte visible as \ufffd.
void appendJsonString(std::string& out, std::string_view s) {
    appendJSONString(out, s, BadUTF8::escape);
}

// Shortest round-trip text: plain decimals from 1e-6 up to 1e21, exponents outside.
bool appendJsonFloat(std::string& out, double d) {
    // JSON has no way to write NaN or infinity.
    if (!std::isfinite(d)) return false;
    char buf[64];
    double a = std::fabs(d);
    // Zero is exempt from the lower bound so that it prints as plain 0 and not with an exponent.
    std::chars_format f = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                              : std::chars_format::fixed;
    auto res = std::to_chars(buf, buf + sizeof buf, d, f);
    std::string_view t(buf, size_t(res.ptr - buf));
    if (f == std::chars_format::scientific) {
        // e-07 -> e-7
        size_t n = t.size();
        // to_chars pads exponents to two digits. For "1e-07", n is 5, so "1e-" is kept and "7"
        // added. Positive exponents start at 21 here and need no trimming.
        if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
            out.append(t.substr(0, n - 2));
            out += t[n - 1];
            return true;
        }
    }
    out.append(t);
    return true;
}

void appendInt(std::string& out, int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, size_t(res.ptr - buf));
}

// Keys match whatever their case, so "PlayResX" fills playResX. If a key occurs twice, the later
// non-null value wins.
bool keyIs(std::string_view k, std::string_view name) {
    if (k.size() != name.size()) return false;
    for (size_t i = 0; i < k.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(k[i]), b = static_cast<unsigned char>(name[i]);
        if (std::tolower(a) != std::tolower(b)) return false;
    }
    return true;
}

std::string typeError(std::string_view key) {
    return "字段 " + std::string(key) + " 的类型不对";
}

// Fields of a decoded object; a null value keeps the zero value.
Status readInt(simdjson::dom::element v, std::string_view key, int64_t& dst) {
    if (v.is_null()) return std::nullopt;
    int64_t x = 0;
    // Only what simdjson classes as INT64 passes: 5.0 is a double and a number above the int64
    // maximum is unsigned, so both give a type error.
    if (v.type() != simdjson::dom::element_type::INT64 || v.get_int64().get(x))
        return Error(typeError(key));
    dst = x;
    return std::nullopt;
}

Status readDouble(simdjson::dom::element v, std::string_view key, double& dst) {
    if (v.is_null()) return std::nullopt;
    double x = 0;
    // Integers are converted too, so a time written as 3 reads as 3.0.
    if (v.get_double().get(x)) return Error(typeError(key));
    dst = x;
    return std::nullopt;
}

Status readString(simdjson::dom::element v, std::string_view key, std::string& dst) {
    if (v.is_null()) return std::nullopt;
    std::string_view s;
    if (v.get_string().get(s)) return Error(typeError(key));
    dst.assign(s);
    return std::nullopt;
}

// Gives -1 as soon as one character is not a hex digit. The caller passes four digits, so a valid
// result is at most 0xFFFF.
int hexValue(std::string_view s) {
    int v = 0;
    for (char c : s) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// The line with every "\u" escape of a lone surrogate replaced by "\ufffd", as the site's
// readers take it; nothing when there is none.
std::optional<std::string> repairLoneSurrogates(std::string_view line) {
    std::string out;
    bool changed = false;
    // Start of the part of line not yet copied to out; the text between replacements is copied in
    // one piece.
    size_t copied = 0;
    auto unit = [&](size_t i) {
        return i + 6 <= line.size() && line[i] == '\\' && line[i + 1] == 'u'
                   ? hexValue(line.substr(i + 2, 4))
                   : -1;
    };
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\') continue;
        int u = unit(i);
        if (u < 0xD800 || u > 0xDFFF) {
            ++i;  // any other escape, "\\" included
            continue;
        }
        if (u <= 0xDBFF) {
            int low = unit(i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 11;
                continue;
            }
        }
        out.append(line.substr(copied, i - copied));
        out += "\\ufffd";
        copied = i + 6;
        i += 5;
        changed = true;
    }
    if (!changed) return std::nullopt;
    out.append(line.substr(copied));
    return out;
}

// The object lives in p's memory, so it must be used up before p parses again.
Result<simdjson::dom::object> parseObject(simdjson::dom::parser& p, std::string_view line) {
    simdjson::dom::element root;
    auto err = p.parse(line.data(), line.size()).get(root);
    if (err) {
        // Repair is tried only after a failed parse, so good lines pay nothing for it. The
        // repaired text may go away on return because the parsed strings are kept in the parser's
        // own buffer.
        auto repaired = repairLoneSurrogates(line);
        if (repaired) err = p.parse(repaired->data(), repaired->size()).get(root);
    }
    if (err) return Error(std::string("JSON 格式错误：") + simdjson::error_message(err));
    simdjson::dom::object obj;
    if (root.get_object().get(obj)) return Error("不是 JSON 对象");
    return obj;
}

// Unknown keys are ignored and missing ones keep their defaults, so any JSON object without a
// mistyped known field decodes. Whether the layout is usable is for metaUsable() to say.
Result<danmuMeta> decodeMetaWith(simdjson::dom::parser& p, std::string_view line) {
    auto obj = parseObject(p, line);
    if (!obj) return obj.error();
    danmuMeta m;
    for (auto [k, v] : *obj) {
        Status err;
        if (keyIs(k, "playResX"))
            err = readInt(v, "playResX", m.playResX);
        else if (keyIs(k, "playResY"))
            err = readInt(v, "playResY", m.playResY);
        else if (keyIs(k, "fontSize"))
            err = readInt(v, "fontSize", m.fontSize);
        else if (keyIs(k, "startTime"))
            err = readInt(v, "startTime", m.startTime);
        if (err) return *err;
    }
    return m;
}

// One field of the wrong type fails the whole record. Strings are copied out of the parser, so the
// result outlives the next parse.
Result<danmuRecord> decodeRecordWith(simdjson::dom::parser& p, std::string_view line) {
    auto obj = parseObject(p, line);
    if (!obj) return obj.error();
    danmuRecord r;
    for (auto [k, v] : *obj) {
        Status err;
        if (keyIs(k, "t"))
            err = readDouble(v, "t", r.t);
        else if (keyIs(k, "uid"))
            err = readInt(v, "uid", r.uid);
        else if (keyIs(k, "name"))
            err = readString(v, "name", r.name);
        else if (keyIs(k, "avatar"))
            err = readString(v, "avatar", r.avatar);
        else if (keyIs(k, "content"))
            err = readString(v, "content", r.content);
        else if (keyIs(k, "lane"))
            err = readInt(v, "lane", r.lane);
        else if (keyIs(k, "width"))
            err = readInt(v, "width", r.width);
        if (err) return *err;
    }
    return r;
}

// One parser per thread keeps its buffers between calls and needs no lock. Its callers return
// copies, so nothing refers to it afterwards.
simdjson::dom::parser& threadParser() {
    thread_local simdjson::dom::parser p;
    return p;
}

const char kFormatError[] = "jsonl 文件格式不对，首行必须包含 playResX、playResY、fontSize";

bool metaUsable(const danmuMeta& m) {
    // A layout without a positive size cannot be drawn.
    return m.playResX > 0 && m.playResY > 0 && m.fontSize > 0;
}

// A buffered writer over a file descriptor whose first error sticks, as the final flush reports.
class FileWriter {
  public:
    // The descriptor stays the caller's to close, after a last flush(): there is no flush on
    // destruction.
    explicit FileWriter(int fd) : fd_(fd) {}
    void write(std::string_view s) {
        if (err_) return;
        buf_.append(s);
        if (buf_.size() >= kBuf) flush();
    }
    Status flush() {
        size_t off = 0;
        while (!err_ && off < buf_.size()) {
            ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
            if (n < 0) {
                // Interrupted before anything was written, so the same bytes are tried again. A
                // short write is handled by moving off forward.
                if (errno == EINTR) continue;
                err_ = Error("write: " + errnoText(errno));
                break;
            }
            off += size_t(n);
        }
        // Cleared after an error as well; later writes are dropped, and the error is what flush()
        // keeps returning.
        buf_.clear();
        return err_;
    }

  private:
    static constexpr size_t kBuf = 64 * 1024;
    int fd_;
    std::string buf_;
    Status err_;
};

}  // namespace

std::string encodeDanmuMeta(const danmuMeta& m) {
    std::string out = "{\"playResX\":";
    appendInt(out, m.playResX);
    out += ",\"playResY\":";
    appendInt(out, m.playResY);
    out += ",\"fontSize\":";
    appendInt(out, m.fontSize);
    out += ",\"startTime\":";
    appendInt(out, m.startTime);
    out += '}';
    return out;
}

bool appendDanmuRecord(std::string& out, double t, int64_t uid, std::string_view name,
                       std::string_view avatar, std::string_view content, int64_t lane,
                       int64_t width) {
    // Where this record starts. A time that is not finite cuts the text back to here, so earlier
    // content of out stays whole.
    size_t mark = out.size();
    out += "{\"t\":";
    if (!appendJsonFloat(out, t)) {
        out.resize(mark);
        return false;
    }
    out += ",\"uid\":";
    appendInt(out, uid);
    out += ",\"name\":";
    appendJsonString(out, name);
    out += ",\"avatar\":";
    appendJsonString(out, avatar);
    out += ",\"content\":";
    appendJsonString(out, content);
    out += ",\"lane\":";
    appendInt(out, lane);
    out += ",\"width\":";
    appendInt(out, width);
    out += '}';
    return true;
}

bool appendDanmuRecord(std::string& out, const danmuRecord& r) {
    return appendDanmuRecord(out, r.t, r.uid, r.name, r.avatar, r.content, r.lane, r.width);
}

Result<danmuMeta> decodeDanmuMeta(std::string_view line) {
    return decodeMetaWith(threadParser(), line);
}

Result<danmuRecord> decodeDanmuRecord(std::string_view line) {
    return decodeRecordWith(threadParser(), line);
}

Status writeJsonlFile(const std::string& path, const danmuMeta& meta,
                      const std::vector<danmuRecord>& records) {
    // An existing file is emptied at once, before any record is written, so the caller must
    // already have decided that it may be replaced.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error("open " + path + ": " + errnoText(errno));
    FileWriter w(fd);
    std::string line = encodeDanmuMeta(meta);
    line += '\n';
    w.write(line);
    for (const auto& r : records) {
        line.clear();
        // A record whose time is not finite is left out without failing the file.
        if (!appendDanmuRecord(line, r)) continue;
        line += '\n';
        w.write(line);
    }
    Status err = w.flush();
    // Closing can report a late write error. It counts only if the flush went well, so the first
    // cause is kept.
    if (::close(fd) != 0 && !err) err = Error("close " + path + ": " + errnoText(errno));
    return err;
}

// err is filled by next() alone; open() returns its failures directly.
struct JsonlReader::Impl {
    FileLineReader lines;
    simdjson::dom::parser parser;
    Status err;
};

JsonlReader::JsonlReader() : impl_(new Impl) {}
JsonlReader::~JsonlReader() {
    delete impl_;
}

const Status& JsonlReader::error() const {
    return impl_->err;
}

// On success the reader stands just after the header line, ready for next().
Status JsonlReader::open(const std::string& path) {
    if (auto err = impl_->lines.open(path)) return err;
    std::string_view line;
    while (impl_->lines.next(line)) {
        if (line.empty()) continue;
        auto m = decodeMetaWith(impl_->parser, line);
        if (!m) return Error(goSprintf("jsonl 的首行不是元数据，文件可能已损坏：%v", m.error()));
        meta_ = *m;
        if (!metaUsable(meta_)) return Error(kFormatError);
        return std::nullopt;
    }
    // Reached only when no non-empty line was found. A read error explains that better than the
    // format message, so it comes first.
    if (impl_->lines.error()) return impl_->lines.error();
    return Error(kFormatError);
}

bool JsonlReader::next(danmuRecord& r) {
    std::string_view line;
    while (impl_->lines.next(line)) {
        if (line.empty()) continue;
        auto rec = decodeRecordWith(impl_->parser, line);
        // A damaged line costs only its own comment, and reading goes on with the next one.
        if (!rec || rec->content.empty()) continue;
        r = std::move(*rec);
        return true;
    }
    // Stays empty at a normal end of file, which is how callers tell that from a failed read.
    impl_->err = impl_->lines.error();
    return false;
}

// A file with a good header and no comments is a success with count 0, so callers that need
// comments must check count.
Result<jsonlSummary> scanJsonlSummary(const std::string& path) {
    FileLineReader lines;
    if (auto err = lines.open(path)) return *err;
    simdjson::dom::parser parser;
    jsonlSummary sum;
    bool header = false;
    std::string_view line;
    while (lines.next(line)) {
        if (line.empty()) continue;
        if (!header) {
            auto m = decodeMetaWith(parser, line);
            if (!m)
                return Error(goSprintf("jsonl 的首行不是元数据，文件可能已损坏：%v", m.error()));
            sum.meta = *m;
            header = true;
            continue;
        }
        auto rec = decodeRecordWith(parser, line);
        if (!rec || rec->content.empty()) continue;
        // first and last follow the order in the file; they are not the smallest and largest
        // times.
        if (sum.count == 0) sum.first = rec->t;
        sum.last = rec->t;
        ++sum.count;
        if (!rec->avatar.empty()) sum.hasAvatar = true;
    }
    if (lines.error()) return *lines.error();
    // Checked after the whole scan, so a read error is reported ahead of an unusable layout.
    if (!metaUsable(sum.meta)) return Error(kFormatError);
    return sum;
}

Result<jsonlData> readJsonlFile(const std::string& path) {
    JsonlReader rd;
    if (auto err = rd.open(path)) return *err;
    jsonlData out;
    out.meta = rd.meta();
    // next() assigns the whole record each time it succeeds, so r can be moved from and used
    // again.
    danmuRecord r;
    while (rd.next(r)) out.records.push_back(std::move(r));
    // A read error part way through discards the records gathered so far.
    if (rd.error()) return *rd.error();
    return out;
}

}  // namespace zl
