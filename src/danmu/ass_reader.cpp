#include "danmu/ass_reader.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "core/gotext.h"
#include "core/log.h"
#include "core/utf8.h"
#include "danmu/ass_lines.h"
#include "danmu/danmu_source.h"
#include "danmu/file_lines.h"

namespace zl {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

const RE2& assSpeakerRe() {
    static const RE2 re = [] {
        RE2::Options o;
        o.set_encoding(RE2::Options::EncodingLatin1);
        o.set_log_errors(false);
        return RE2(R"(^(.*)\((\d+)\)$)", o);
    }();
    return re;
}
[[maybe_unused]] const bool compiledAtStart = (assSpeakerRe(), true);

// One number of \move: -?[\d.]+, then \s* and the expected byte.
// Byte classes of the move tag: RE2's \s ([\t\n\f\r ]) and [\d.].
enum : uint8_t { kReSpace = 1, kNumber = 2 };
constexpr auto kMoveClass = [] {
    std::array<uint8_t, 256> c{};
    for (unsigned char x : {'\t', '\n', '\f', '\r', ' '}) c[x] = kReSpace;
    for (unsigned char x = '0'; x <= '9'; ++x) c[x] = kNumber;
    c['.'] = kNumber;
    return c;
}();

uint8_t moveClass(char c) {
    return kMoveClass[static_cast<unsigned char>(c)];
}

// One number of \move: -?[\d.]+, then \s* and the expected byte.
bool moveNumber(std::string_view t, size_t& i, char end, std::string_view* out) {
    const size_t n = t.size();
    while (i < n && moveClass(t[i]) == kReSpace) ++i;
    const size_t b = i;
    if (i < n && t[i] == '-') ++i;
    const size_t digits = i;
    while (i < n && moveClass(t[i]) == kNumber) ++i;
    if (i == digits) return false;
    if (out) *out = std::string_view(t.data() + b, i - b);
    while (i < n && moveClass(t[i]) == kReSpace) ++i;
    if (i >= n || t[i] != end) return false;
    ++i;
    return true;
}

// One pass over an override block: whether it holds "\an7", and the start y of the first
// "\move(a, y, c, d)" that assMoveRe matches. Both start at a backslash.
struct OverrideScan {
    bool nick = false;
    bool moved = false;
    std::string_view y;
};

OverrideScan scanOverride(std::string_view t) {
    OverrideScan o;
    for (size_t at = t.find('\\'); at != std::string_view::npos; at = t.find('\\', at + 1)) {
        const std::string_view after = t.substr(at + 1);
        if (after.starts_with("an7")) {
            o.nick = true;
        } else if (!o.moved && after.starts_with("move(")) {
            size_t i = at + 6;
            std::string_view second;
            o.moved = moveNumber(t, i, ',', nullptr) && moveNumber(t, i, ',', &second) &&
                      moveNumber(t, i, ',', nullptr) && moveNumber(t, i, ')', nullptr);
            if (o.moved) o.y = second;
        }
        if (o.nick && o.moved) break;
    }
    return o;
}

// The first "," in p[from, n), or n; eight bytes a step while they hold none.
size_t nextComma(const char* p, size_t from, size_t n) {
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    size_t i = from;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        const uint64_t x = w ^ (ones * uint64_t(','));
        if ((x - ones) & ~x & highs) break;  // some byte of these eight is a comma
    }
    while (i < n && p[i] != ',') ++i;
    return i;
}

// assFields into out, which keeps its room from line to line.
void splitFields(std::string_view line, int count, std::vector<std::string_view>& out) {
    out.clear();
    size_t colon = line.find(':');
    std::string_view rest = colon == std::string_view::npos ? line : line.substr(colon + 1);
    size_t b = 0;
    while (b < rest.size() && (rest[b] == ' ' || rest[b] == '\t')) ++b;
    size_t from = b;
    const char* p = rest.data();
    const size_t n = rest.size();
    for (int left = count > 0 ? count - 1 : INT32_MAX; left > 0; --left) {
        const size_t i = nextComma(p, from, n);
        if (i == n) break;
        out.push_back(rest.substr(from, i - from));
        from = i + 1;
    }
    out.push_back(rest.substr(from));
}

// A decimal of at most 18 digits (no sign), which cannot overflow.
int64_t shortDecimal(std::string_view d) {
    int64_t v = 0;
    for (char c : d) v = v * 10 + (c - '0');
    return v;
}

