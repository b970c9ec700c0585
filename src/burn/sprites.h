#pragma once
// Text sprites: the subtitle renderer draws each comment's text once, standing still, on a
// transparent sheet; the crops of what it drew are packed into one atlas picture, and the
// render slides each crop across with overlay instead of having the renderer redraw moving
// text on every frame.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "burn/chunks.h"
#include "burn/picture.h"
#include "core/error.h"
#include "danmu/jsonl.h"

namespace zl {

struct spriteRect {
    int x = 0, y = 0, w = 0, h = 0;
};

// One comment's text: where it lies in the atlas (with a transparent pixel around it), and where
// the crop's top-left corner lies relative to the text's anchor point, in video pixels.
struct textSprite {
    spriteRect atlas;
    double dx = 0, dy = 0;
    bool withAvatar = false;  // the commenter's avatar is drawn into the sprite
};

// A commenter's avatar at its drawn size, and where its top-left corner lies relative to the
// text's anchor, in video pixels.
struct spriteAvatar {
    const picture* pix = nullptr;
    int dx = 0, dy = 0;
};

// How the sheet is laid out: one comment per row, rowsPerFrame rows per frame of the video's
// size, one frame per second of the sheet.
struct spritePlan {
    int frameW = 0, frameH = 0;
    double sx = 1, sy = 1;  // video pixels per play-resolution unit
    int64_t pitch = 0;      // row height in play units
    int rowsPerFrame = 0;
    std::vector<size_t> members;  // chunk record index of each row, in order
    size_t frames() const;
    // The anchor of a row in play units and in video pixels.
    double anchorX() const;
    double anchorY(size_t slot) const;
};

// The drawn comments whose text surely fits in a frame become sprites; the rest keep being
// drawn by the renderer as moving subtitles.
spritePlan planSprites(const danmuMeta& meta, int frameW, int frameH, const danmuChunk& chunk,
                       double offset);

// The sheet's subtitle text: the chunk's header and, for each row, the comment's line with its
// move replaced by a standing position.
std::string spriteSheetAss(const spritePlan& plan, const danmuMeta& meta, const danmuChunk& chunk);

struct spriteAtlas {
    picture atlas;
    // Per row of the plan; empty when nothing was drawn or the text ran off the frame.
    std::vector<std::optional<textSprite>> sprites;
};

// Measures what was drawn on each sheet frame (alpha above 0) and packs the crops, each with
// its row's avatar (pix empty: none) drawn in; frames are loaded one at a time.
Result<spriteAtlas> packSprites(const spritePlan& plan,
                                const std::function<Result<picture>(size_t)>& frame,
                                const std::function<spriteAvatar(size_t)>& avatar = {});

}  // namespace zl
