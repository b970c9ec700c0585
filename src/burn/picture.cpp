/*
 * Turns JPEG, PNG and WebP bytes into RGBA pictures, four bytes a pixel with no row padding, then
 * reshapes them and encodes them as PNG. decodePicture picks a decoder by the leading bytes; the
 * decoders read the size from the header and check it before allocating pixels. circleAvatar and
 * scalePicture leave their source alone and return new pictures, which encodePng can write out.
 * The functions share no state. The stb resizer is compiled into this file as static code.
 */
#include "burn/picture.h"

#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <cmath>
#include <cstring>
#include <memory>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include <stb/stb_image_resize.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include "core/gotext.h"

namespace zl {

namespace {

// substr clamps the length, so input shorter than the prefix compares unequal.
bool startsWith(std::string_view b, std::string_view p) {
    return b.substr(0, p.size()) == p;
}

// Dividing the limit avoids computing w * h, which could overflow. With maxPixels 1000000 and h
// 1000, a width of 1000 passes and 1001 is refused. The zero test must come first, as h is the
// divisor.
Status checkSize(int64_t w, int64_t h, int64_t maxPixels) {
    if (w <= 0 || h <= 0) return Error("图片尺寸不对");
    if (w > maxPixels / h) return Error(goSprintf("图片太大（%dx%d）", w, h));
    return std::nullopt;
}

Result<picture> decodeJpeg(std::string_view b, int64_t maxPixels) {
    // The handle is destroyed on every return path; error texts are read from it before that.
    std::unique_ptr<void, int (*)(tjhandle)> h(tjInitDecompress(), tjDestroy);
    if (!h) return Error("JPEG 解码器无法初始化");
    auto* src = reinterpret_cast<const unsigned char*>(b.data());
    int w = 0, ht = 0, sub = 0, cs = 0;
    if (tjDecompressHeader3(h.get(), src, b.size(), &w, &ht, &sub, &cs) != 0)
        return Error(std::string("JPEG：") + tjGetErrorStr2(h.get()));
    if (auto e = checkSize(w, ht, maxPixels)) return *e;
    picture p{w, ht, std::vector<uint8_t>(size_t(w) * ht * 4)};
    // A non-fatal error, such as data that ends early, still returns the picture with whatever was
    // decoded.
    if (tjDecompress2(h.get(), src, b.size(), p.rgba.data(), w, w * 4, ht, TJPF_RGBA, 0) != 0 &&
        tjGetErrorCode(h.get()) == TJERR_FATAL)
        return Error(std::string("JPEG：") + tjGetErrorStr2(h.get()));
    return p;
}

Result<picture> decodePng(std::string_view b, int64_t maxPixels) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, b.data(), b.size()))
        return Error(std::string("PNG：") + img.message);
    // Frees libpng's read state when the size check or a later step returns early.
    std::unique_ptr<png_image, void (*)(png_imagep)> guard(&img, png_image_free);
    if (auto e = checkSize(img.width, img.height, maxPixels)) return *e;
    // Reading the header filled in the file's own format. Setting RGBA asks libpng to convert, and
    // it must happen before PNG_IMAGE_SIZE, which depends on the format.
    img.format = PNG_FORMAT_RGBA;
    picture p{int(img.width), int(img.height), std::vector<uint8_t>(PNG_IMAGE_SIZE(img))};
    if (!png_image_finish_read(&img, nullptr, p.rgba.data(), 0, nullptr))
        return Error(std::string("PNG：") + img.message);
    return p;
}

Result<picture> decodeWebp(std::string_view b, int64_t maxPixels) {
    auto* src = reinterpret_cast<const uint8_t*>(b.data());
    int w = 0, h = 0;
    if (!WebPGetInfo(src, b.size(), &w, &h)) return Error("WebP：文件头不对");
    if (auto e = checkSize(w, h, maxPixels)) return *e;
    picture p{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
    if (!WebPDecodeRGBAInto(src, b.size(), p.rgba.data(), p.rgba.size(), w * 4))
        return Error("WebP：数据损坏");
    return p;
}

}  // namespace