// assLane's arithmetic on the start y: y / fontSize rounded (halves away from zero), one less
// for a plain line, within 0..99.
int64_t laneFromY(std::string_view ys, int64_t fontSize, bool nick) {
    double y = 0;
    const bool neg = ys.starts_with('-');
    const std::string_view mag = ys.substr(neg ? 1 : 0);
    if (!mag.empty() && mag.size() <= 15 &&
        std::all_of(mag.begin(), mag.end(), [](char c) { return isDigit(c); })) {
        // a whole number, as the writer puts it: exact in a double, as from_chars reads it
        y = double(shortDecimal(mag));
        if (neg) y = -y;
    } else {
        auto res = std::from_chars(ys.data(), ys.data() + ys.size(), y);
        if (res.ec != std::errc() || res.ptr != ys.data() + ys.size() || !std::isfinite(y))
            return 0;
    }
    double lane = std::round(y / double(fontSize));
    if (!nick) lane -= 1;
    if (!(lane > 0)) return 0;
    if (lane > 99) return 99;
    return int64_t(lane);
}

std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// The Name field has the commas of a nickname as blanks while the .nick.ass text keeps them.
bool startsWithSpeaker(std::string_view text, std::string_view speaker) {
    if (text.size() < speaker.size() + 1 || text[speaker.size()] != ':') return false;
    for (size_t i = 0; i < speaker.size(); ++i)
        if (text[i] != speaker[i] && !(speaker[i] == ' ' && text[i] == ',')) return false;
    return true;
}

struct Parser {
    enum class Section { other, scriptInfo, styles, events };
    danmuMeta meta;
    std::vector<danmuRecord> records;
    int bad = 0;
    Section section = Section::other;
    std::vector<std::string> styleFormat = defaultStyleFields;
    std::vector<std::string> eventFormat = defaultEventFields;
    // Field indices of the current formats.
    int styleName = 0, styleSize = 2;
    int evStart = 1, evName = 4, evText = 9;
    // Reused for every line, so a line costs no allocation of its own.
    std::string unescaped, key;
    std::vector<std::string_view> fields;

    static std::string_view at(const std::vector<std::string_view>& f, int i) {
        return i >= 0 && size_t(i) < f.size() ? f[size_t(i)] : std::string_view();
    }

    static std::vector<std::string> owned(const std::vector<std::string_view>& v) {
        return std::vector<std::string>(v.begin(), v.end());
    }

    void line(std::string_view l) {
        if (l.size() >= 2 && l.front() == '[' && l.back() == ']') {
            size_t b = l.find_first_not_of("[]"), e = l.find_last_not_of("[]");
            const std::string name =
                b == std::string_view::npos ? "" : lowerASCII(l.substr(b, e - b + 1));
            section = name == "script info"                         ? Section::scriptInfo
                      : name == "v4 styles" || name == "v4+ styles" ? Section::styles
                      : name == "events"                            ? Section::events
                                                                    : Section::other;
            return;
        }
        switch (section) {
            case Section::scriptInfo:
                return scriptInfo(l);
            case Section::styles:
                return style(l);
            case Section::events:
                return event(l);
            case Section::other:
                return;
        }
    }

    void scriptInfo(std::string_view l) {
        size_t colon = l.find(':');
        if (colon == std::string_view::npos) return;
        std::string key = lowerASCII(trimView(l.substr(0, colon)));
        if (key != "playresx" && key != "playresy") return;
        // A size below 1 is no layout at all.
        int64_t v = parseDecimal(trimView(l.substr(colon + 1))).value_or(0);
        if (v < 1) v = 0;
        (key == "playresx" ? meta.playResX : meta.playResY) = v;
    }

    void style(std::string_view l) {
        if (isAssKey(l, "Format")) {
            styleFormat = owned(assFields(l, 0));
            styleName = assFieldIndex(styleFormat, "Name");
            styleSize = assFieldIndex(styleFormat, "Fontsize");
            return;
        }
        if (!isAssKey(l, "Style")) return;
        auto f = assFields(l, int(styleFormat.size()));
        auto size = parseDecimal(trimView(at(f, styleSize)));
        if (!size || *size < 1) return;
        if (meta.fontSize == 0 || equalsDanmu(trimView(at(f, styleName)))) meta.fontSize = *size;
    }

    static bool equalsDanmu(std::string_view name) { return lowerASCII(name) == "danmu"; }

    // Escaped braces and guarded backslashes read back as written: the text itself when it
    // has no backslash, else the unescaped copy.
    std::string_view unescape(std::string_view text) {
        if (text.find('\\') == std::string_view::npos) return text;
        unescaped = assUnescapeText(text);
        return unescaped;
    }

