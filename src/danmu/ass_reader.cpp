#include "danmu/ass_reader.h"

#include <re2/re2.h>

#include <algorithm>

#include "core/gotext.h"
#include "core/log.h"
#include "danmu/ass_lines.h"
#include "danmu/danmu_source.h"
#include "danmu/file_lines.h"

namespace zl {
namespace {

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
    danmuMeta meta;
    std::vector<danmuRecord> records;
    int bad = 0;
    std::string section;
    std::vector<std::string> styleFormat = defaultStyleFields;
    std::vector<std::string> eventFormat = defaultEventFields;
    // Field indices of the current formats.
    int styleName = 0, styleSize = 2;
    int evStart = 1, evName = 4, evText = 9;

    static std::string_view at(const std::vector<std::string_view>& f, int i) {
        return i >= 0 && size_t(i) < f.size() ? f[size_t(i)] : std::string_view();
    }

    static std::vector<std::string> owned(const std::vector<std::string_view>& v) {
        return std::vector<std::string>(v.begin(), v.end());
    }

    void line(std::string_view l) {
        if (l.size() >= 2 && l.front() == '[' && l.back() == ']') {
            size_t b = l.find_first_not_of("[]"), e = l.find_last_not_of("[]");
            section = b == std::string_view::npos ? "" : lowerASCII(l.substr(b, e - b + 1));
            return;
        }
        if (section == "script info") {
            scriptInfo(l);
        } else if (section == "v4 styles" || section == "v4+ styles") {
            style(l);
        } else if (section == "events") {
            event(l);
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

    void event(std::string_view l) {
        if (isAssKey(l, "Format")) {
            eventFormat = owned(assFields(l, 0));
            evStart = assFieldIndex(eventFormat, "Start");
            evName = assFieldIndex(eventFormat, "Name");
            evText = assFieldIndex(eventFormat, "Text");
            return;
        }
        if (!isAssKey(l, "Dialogue")) return;
        auto f = assFields(l, int(eventFormat.size()));
        auto start = parseAssClock(at(f, evStart));
        if (!start) {
            ++bad;
            return;
        }
        auto [override, restRaw] = splitAssOverride(at(f, evText));
        bool nick = override.find("\\an7") != std::string_view::npos;
        std::string_view speaker = trimView(at(f, evName));
        std::string name(speaker);
        int64_t uid = 0;
        re2::StringPiece n, u;
        if (RE2::FullMatch(re2::StringPiece(speaker.data(), speaker.size()), assSpeakerRe(), &n,
                           &u)) {
            if (auto id = parseDecimal(std::string_view(u.data(), u.size()))) {
                name.assign(n.data(), n.size());
                uid = *id;
            }
        }
        std::string rest = assUnescapeText(restRaw);
        if (nick && !speaker.empty()) {
            std::string key = std::string(speaker) + ":";
            size_t pos = findLinear(rest, key);
            if (pos != std::string::npos) {
                rest.erase(0, pos + key.size());
            } else if (startsWithSpeaker(rest, speaker)) {
                // the nickname as the line shows it, with its commas
                name = rest.substr(0, name.size());
                rest.erase(0, speaker.size() + 1);
            }
        }
        std::string_view content = trimView(rest);
        if (content.empty()) {
            ++bad;
            return;
        }
        danmuRecord r;
        r.t = *start;
        r.uid = uid;
        r.name = std::move(name);
        r.content.assign(content);
        r.lane = assLane(override, meta.fontSize, nick);
        r.width = textWidth(speakerText(r.name, r.uid, r.content), meta.fontSize);
        records.push_back(std::move(r));
    }
};

}  // namespace

Result<assParse> parseAssFile(const std::string& path) {
    FileLineReader lines;
    if (auto err = lines.open(path)) return *err;
    Parser p;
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
    std::stable_sort(p.records.begin(), p.records.end(),
                     [](const danmuRecord& a, const danmuRecord& b) { return a.t < b.t; });
    p.meta.startTime = nameStartNs(path);
    std::string file = fileNameOf(path);
    if (p.bad > 0) lPrintWarnf("%s 里有 %d 行弹幕没能解析出来，已跳过", file, p.bad);
    lPrintf("已从 %s 还原出 %d 条弹幕（%dx%d，字号 %d，弹幕到 %s）", file, p.records.size(),
            p.meta.playResX, p.meta.playResY, p.meta.fontSize,
            goSprintf("%.3f", p.records.back().t));
    return assParse{p.meta, std::move(p.records)};
}

}  // namespace zl