Result<picture> decodePicture(std::string_view b, int64_t maxPixels) {
    if (startsWith(b, "\xFF\xD8\xFF")) return decodeJpeg(b, maxPixels);
    if (startsWith(b, "\x89PNG\r\n\x1A\n")) return decodePng(b, maxPixels);
    // Bytes 4 to 7 hold the RIFF length and are skipped. The size test comes first because
    // substr(8, 4) throws on input shorter than 8 bytes.
    if (b.size() >= 12 && startsWith(b, "RIFF") && b.substr(8, 4) == "WEBP")
        return decodeWebp(b, maxPixels);
    return Error("不认识的图片格式");
}

// Scales the centred square of the source to size x size and cuts a soft-edged circle from it. A
// 100x60 source gives half = 30 and the 60x60 square starting at (20, 0). A source one pixel wide
// or high has half = 0 and yields a fully transparent picture.
picture circleAvatar(const picture& src, int size) {
    int w = src.width, h = src.height;
    int cx = w / 2, cy = h / 2, half = std::min(w, h) / 2;
    picture scaled{size, size, std::vector<uint8_t>(size_t(size) * size * 4)};
    if (half > 0) {
        const uint8_t* origin = src.at(cx - half, cy - half);
        // Passing the full row stride of the source lets the square be read in place, without a
        // copy. Channel 3 is named as alpha, so colours are weighted by it and transparent pixels
        // do not bleed into their neighbours.
        stbir_resize_uint8_generic(origin, 2 * half, 2 * half, w * 4, scaled.rgba.data(), size,
                                   size, size * 4, 4, 3, 0, STBIR_EDGE_CLAMP,
                                   STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr);
    }
    // Distances are fractions of the radius, and the fade is 2 pixels wide. For size 40 the radius
    // is 20, edge 0.1 and start 0.9, so a pixel at 0.95 gets about half of its alpha.
    const double radius = size * 0.5, edge = 2 / radius, start = 1 - edge;
    picture out{size, size, std::vector<uint8_t>(size_t(size) * size * 4, 0)};
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            double dx = x - size / 2 + 0.5, dy = y - size / 2 + 0.5;
            double d = std::sqrt(dx * dx + dy * dy) / radius;
            int mask = 255;
            if (d >= 1)
                mask = 0;
            else if (d > start)
                mask = int((1 - (d - start) / edge) * 255);
            if (mask == 0) continue;
            const uint8_t* s = scaled.at(x, y);
            uint8_t* o = &out.rgba[(size_t(y) * size + x) * 4];
            // Adding 127 rounds to nearest: alpha 200 under mask 127 gives 100, where plain
            // division gives 99. The colour is copied unscaled, so the result is not
            // premultiplied.
            int a = (s[3] * mask + 127) / 255;
            if (a == 0) continue;
            o[0] = s[0], o[1] = s[1], o[2] = s[2], o[3] = uint8_t(a);
        }
    }
    return out;
}

// Stretches the whole picture to w x h without keeping its proportions. An empty source gives a
// transparent picture of the asked size.
picture scalePicture(const picture& src, int w, int h) {
    picture out{w, h, std::vector<uint8_t>(size_t(w) * h * 4, 0)};
    if (src.width > 0 && src.height > 0 && w > 0 && h > 0)
        stbir_resize_uint8_generic(src.rgba.data(), src.width, src.height, src.width * 4,
                                   out.rgba.data(), w, h, w * 4, 4, 3, 0, STBIR_EDGE_CLAMP,
                                   STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr);
    return out;
}

Result<std::string> encodePng(const picture& p, bool fast) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = p.width;
    img.height = p.height;
    img.format = PNG_FORMAT_RGBA;
    if (fast) img.flags |= PNG_IMAGE_FLAG_FAST;
    // Written once into room for the worst case (a first pass only to learn the size would
    // compress it twice).
    png_alloc_size_t room = PNG_IMAGE_PNG_SIZE_MAX(img), len = room;
    std::string out(len, '\0');
    if (!png_image_write_to_memory(&img, out.data(), &len, 0, p.rgba.data(), 0, nullptr)) {
        if (len <= room) return Error(std::string("PNG 编码失败：") + img.message);
        out.assign(len, '\0');  // a zlib that needs more than its bound: the size it asked for
        if (!png_image_write_to_memory(&img, out.data(), &len, 0, p.rgba.data(), 0, nullptr))
            return Error(std::string("PNG 编码失败：") + img.message);
    }
    // Drops the unused tail of the worst-case buffer.
    out.resize(len);
    return out;
}

}  // namespace zl
