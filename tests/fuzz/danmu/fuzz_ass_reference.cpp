// The reader's one-pass Dialogue path against the same rules put together from the building
// blocks (assFields, splitAssOverride, the expressions, textWidth of speakerText): on any file,
// the same records, byte for byte, and the same error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "danmu/ass_lines.h"
#include "danmu/ass_reader.h"
#include "fuzz_input.h"

namespace {

using namespace zl;

// Folds only the ASCII letters, whatever the locale; the bytes of multi-byte characters pass
// through unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// An index outside the list, negative included, reads as an empty field, so a short line or a
// column the Format lacks needs no check by the callers.
std::string_view field(const std::vector<std::string_view>& f, int i) {
    return i >= 0 && size_t(i) < f.size() ? f[size_t(i)] : std::string_view();
}

// One Dialogue line; false when it counts as bad.
bool dialogue(std::string_view l, const std::vector<std::string>& format, int64_t fontSize,
              danmuRecord& r) {
    auto f = assFields(l, int(format.size()));
    auto start = parseAssClock(field(f, assFieldIndex(format, "Start")));
    if (!start) return false;
    auto [override, restRaw] = splitAssOverride(field(f, assFieldIndex(format, "Text")));
    // The literal is one backslash followed by an7. The flag decides whether the text is searched
    // for a leading speaker, and it also goes into the lane.
    const bool nick = override.find("\\an7") != std::string_view::npos;
    const std::string speaker(trimView(field(f, assFieldIndex(format, "Name"))));
    std::string name = speaker;
    int64_t uid = 0;
    std::string_view n, u;
    // Name and uid change together or not at all: if the expression matches but its number does
    // not parse, the whole speaker stays as the name and uid stays 0.
    if (regexAssSpeaker(speaker, n, u))
        if (auto id = parseDecimal(u)) name = std::string(n), uid = *id;
    // content is a view into rest from here on, so rest has to live until the record copies the
    // text.
    const std::string rest = assUnescapeText(restRaw);
    std::string_view content = rest;
    if (nick && !speaker.empty()) {
        // The speaker and its colon may stand anywhere in the text; what comes before them is
        // dropped with them.
        const size_t pos = findLinear(rest, speaker + ":");
        // Second form: the text starts with the speaker, but a space of it may stand as a comma.
        // The size test comes first so that the colon's index is inside rest. Speaker "a b" with
        // text "a,b:hi" passes, and gives name "a,b" and content "hi".
        bool commas = rest.size() > speaker.size() && rest[speaker.size()] == ':';
        for (size_t i = 0; commas && i < speaker.size(); ++i)
            commas = rest[i] == speaker[i] || (speaker[i] == ' ' && rest[i] == ',');
        if (pos != std::string::npos) {
            content = content.substr(pos + speaker.size() + 1);
        } else if (commas) {
            // Takes the spelling found in the text, cut to the length of name rather than of
            // speaker, since the uid may already be split off.
            name = rest.substr(0, name.size());
            content = content.substr(speaker.size() + 1);
        }
    }
    // Trimmed after the speaker is cut off, so a line holding a speaker and only blanks counts as
    // bad too.
    content = trimView(content);
    if (content.empty()) return false;
    r = {*start,
         uid,
         name,
         "",
         std::string(content),
         assLane(override, fontSize, nick),
         textWidth(speakerText(name, uid, content), fontSize)};
    return true;
}

Result<assParse> reference(std::string_view file) {
    assParse p;
    // Dialogue lines that gave no record; it matters only when no record is left, to tell "none"
    // from "bad".
    int bad = 0;
    std::string section;
    std::vector<std::string> styleFormat = defaultStyleFields, eventFormat = defaultEventFields;
    for (size_t at = 0; at < file.size();) {
        size_t nl = file.find('\n', at);
        // Without a further newline the length is npos and the line runs to the end of the file. A
        // final newline adds no empty line, because at then equals the size.
        std::string_view l = file.substr(at, nl == std::string_view::npos ? nl : nl - at);
        at = nl == std::string_view::npos ? file.size() : nl + 1;
        l = trimView(l);
        if (l.empty() || l[0] == ';') continue;
        if (l.size() >= 2 && l.front() == '[' && l.back() == ']') {
            // Strips every bracket at both ends: "[[Events]]" becomes "events" and "[]" becomes an
            // empty section, whose lines are ignored.
            size_t b = l.find_first_not_of("[]"), e = l.find_last_not_of("[]");
            section = b == std::string_view::npos ? "" : lower(l.substr(b, e - b + 1));
            continue;
        }
        if (section == "script info") {
            size_t colon = l.find(':');
            if (colon == std::string_view::npos) continue;
            const std::string key = lower(trimView(l.substr(0, colon)));
            int64_t v = parseDecimal(trimView(l.substr(colon + 1))).value_or(0);
            // Unreadable, zero and negative values all become 0, which counts as not given. The
            // last line wins even so: a good PlayResX followed by an unreadable one ends in the
            // layout error.
            if (v < 1) v = 0;
            if (key == "playresx") p.meta.playResX = v;
            if (key == "playresy") p.meta.playResY = v;
        } else if (section == "v4 styles" || section == "v4+ styles") {
            if (isAssKey(l, "Format")) {
                auto f = assFields(l, 0);
                styleFormat.assign(f.begin(), f.end());
            } else if (isAssKey(l, "Style")) {
                auto f = assFields(l, int(styleFormat.size()));
                auto size =
                    parseDecimal(trimView(field(f, assFieldIndex(styleFormat, "Fontsize"))));
                if (!size || *size < 1) continue;
                // The first usable size holds until a style named danmu, in any case, replaces it.
                // Sizes 40 for Default, 60 for Danmu and 20 for a later style give 60.
                if (p.meta.fontSize == 0 ||
                    lower(trimView(field(f, assFieldIndex(styleFormat, "Name")))) == "danmu")
                    p.meta.fontSize = *size;
            }
        } else if (section == "events") {
            if (!l.starts_with("Dialogue:") && isAssKey(l, "Format")) {
                auto f = assFields(l, 0);
                eventFormat.assign(f.begin(), f.end());
            } else if (isAssKey(l, "Dialogue")) {
                danmuRecord r;
                // Lane and width use the font size known at this point, so a style that follows
                // the events changes the meta but not the records already made.
                if (dialogue(l, eventFormat, p.meta.fontSize, r))
                    p.records.push_back(std::move(r));
                else
                    ++bad;
            }
        }
    }
    // The order decides which error is told when several apply. The texts are labels that the
    // entry point maps to the reader's messages.
    if (p.meta.playResX == 0 || p.meta.playResY == 0) return Error("layout");
    if (p.meta.fontSize == 0) return Error("size");
    if (p.records.empty()) return Error(bad == 0 ? "none" : "bad");
    // Must be stable: lines with equal times keep their file order, and the comparison goes index
    // by index.
    std::stable_sort(p.records.begin(), p.records.end(),
                     [](const danmuRecord& a, const danmuRecord& b) { return a.t < b.t; });
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    auto got = parseAssFile(fuzzFile(data, size));
    auto want = reference(file);
    if (bool(got) != bool(want)) __builtin_trap();
    if (!got) {
        // the same failure, told by its text
        const std::string& m = got.error().message();
        const std::string& w = want.error().message();
        // The label picks what the reader's message has to contain; "none" is compared as an error
        // value instead.
        const bool same = w == "layout" ? m.find("PlayResX") != std::string::npos
                          : w == "size" ? m.find("Danmu") != std::string::npos
                          : w == "none" ? got.error() == errNoDanmu
                                        : m.find("都没能解析出来") != std::string::npos;
        if (!same) __builtin_trap();
        return 0;
    }
    // The sizes must be equal before the loop below indexes both lists.
    if (got->meta.playResX != want->meta.playResX || got->meta.playResY != want->meta.playResY ||
        got->meta.fontSize != want->meta.fontSize || got->records.size() != want->records.size())
        __builtin_trap();
    for (size_t i = 0; i < got->records.size(); ++i) {
        const danmuRecord &a = got->records[i], &b = want->records[i];
        // Times are compared by their bits, so even 0.0 against -0.0 is a difference.
        if (std::memcmp(&a.t, &b.t, sizeof(double)) != 0 || a.uid != b.uid || a.name != b.name ||
            a.content != b.content || a.lane != b.lane || a.width != b.width || !a.avatar.empty())
            __builtin_trap();
    }
    return 0;
}
