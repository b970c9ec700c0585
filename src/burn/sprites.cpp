/*
 * Turns the comments of a chunk into cropped text pictures packed in one atlas. planSprites picks
 * the records and fixes the grid, spriteSheetAss writes them as standing subtitles on that grid,
 * and packSprites takes the drawn frames, cuts out what each row holds and places the crops. The
 * three share the slot, an index into plan.members: slot / rowsPerFrame is the frame and the
 * second on the sheet, slot % rowsPerFrame the row in it. So the same plan must go through all
 * steps, with the same chunk, since members holds indexes into its records.
 */
#include "burn/sprites.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/gotext.h"
#include "danmu/ass_lines.h"

namespace zl {

namespace {

constexpr double kPadPx = 4;         // left of each standing text, in video pixels
constexpr double kWidthSlack = 1.3;  // stored widths are estimates
constexpr int kAtlasWidth = 2048;

// The bounding box of alpha > 0 within rows [y0, y1) of p; w = 0 when empty.
spriteRect drawnBox(const picture& p, int y0, int y1) {
    // maxX stays -1 until a drawn pixel is met, which is how an empty band is told apart at the
    // end.
    int minX = p.width, maxX = -1, minY = -1, maxY = -1;
    y0 = std::clamp(y0, 0, p.height);
    y1 = std::clamp(y1, 0, p.height);
    for (int y = y0; y < y1; ++y) {
        const uint8_t* row = p.at(0, y);
        int first = -1, last = -1;
        for (int x = 0; x < p.width; ++x)
            if (row[x * 4 + 3] != 0) {
                if (first < 0) first = x;
                last = x;
            }
        if (first < 0) continue;
        minX = std::min(minX, first);
        maxX = std::max(maxX, last);
        if (minY < 0) minY = y;
        maxY = y;
    }
    if (maxX < 0) return {};
    return {minX, minY, maxX - minX + 1, maxY - minY + 1};
}

}  // namespace

// Rounds up, so a partly filled last frame counts: 25 members at 12 rows give (25 + 11) / 12 = 3.
// Without rows it is 0, which keeps the loop in packSprites from running at all.
size_t spritePlan::frames() const {
    return rowsPerFrame > 0 ? (members.size() + rowsPerFrame - 1) / rowsPerFrame : 0;
}

// Divided by sx so that the padding stays 4 video pixels at every scale: with sx = 0.5 this is 8
// play units, and 8 * 0.5 = 4.
double spritePlan::anchorX() const {
    return kPadPx / sx;
}

// A quarter of the pitch below the row's top, half a font size, leaving room for ink above the
// anchor. With pitch 80 and 13 rows, slot 14 is row 1: 80 + 20 = 100. Needs rowsPerFrame above 0,
// or the modulo divides by zero.
double spritePlan::anchorY(size_t slot) const {
    return double(int64_t(slot % rowsPerFrame) * pitch) + double(pitch) / 4;
}

spritePlan planSprites(const danmuMeta& meta, int frameW, int frameH, const danmuChunk& chunk,
                       double offset) {
    spritePlan plan;
    plan.frameW = frameW > 0 ? frameW : int(meta.playResX);
    plan.frameH = frameH > 0 ? frameH : int(meta.playResY);
    plan.sx = double(plan.frameW) / double(meta.playResX);
    plan.sy = double(plan.frameH) / double(meta.playResY);
    plan.pitch = meta.fontSize * 2;
    // Only whole rows count: a height of 1080 with pitch 80 gives 13, and the strip below stays
    // unused.
    plan.rowsPerFrame = plan.pitch > 0 ? int(meta.playResY / plan.pitch) : 0;
    // No row fits, so the plan stays without members and every comment is left to the renderer.
    if (plan.rowsPerFrame <= 0) return plan;
    for (size_t k = 0; k < chunk.records.size(); ++k) {
        const auto& r = chunk.records[k];
        if (!commentWindow(r, offset, chunk).drawn()) continue;
        // At sy = 1 and a frame 1920 wide, a stored width of 1000 needs 1300 + 8 = 1308 and is
        // taken; 1480 needs 1932 and is left out.
        if (double(r.width) * plan.sy * kWidthSlack + 2 * kPadPx >= double(plan.frameW)) continue;
        plan.members.push_back(k);
    }
    return plan;
}

std::string spriteSheetAss(const spritePlan& plan, const danmuMeta& meta, const danmuChunk& chunk) {
    // A chunk without records, so that the text holds only the header and the rows below are the
    // sole comments on the sheet.
    danmuChunk none{0, kOpenEnd, {}};
    std::string s = chunkAssText("sheet", meta, none, 0, 0, 0);
    for (size_t slot = 0; slot < plan.members.size(); ++slot) {
        const auto& r = chunk.records[plan.members[slot]];
        // Integer division before the conversion: with 13 rows, slots 0 to 12 show during second 0
        // and slot 13 starts second 1.
        double t = double(slot / plan.rowsPerFrame);
        s += goSprintf("Dialogue: 0,%s,%s,Danmu,%s(%d),20,20,2,,{\\an7\\pos(%.3f,%.3f)}%s\n",
                       chunkAssTime(t), chunkAssTime(t + 1), assFieldText(r.name), r.uid,
                       plan.anchorX(), plan.anchorY(slot),
                       assEscapeText(speakerText(r.name, r.uid, r.content)));
    }
    return s;
}

// The crop c (top-left at cx, cy relative to the anchor) with the avatar drawn in; the union
// of both boxes, its top-left corner returned in cx, cy.
picture withAvatar(picture c, double& cx, double& cy, const spriteAvatar& av) {
    const picture& a = *av.pix;
    int tx = int(std::lround(cx)), ty = int(std::lround(cy));
    // Both boxes are relative to the same anchor. Text of 300x40 at (3, 5) and an avatar of 60x60
    // at (-70, -5) span x from -70 to 303 and y from -5 to 55, so the result is 373x60.
    int x0 = std::min(tx, av.dx), y0 = std::min(ty, av.dy);
    int x1 = std::max(tx + c.width, av.dx + a.width),
        y1 = std::max(ty + c.height, av.dy + a.height);
    picture out{x1 - x0, y1 - y0, std::vector<uint8_t>(size_t(x1 - x0) * (y1 - y0) * 4, 0)};
    auto put = [&](const picture& p, int ox, int oy) {
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) {
                const uint8_t* s = p.at(x, y);
                // Besides saving work, this keeps oa above 0 for the division below.
                if (s[3] == 0) continue;
                uint8_t* d = &out.rgba[(size_t(oy + y) * out.width + (ox + x)) * 4];
                // source over destination, straight alpha
                double sa = s[3] / 255.0, da = d[3] / 255.0, oa = sa + da * (1 - sa);
                // Colours are weighted by their alpha and divided by the joint alpha. Black at
                // alpha 128 over opaque white gives 255 * (1 - 128/255) = 127.
                for (int k = 0; k < 3; ++k)
                    d[k] = uint8_t(std::lround((s[k] * sa + d[k] * da * (1 - sa)) / oa));
                d[3] = uint8_t(std::lround(oa * 255));
            }
    };
    put(c, tx - x0, ty - y0);
    put(a, av.dx - x0, av.dy - y0);  // the avatar in front
    // Moves the corner from the text's to the union's: in the example above cx goes from 3 to -70.
    cx += double(x0 - tx);
    cy += double(y0 - ty);
    return out;
}

