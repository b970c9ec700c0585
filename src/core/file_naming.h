#pragma once
// The names of a live's files, in one place for recording and danmu capture.
//
// liveFileBase builds the base name; transFilename makes it a path. transFilename does the one
// replacement every name gets (the eleven characters < > : " / \ | ? * CR LF become "-") and the
// 250-byte cut. liveFileBase does only what that leaves undone: other control bytes become "-",
// and the length caps that keep every sibling name within the 255 bytes of a file name:
//   name at most 60 bytes, the whole base at most 240 bytes (whole characters), so that
//   base + " (999)" (a numbered free name) + ".nick.ass" (the longest suffix) is 255 bytes at
//   most, and the copy file of a move has a fixed 32-byte name.
#include <cstddef>
#include <string>

namespace zl {

inline constexpr size_t kBaseNameMax = 240;
inline constexpr size_t kBaseStreamerNameMax = 60;

// "<time> <name> <title>" for a live's files.
std::string liveFileBase(const std::string& time, const std::string& name,
                         const std::string& title);

// The output path, without extension, for a base file name, joined to recordingDir. Empty for
// an empty name.
std::string transFilename(const std::string& name, const std::string& recordingDir);

// At most max bytes of s, cut on a UTF-8 character boundary.
std::string cutUTF8(std::string s, size_t max);

}  // namespace zl
