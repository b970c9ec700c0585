/*
 * Builds and cleans the base names of a live's files within byte limits. liveFileBase assembles
 * and caps the text, transFilename then makes it a path, and both shorten through cutUTF8.
 */
#include "core/file_naming.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace zl {
namespace {

// Control bytes other than CR and LF (which transFilename replaces) would reach the file name.
std::string noControls(std::string s) {
    for (char& c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\r' && c != '\n') || u == 0x7f) c = '-';
    }
    return s;
}

}  // namespace

std::string cutUTF8(std::string s, size_t max) {
    if (s.size() <= max) return s;
    // s[cut] is the first byte dropped; if it is a continuation byte, the cut moves back to that
    // character's start. Two 3-byte characters with max 4 give 3 bytes.
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
    return s;
}

std::string liveFileBase(const std::string& time, const std::string& name,
                         const std::string& title) {
    std::string head = time + " " + cutUTF8(noControls(name), kBaseStreamerNameMax) + " ";
    if (head.size() >= kBaseNameMax) return cutUTF8(head, kBaseNameMax);
    // The title gets what is left: a 19-byte time and a 60-byte name make an 81-byte head, leaving
    // 159.
    return head + cutUTF8(noControls(title), kBaseNameMax - head.size());
}

std::string transFilename(const std::string& name, const std::string& recordingDir) {
    std::string out = name;
    for (char& c : out) {
        switch (c) {
            case '<':
            case '>':
            case ':':
            case '"':
            case '/':
            case '\\':
            case '|':
            case '?':
            case '*':
            case '\r':
            case '\n':
                c = '-';
                break;
            default:
                break;
        }
    }
    out = cutUTF8(out, 250);
    if (out.empty()) return "";
    return (fs::path(recordingDir) / out).string();
}

}  // namespace zl
