#pragma once
// What the top-level boxes of a recorded mp4 say about it. Our mp4s are written as fragments
// behind a header (ftyp, moov) that holds no media: a file plays when its header is whole, up to
// its last whole fragment, whatever cut the writing short (a full disk, a kill).
#include <cstdint>
#include <string>

namespace zl {

struct mp4Layout {
    bool mp4 = false;          // starts with an ftyp box
    bool headerWhole = false;  // ftyp and moov whole before any media
    bool media = false;        // an mdat box with content, whole or cut short
    int64_t wholeEnd = 0;      // end of the last whole box that is not a moof waiting for its mdat
    int64_t size = 0;          // the file's size; -1 when it cannot be read
};

mp4Layout readMp4Layout(const std::string& path);

}  // namespace zl