    void event(std::string_view l) {
        if (!l.starts_with("Dialogue:") && isAssKey(l, "Format")) {
            eventFormat = owned(assFields(l, 0));
            evStart = assFieldIndex(eventFormat, "Start");
            evName = assFieldIndex(eventFormat, "Name");
            evText = assFieldIndex(eventFormat, "Text");
            return;
        }
        // The writer's lines start so; anything else is judged by the key rules.
        if (!l.starts_with("Dialogue:") && !isAssKey(l, "Dialogue")) return;
        splitFields(l, int(eventFormat.size()), fields);
        const auto& f = fields;
        auto start = fastAssClock(at(f, evStart));
        if (!start) {
            ++bad;
            return;
        }
        auto [override, restRaw] = splitAssOverride(at(f, evText));
        const OverrideScan scan = scanOverride(override);
        const bool nick = scan.nick;
        std::string_view speaker = trimView(at(f, evName));
        std::string_view nameView = speaker;
        int64_t uid = 0;
        std::string_view n, u;
        if (fastAssSpeaker(speaker, n, u)) {
            if (auto id = u.size() <= 18 ? shortDecimal(u) : parseDecimal(u)) {
                nameView = n;
                uid = *id;
            }
        }
        danmuRecord r;
        r.name.assign(nameView);
        const std::string_view rest = unescape(restRaw);
        size_t skip = 0;
        if (nick && !speaker.empty()) {
            key.assign(speaker);
            key += ':';
            size_t pos = rest.starts_with(key) ? 0 : findLinear(rest, key);
            if (pos != std::string::npos) {
                skip = pos + key.size();
            } else if (startsWithSpeaker(rest, speaker)) {
                // the nickname as the line shows it, with its commas
                r.name.assign(rest.substr(0, r.name.size()));
                skip = speaker.size() + 1;
            }
        }
        std::string_view content = trimView(rest.substr(skip));
        if (content.empty()) {
            ++bad;
            return;
        }
        r.t = *start;
        r.uid = uid;
        r.content.assign(content);
        r.lane = meta.fontSize > 0 && scan.moved ? laneFromY(scan.y, meta.fontSize, nick)
                                                 : assLane(override, meta.fontSize, nick);
        r.width = nickTextWidth(r.name, r.uid, r.content, meta.fontSize);
        records.push_back(std::move(r));
    }
};

}  // namespace

// Adds the characters of text to the count of wide ones (U+2E80 on) and narrow ones.
void countChars(std::string_view text, int64_t& wide, int64_t& narrow) {
    for (size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++narrow;
            ++i;
            continue;
        }
        Rune r = decodeRune(text, i);
        i += r.len;
        ++(r.r >= 0x2E80 ? wide : narrow);
    }
}

int64_t nickTextWidth(std::string_view name, int64_t uid, std::string_view content,
                      int64_t fontSize) {
    // No character runs across the parts: "(" and ":" cannot continue one. Every term has the
    // sign of fontSize, so the total overflows exactly where textWidth's running sum would.
    int64_t wide = 0, narrow = int64_t(std::to_string(uid).size()) + 3;  // "(" uid "):"
    countChars(name, wide, narrow);
    countChars(content, wide, narrow);
    int64_t a = 0, b = 0, w = 0;
    if (__builtin_mul_overflow(wide, fontSize, &a) ||
        __builtin_mul_overflow(narrow, fontSize / 2, &b) || __builtin_add_overflow(a, b, &w))
        return fontSize >= 0 ? std::numeric_limits<int64_t>::max()
                             : std::numeric_limits<int64_t>::min();
    return w;
}

std::optional<double> fastAssClock(std::string_view text) {
    if (auto v = handAssClock(text)) return v;
    return parseAssClock(text);
}

std::optional<double> handAssClock(std::string_view text) {
    // ^(\d+):(\d{1,2}):(\d{1,2})(?:[.,](\d{1,3}))?$ of the trimmed text
    const std::string_view t = trimView(text);
    const char* p = t.data();
    const size_t n = t.size();
    size_t i = 0;
    // Up to most digits from i; their count.
    auto digits = [&](size_t most) {
        const size_t b = i;
        while (i < n && i - b < most && isDigit(p[i])) ++i;
        return i - b;
    };
    const size_t hLen = digits(n);
    if (hLen == 0 || i >= n || p[i++] != ':') return std::nullopt;
    const size_t mAt = i, mLen = digits(2);
    if (mLen == 0 || i >= n || p[i++] != ':') return std::nullopt;
    const size_t sAt = i, sLen = digits(2);
    if (sLen == 0) return std::nullopt;
    size_t fAt = 0, fLen = 0;
    if (i < n && (p[i] == '.' || p[i] == ',')) {
        fAt = ++i;
        fLen = digits(3);
        if (fLen == 0) return std::nullopt;
    }
    if (i != n) return std::nullopt;
    const std::string_view h(p, hLen);
    std::optional<int64_t> hours = hLen <= 18 ? shortDecimal(h) : parseDecimal(h);
    if (!hours) return std::nullopt;
    double v = double(*hours) * 3600 + double(shortDecimal({p + mAt, mLen})) * 60 +
               double(shortDecimal({p + sAt, sLen}));
    static constexpr double kTens[] = {1, 10, 100, 1000};  // exactly what pow gives for them
    if (fLen > 0) v += double(shortDecimal({p + fAt, fLen})) / kTens[fLen];
    return v;
}

