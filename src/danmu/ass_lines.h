#pragma once
// Building blocks for reading and writing the lines of ASS danmu files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zl {

// Field names assumed when a section has no Format line.
extern const std::vector<std::string> defaultStyleFields;
extern const std::vector<std::string> defaultEventFields;

// "H:MM:SS[.fff]" in seconds ("." or "," before at most three fraction digits, any number of
// hours); nothing when the text is no ASS time.
std::optional<double> parseAssClock(std::string_view text);
// The pieces after the first ":", split at "," into at most count pieces (all when count <= 0);
// the last piece keeps further commas.
std::vector<std::string_view> assFields(std::string_view line, int count);
// The text before the first ":" equals key, ignoring case and surrounding white space.
bool isAssKey(std::string_view line, std::string_view key);
// Index of name in a Format list (trimmed, ignoring case), or -1.
int assFieldIndex(const std::vector<std::string_view>& format, std::string_view name);
int assFieldIndex(const std::vector<std::string>& format, std::string_view name);
// A leading "{...}" block (without its braces) and what follows it.
std::pair<std::string_view, std::string_view> splitAssOverride(std::string_view text);
// Lane of a line from the start y of its \move tag (0..99).
int64_t assLane(std::string_view override, int64_t fontSize, bool nick);
// The avatar's edge and the gap before the text: the room a .nick.ass line leaves in front of
// its text, where the burn draws the avatar.
inline int64_t avatarSize(int64_t fontSize) {
    return fontSize * 4 / 5;
}
inline int64_t avatarGap(int64_t fontSize) {
    return fontSize / 6;
}
// name + "(" + uid + "):" + content: the text of a .nick.ass line.
std::string speakerText(std::string_view name, int64_t uid, std::string_view content);
// fontSize per character from U+2E80 on, fontSize/2 below it (saturating).
int64_t textWidth(std::string_view text, int64_t fontSize);

// Outside text as the text of a Dialogue line: line breaks become one blank each (CR LF counts
// as one), braces are escaped so that they show as text instead of starting override tags,
// every backslash is followed by a zero-width word joiner so that none starts an escape such
// as \N, and a NUL becomes U+FFFD.
std::string assEscapeText(std::string_view text);
// The reverse for the escapes assEscapeText writes: "\{" and "\}" read as braces, the joiner
// after a backslash is dropped.
std::string assUnescapeText(std::string_view text);
// Outside text as an ASS field (the Name field): line breaks and commas become blanks.
std::string assFieldText(std::string_view text);
// The same two, appended to out.
void appendAssEscaped(std::string& out, std::string_view text);
void appendAssField(std::string& out, std::string_view text);

// The first occurrence of needle in text, in time linear in both (lines and names come from
// files: a plain search could take their product).
size_t findLinear(std::string_view text, std::string_view needle);

// White space on both ends removed (ASCII white space, as the rest of the program trims).
std::string_view trimView(std::string_view s);
// A decimal integer with an optional sign, nothing else; nothing on overflow.
std::optional<int64_t> parseDecimal(std::string_view s);

}  // namespace zl
