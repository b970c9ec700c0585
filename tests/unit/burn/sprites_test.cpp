#include <gtest/gtest.h>

#include "burn/sprites.h"

namespace zl {
namespace {

danmuRecord rec(double t, int64_t width, int64_t lane = 0) {
    danmuRecord r;
    r.t = t;
    r.uid = 3;
    r.name = "n";
    r.content = "c\\Nd";
    r.lane = lane;
    r.width = width;
    return r;
}

void paint(picture& p, int x0, int y0, int w, int h, uint8_t v) {
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) {
            uint8_t* px = &p.rgba[(size_t(y) * p.width + x) * 4];
            px[0] = px[1] = px[2] = v;
            px[3] = 255;
        }
}

TEST(PlanSprites, RowsFramesAndTextTooWideForAFrame) {
    danmuMeta meta{320, 180, 30, 0};
    // Drawn, drawn, gone before the chunk, too wide for a frame.
    danmuChunk chunk{20, kOpenEnd, {rec(15, 100), rec(21, 120), rec(5, 100), rec(22, 400)}};
    auto plan = planSprites(meta, 0, 0, chunk, 0);
    EXPECT_EQ(plan.members, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(plan.rowsPerFrame, 3);  // rows of two font sizes
    EXPECT_EQ(plan.frames(), 1u);
    // The sheet shows each comment standing, escaped as in the chunk's subtitles.
    std::string ass = spriteSheetAss(plan, meta, chunk);
    EXPECT_NE(ass.find("WrapStyle: 2\n"), std::string::npos);
    EXPECT_NE(ass.find("Dialogue: 0,0:00:00.00,0:00:01.00,Danmu,n(3),20,20,2,,"
                       "{\\an7\\pos(4.000,75.000)}n(3):c\\\u2060Nd\n"),
              std::string::npos)
        << ass;

    auto big = planSprites(meta, 640, 360, chunk, 0);  // a video twice the layout
    EXPECT_DOUBLE_EQ(big.sx, 2);
    EXPECT_DOUBLE_EQ(big.anchorX() * big.sx, 4);
}

TEST(PackSprites, CropsWhatWasDrawnWithTheAvatarAndDropsClippedText) {
    danmuMeta meta{320, 180, 30, 0};
    danmuChunk chunk{0, kOpenEnd, {rec(1, 50), rec(2, 50, 1), rec(3, 50, 2)}};
    auto plan = planSprites(meta, 0, 0, chunk, 0);
    ASSERT_EQ(plan.members.size(), 3u);
    picture sheet{320, 180, std::vector<uint8_t>(320 * 180 * 4, 0)};
    paint(sheet, 6, 17, 40, 20, 200);    // row 0: anchor (4, 15)
    paint(sheet, 300, 77, 20, 20, 200);  // row 1: runs into the right edge
    // row 2: nothing drawn
    picture avatar{4, 4, std::vector<uint8_t>(4 * 4 * 4, 255)};
    int loads = 0;
    auto atlas = packSprites(
        plan,
        [&](size_t f) -> Result<picture> {
            ++loads;
            EXPECT_EQ(f, 0u);
            return sheet;
        },
        [&](size_t slot) {
            return slot == 0 ? spriteAvatar{&avatar, -10, 3} : spriteAvatar{};
        });
    ASSERT_TRUE(atlas) << atlas.error().message();
    EXPECT_EQ(loads, 1);
    ASSERT_EQ(atlas->sprites.size(), 3u);
    EXPECT_FALSE(atlas->sprites[1]);
    EXPECT_FALSE(atlas->sprites[2]);
    ASSERT_TRUE(atlas->sprites[0]);
    const auto& s = *atlas->sprites[0];
    EXPECT_TRUE(s.withAvatar);
    // Text at (+2, +2) from the anchor, the avatar at (-10, +3): the union starts at (-10, +2).
    EXPECT_EQ(s.dx, -10);
    EXPECT_EQ(s.dy, 2);
    EXPECT_EQ(s.atlas.w, 52);
    EXPECT_EQ(s.atlas.h, 20);
    // A transparent pixel around each crop.
    EXPECT_EQ(s.atlas.x, 1);
    EXPECT_EQ(s.atlas.y, 1);
    auto at = [&](int x, int y) { return atlas->atlas.at(s.atlas.x + x, s.atlas.y + y); };
    EXPECT_EQ(at(0, 1)[3], 255);   // avatar
    EXPECT_EQ(at(5, 1)[3], 0);     // the gap
    EXPECT_EQ(at(12, 0)[0], 200);  // text
    EXPECT_EQ(atlas->atlas.at(0, 0)[3], 0);

    auto bad = packSprites(plan, [](size_t) -> Result<picture> { return picture{10, 10, {}}; });
    EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace zl