// Works in two passes, since the atlas height is known only once all crops are measured. A frame
// that fails to load or has the wrong size ends the call with an error and no atlas.
Result<spriteAtlas> packSprites(const spritePlan& plan,
                                const std::function<Result<picture>(size_t)>& frame,
                                const std::function<spriteAvatar(size_t)>& avatar) {
    spriteAtlas out;
    out.sprites.resize(plan.members.size());
    struct crop {
        size_t slot;
        picture pix;
    };
    std::vector<crop> crops;
    for (size_t f = 0; f < plan.frames(); ++f) {
        auto p = frame(f);
        if (!p) return p.error();
        if (p->width != plan.frameW || p->height != plan.frameH)
            return Error(goSprintf("文字图尺寸不对：%dx%d", p->width, p->height));
        for (size_t slot = f * plan.rowsPerFrame;
             slot < std::min(plan.members.size(), (f + 1) * plan.rowsPerFrame); ++slot) {
            int row = int(slot % plan.rowsPerFrame);
            // Both bounds are floored the same way, so a row ends exactly where the next begins:
            // pitch 80 at sy = 2/3 gives rows 0 to 53 and 53 to 106.
            int y0 = int(std::floor(double(row * plan.pitch) * plan.sy));
            int y1 = int(std::floor(double((row + 1) * plan.pitch) * plan.sy));
            spriteRect box = drawnBox(*p, y0, y1);
            // Nothing drawn, or text cut by the frame's edge: the renderer draws it instead.
            if (box.w == 0 || box.x + box.w >= p->width || box.y == y0 || box.y + box.h >= y1)
                continue;
            // The pixels are copied because the frame is dropped before the next one loads.
            picture c{box.w, box.h, std::vector<uint8_t>(size_t(box.w) * box.h * 4)};
            for (int y = 0; y < box.h; ++y)
                std::memcpy(&c.rgba[size_t(y) * box.w * 4], p->at(box.x, box.y + y),
                            size_t(box.w) * 4);
            textSprite ts;
            // The anchor is converted to video pixels before subtracting. A box starting at x = 6
            // gets dx = 2, the anchor being at 4.
            ts.dx = double(box.x) - plan.anchorX() * plan.sx;
            ts.dy = double(box.y) - plan.anchorY(slot) * plan.sy;
            if (spriteAvatar av = avatar ? avatar(slot) : spriteAvatar{}; av.pix) {
                // Whole pixels between text and avatar, as overlay places them.
                ts.dx = std::round(ts.dx);
                ts.dy = std::round(ts.dy);
                c = withAvatar(std::move(c), ts.dx, ts.dy, av);
                ts.withAvatar = true;
            }
            ts.atlas.w = c.width;
            ts.atlas.h = c.height;
            // Only the size is known so far; the atlas position is filled in by the packing pass,
            // which finds the sprite again by its slot.
            out.sprites[slot] = ts;
            crops.push_back({slot, std::move(c)});
        }
    }
    // Shelf packing: left to right, a new shelf when the width is used up. Each crop keeps a
    // transparent pixel around it, so that it can be taken one row higher.
    int width = kAtlasWidth, x = 0, y = 0, shelf = 0;
    // Widened for the largest crop with its border, so each crop fits on an empty shelf and the
    // test below cannot hold at x = 0.
    for (const auto& c : crops) width = std::max(width, c.pix.width + 2);
    for (const auto& c : crops) {
        if (x + c.pix.width + 2 > width) {
            // With width 2048, crops 1000 and 900 wide bring x to 1904; one of 400 needs 402 more,
            // so it starts a shelf below the tallest of the two.
            y += shelf;
            x = shelf = 0;
        }
        auto& r = out.sprites[c.slot]->atlas;
        r.x = x + 1;
        r.y = y + 1;
        x += c.pix.width + 2;
        shelf = std::max(shelf, c.pix.height + 2);
    }
    // At least one row, so the atlas is a valid picture even when there are no crops.
    int height = std::max(1, y + shelf);
    out.atlas = picture{width, height, std::vector<uint8_t>(size_t(width) * height * 4, 0)};
    for (const auto& c : crops) {
        const auto& r = out.sprites[c.slot]->atlas;
        for (int row = 0; row < r.h; ++row)
            std::memcpy(&out.atlas.rgba[(size_t(r.y + row) * width + r.x) * 4],
                        &c.pix.rgba[size_t(row) * r.w * 4], size_t(r.w) * 4);
    }
    return out;
}

}  // namespace zl
