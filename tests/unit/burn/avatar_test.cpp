/*
 * Checks how avatar pictures are decoded, cropped to a circle, named, looked up and kept on disk.
 * A synthetic 300 x 200 picture is the common input; its pixels follow from x and y, so a few
 * probes are enough to judge a decoder or a crop. The URL memo and its lookup function outlive a
 * test, so the test that uses them resets both when it ends. The cache tests work in a temporary
 * folder and count sleeps instead of waiting.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <webp/encode.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "burn/avatar.h"
#include "burn/picture.h"
#include "tmpdir.h"

namespace zl {
namespace {

// 300 x 200: blue outside the centred 200-column square, red with a green ramp inside.
picture card() {
    picture p{300, 200, std::vector<uint8_t>(300 * 200 * 4)};
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 300; ++x) {
            // Four bytes per pixel in R, G, B, A order with no row padding: pixel (150, 100)
            // starts at (100 * 300 + 150) * 4 = 120600.
            uint8_t* o = &p.rgba[(y * 300 + x) * 4];
            bool side = x < 50 || x >= 250;
            // y stops at 199, so the ramp fits a byte without wrapping and a green value names its
            // own source row.
            o[0] = side ? 0 : 255, o[1] = side ? 0 : uint8_t(y), o[2] = side ? 255 : 0, o[3] = 255;
        }
    return p;
}

// EXPECT is used because a fatal ASSERT needs a void function. Full chroma and quality 95 keep the
// colours within the tolerance of 12 that FormatsByContent allows.
std::string jpegOf(const picture& p) {
    tjhandle h = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    EXPECT_EQ(tjCompress2(h, p.rgba.data(), p.width, p.width * 4, p.height, TJPF_RGBA, &buf, &len,
                          TJSAMP_444, 95, 0),
              0);
    // The library allocated buf, so the bytes are copied out before tjFree releases them.
    std::string out(reinterpret_cast<char*>(buf), len);
    tjFree(buf);
    tjDestroy(h);
    return out;
}

// Lossless coding gives opaque pixels back bit for bit, so this format is compared with a
// tolerance of 0.
std::string webpOf(const picture& p) {
    uint8_t* buf = nullptr;
    size_t len = WebPEncodeLosslessRGBA(p.rgba.data(), p.width, p.height, p.width * 4, &buf);
    std::string out(reinterpret_cast<char*>(buf), len);
    WebPFree(buf);
    return out;
}

TEST(CircleAvatar, CentredSquareCropAndSoftRim) {
    // The crop keeps columns 50 to 249 and scales 200 pixels to 256, a factor of 1.28.
    auto out = circleAvatar(card(), 256);
    ASSERT_EQ(out.width, 256);
    ASSERT_EQ(out.height, 256);
    EXPECT_EQ(out.at(0, 0)[3], 0);
    EXPECT_EQ(out.at(255, 255)[3], 0);
    EXPECT_EQ(out.at(128, 128)[3], 255);
    // Within 2 pixels inside the edge: partly transparent.
    for (int x : {0, 1}) {
        EXPECT_GT(out.at(x, 128)[3], 0) << x;
        EXPECT_LT(out.at(x, 128)[3], 255) << x;
    }
    EXPECT_EQ(out.at(3, 128)[3], 255);
    // Columns 50..249 only: the blue sides never show, even at the circle's left and right.
    for (int x : {0, 2, 128, 253, 255}) {
        const uint8_t* px = out.at(x, 128);
        // At x = 0 the pixel is partly transparent, yet red must still exceed 240: colour is
        // stored without being multiplied by alpha.
        EXPECT_GT(px[0], 240) << x;
        EXPECT_LT(px[2], 10) << x;
    }
    // Rows top to bottom follow the ramp: the crop spans the full height.
    EXPECT_LT(out.at(128, 3)[1], 10);
    // Output row 252 comes from about source row 252.5 / 1.28 = 197, so green is near 197.
    EXPECT_GT(out.at(128, 252)[1], 190);
}

TEST(DecodePicture, FormatsByContent) {
    auto src = card();
    auto png = encodePng(src);
    ASSERT_TRUE(png);
    struct tc {
        const char* name;
        std::string bytes;
        bool lossy;
    } cases[] = {{"png", *png, false}, {"jpeg", jpegOf(src), true}, {"webp", webpOf(src), false}};
    for (auto& c : cases) {
        auto got = decodePicture(c.bytes);
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        EXPECT_EQ(got->width, 300) << c.name;
        EXPECT_EQ(got->height, 200) << c.name;
        // Blue at the side and red in the middle expose swapped channels. In the lossless formats
        // green 100 also exposes a flipped picture, which would give 99.
        const uint8_t* side = got->at(10, 100);
        const uint8_t* mid = got->at(150, 100);
        int tol = c.lossy ? 12 : 0;
        EXPECT_NEAR(side[2], 255, tol) << c.name;
        EXPECT_NEAR(mid[0], 255, tol) << c.name;
        EXPECT_NEAR(mid[1], 100, tol) << c.name;
    }
}

TEST(DecodePicture, RefusesBrokenAndOversized) {
    auto jpeg = jpegOf(card());
    EXPECT_FALSE(decodePicture(""));
    EXPECT_FALSE(decodePicture("GIF89a....."));
    EXPECT_FALSE(decodePicture(jpeg.substr(0, 40)));  // cut in the header
    EXPECT_FALSE(decodePicture("RIFF\x14\0\0\0WEBPVP8 \x08\0\0\0junkjunk"));
    // Pixel count checked from the header, before any pixel memory is taken.
    auto small = decodePicture(jpeg, 300 * 200 - 1);
    ASSERT_FALSE(small);
    EXPECT_NE(small.error().message().find("300x200"), std::string::npos);
    EXPECT_TRUE(decodePicture(jpeg, 300 * 200));

    // A PNG header claiming 100000 x 100000.
    auto png = *encodePng(card());
    // PNG integers are big-endian: 100000 is 0x000186A0, written as 00 01 86 A0.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) png[at + i] = char(v >> (24 - 8 * i));
    };
    put32(16, 100000);
    put32(20, 100000);
    // The IHDR checksum covers the 4-byte tag and 13 data bytes. It is renewed so that the decoder
    // gets as far as the size limit instead of stopping at a CRC mismatch.
    put32(29, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17)));
    auto huge = decodePicture(png);
    ASSERT_FALSE(huge);
    EXPECT_NE(huge.error().message().find("100000x100000"), std::string::npos)
        << huge.error().message();
}

TEST(AvatarCacheName, UidAndTwelveHexDigitsOfSha1) {
    // SHA-1("abc") = a9993e364706816aba3e...
    EXPECT_EQ(avatarCacheName(42, "abc"), "42_a9993e364706.png");
}

TEST(AvatarURLByUID, MemoisesEveryAnswerAndSkipsBadUids) {
    std::atomic<int> calls{0};
    setLookupAvatarURL([&](int64_t uid) {
        ++calls;
        return uid == 7 ? std::string("https://x/7.png") : std::string();
    });
    resetAvatarURLMemo();
    EXPECT_EQ(avatarURLByUID(0), "");
    EXPECT_EQ(avatarURLByUID(-3), "");
    EXPECT_EQ(calls, 0);
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([] {
            for (int k = 0; k < 50; ++k) {
                EXPECT_EQ(avatarURLByUID(7), "https://x/7.png");
                EXPECT_EQ(avatarURLByUID(8), "");
            }
        });
    for (auto& t : ts) t.join();
    // Racing misses may both look up; after that, never again.
    int seen = calls;
    // Two uids need at least one lookup each, and four threads that miss both make 4 * 2 = 8. The
    // empty answer for uid 8 must be remembered too, or the count would climb over the 50 rounds.
    EXPECT_GE(seen, 2);
    EXPECT_LE(seen, 8);
    avatarURLByUID(7);
    avatarURLByUID(8);
    EXPECT_EQ(calls, seen);
    // The lambda refers to the local `calls`, so it is taken out before this function returns.
    setLookupAvatarURL(nullptr);
    resetAvatarURLMemo();
}

TEST(EnsureAvatar, CachedFileNeedsNoNetworkAndBadFolderGivesNone) {
    TmpDir dir;
    std::string url = "https://127.0.0.1:1/a.png";  // nothing listens there
    std::filesystem::create_directories(dir.str("avatar_cache"));
    std::string cached = dir.str("avatar_cache/" + avatarCacheName(5, url));
    spit(cached, "png");
    int sleeps = 0;
    auto sleep = [&](std::chrono::milliseconds) { ++sleeps; };
    EXPECT_EQ(ensureAvatar(5, url, dir.str("avatar_cache"), sleep), cached);
    EXPECT_EQ(sleeps, 0);

    // A plain file in place of the parent folder makes it impossible to create the cache folder.
    spit(dir.str("file"), "x");
    EXPECT_EQ(ensureAvatar(5, url, dir.str("file/avatar_cache"), sleep), "");
    EXPECT_EQ(sleeps, 0);

    // A failing download: three attempts, no file, the user's older file kept (a burn may be
    // drawing it).
    spit(dir.str("avatar_cache/6_000000000000.png"), "old");
    // 66 begins with the same digit as 6, so a match on the uid without the underscore would take
    // this file too.
    spit(dir.str("avatar_cache/66_000000000000.png"), "other user");
    EXPECT_EQ(ensureAvatar(6, url, dir.str("avatar_cache"), sleep), "");
    EXPECT_EQ(sleeps, 3);
    EXPECT_TRUE(std::filesystem::exists(dir.str("avatar_cache/6_000000000000.png")));
    EXPECT_TRUE(std::filesystem::exists(dir.str("avatar_cache/66_000000000000.png")));
    EXPECT_FALSE(std::filesystem::exists(dir.str("avatar_cache/" + avatarCacheName(6, url))));
}

TEST(AvatarHold, HeldFilesAreNotRemoved) {
    TmpDir dir;
    std::string a = dir.str("1_a.png"), b = dir.str("1_b.png");
    spit(a, "a");
    spit(b, "b");
    {
        avatarHold held;
        ASSERT_TRUE(held.hold(a));
        EXPECT_FALSE(removeUnheld(a));
        EXPECT_TRUE(std::filesystem::exists(a));
        EXPECT_TRUE(removeUnheld(b));
        EXPECT_FALSE(std::filesystem::exists(b));
        EXPECT_FALSE(held.hold(b));  // gone: nothing to hold
    }
    EXPECT_TRUE(removeUnheld(a));  // released with the hold
    EXPECT_FALSE(std::filesystem::exists(a));
}

}  // namespace
}  // namespace zl