bool regexAssSpeaker(std::string_view speaker, std::string_view& name, std::string_view& uid) {
    re2::StringPiece n, u;
    if (!RE2::FullMatch(re2::StringPiece(speaker.data(), speaker.size()), assSpeakerRe(), &n, &u))
        return false;
    name = std::string_view(n.data(), n.size());
    uid = std::string_view(u.data(), u.size());
    return true;
}

bool fastAssSpeaker(std::string_view speaker, std::string_view& name, std::string_view& uid) {
    return handAssSpeaker(speaker, name, uid) || regexAssSpeaker(speaker, name, uid);
}

bool handAssSpeaker(std::string_view speaker, std::string_view& name, std::string_view& uid) {
    // ^(.*)\((\d+)\)$: the "(" is the one before the last run of digits; "." is no line feed.
    const size_t n = speaker.size();
    if (n >= 3 && speaker[n - 1] == ')') {
        size_t j = n - 1;
        while (j > 0 && isDigit(speaker[j - 1])) --j;
        if (j < n - 1 && j > 0 && speaker[j - 1] == '(' &&
            speaker.substr(0, j - 1).find('\n') == std::string_view::npos) {
            name = speaker.substr(0, j - 1);
            uid = speaker.substr(j, n - 1 - j);
            return true;
        }
    }
    return false;
}

int64_t fastAssLane(std::string_view override, int64_t fontSize, bool nick) {
    if (auto lane = handAssLane(override, fontSize, nick)) return *lane;
    return assLane(override, fontSize, nick);
}

std::optional<int64_t> handAssLane(std::string_view override, int64_t fontSize, bool nick) {
    if (fontSize <= 0) return std::nullopt;
    const OverrideScan o = scanOverride(override);
    if (!o.moved) return std::nullopt;
    return laneFromY(o.y, fontSize, nick);
}

Result<assParse> parseAssFile(const std::string& path) {
    FileLineReader lines;
    if (auto err = lines.open(path)) return *err;
    Parser p;
    // Room for about one record per line the size suggests, within reason.
    std::error_code ec;
    if (auto size = std::filesystem::file_size(path, ec); !ec)
        p.records.reserve(size_t(std::min<uintmax_t>(size / 128, 1 << 18)));
    std::string_view l;
    while (lines.next(l)) {
        while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        l = trimView(l);
        if (l.empty() || l[0] == ';') continue;
        p.line(l);
    }
    if (lines.error()) return *lines.error();
    if (p.meta.playResX == 0 || p.meta.playResY == 0)
        return Error("ASS 文件里没有 PlayResX / PlayResY，可能不是弹幕文件");
    if (p.meta.fontSize == 0) return Error("ASS 文件里没找到字幕字号（Style: Danmu）");
    if (p.records.empty()) {
        if (p.bad == 0) return errNoDanmu;
        return Error(goSprintf("ASS 里的 %d 行弹幕都没能解析出来", p.bad));
    }
    auto byTime = [](const danmuRecord& a, const danmuRecord& b) { return a.t < b.t; };
    // The writer's files are in time order already.
    if (!std::is_sorted(p.records.begin(), p.records.end(), byTime))
        std::stable_sort(p.records.begin(), p.records.end(), byTime);
    p.meta.startTime = nameStartNs(path);
    std::string file = fileNameOf(path);
    if (p.bad > 0) lPrintWarnf("%s 里有 %d 行弹幕没能解析出来，已跳过", file, p.bad);
    lPrintf("已从 %s 还原出 %d 条弹幕（%dx%d，字号 %d，弹幕到 %s）", file, p.records.size(),
            p.meta.playResX, p.meta.playResY, p.meta.fontSize,
            goSprintf("%.3f", p.records.back().t));
    return assParse{p.meta, std::move(p.records)};
}

}  // namespace zl
