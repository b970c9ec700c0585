#pragma once
// Avatar pictures: decoding of untrusted JPEG, PNG and WebP bytes with size limits checked
// before any pixel memory is taken, the round crop, and PNG output.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zl {

// 8-bit RGBA, not premultiplied, rows packed.
struct picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
    const uint8_t* at(int x, int y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

// Larger pictures are refused before decoding: an avatar never needs more.
inline constexpr int64_t kMaxAvatarPixels = 4096 * 4096;

// Decodes JPEG, PNG or WebP, recognised by their leading bytes.
Result<picture> decodePicture(std::string_view bytes, int64_t maxPixels = kMaxAvatarPixels);

// The largest centred square of src, scaled to size x size with Catmull-Rom and cut to a
// circle with a 2-pixel soft rim; transparent outside.
picture circleAvatar(const picture& src, int size);

// src scaled to w x h (Catmull-Rom, alpha-weighted).
picture scalePicture(const picture& src, int w, int h);

// fast: less compression, for pictures read back at once.
Result<std::string> encodePng(const picture& p, bool fast = false);

}  // namespace zl
