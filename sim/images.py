"""Avatar pictures: a 300 x 200 test card as PNG (written here), JPEG and WebP (made from it
with ffmpeg when available), and a broken one (a JPEG cut off after its header). Non-square
on purpose, so a client's centre crop shows. With `distinct` (the demo) every user gets a card
of its own colours instead, so viewers can be told apart in a burned video."""

import os
import shutil
import struct
import subprocess
import zlib

WIDTH, HEIGHT = 300, 200


def _png(width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # no filter
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)  # 8-bit RGB
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def _card(x, y):
    # Outer 50 columns on each side differ from the centre square a crop keeps.
    if x < 50 or x >= 250:
        return (0, 0, 255)
    return (255, (y * 255) // (HEIGHT - 1), 0)


# Background and ring colours of the per-user cards, picked by uid.
_PALETTE = [(230, 80, 70), (60, 140, 230), (70, 180, 90), (240, 180, 40), (150, 90, 210),
            (40, 180, 180), (230, 110, 170), (120, 120, 120)]


def _user_card(uid):
    back = _PALETTE[uid % len(_PALETTE)]
    ring = _PALETTE[(uid // len(_PALETTE) + uid + 3) % len(_PALETTE)]

    def pixel(x, y):
        d2 = (x - WIDTH // 2) ** 2 + (y - HEIGHT // 2) ** 2
        if d2 < 35 ** 2:
            return ring
        if d2 < 70 ** 2:
            return (255, 255, 255)
        return back
    return pixel


# A RIFF/WEBP header around junk: what a JPEG/PNG reader must refuse, when ffmpeg cannot
# make a real WebP picture.
_FALLBACK_WEBP = b"RIFF" + struct.pack("<I", 20) + b"WEBPVP8 " + struct.pack("<I", 8) + b"\0" * 8


class Avatars:
    def __init__(self, state_dir, distinct=False):
        self.state_dir = state_dir
        self.distinct = distinct
        self.own = {}  # (uid, kind) -> bytes of a user's own card
        self.png = _png(WIDTH, HEIGHT, _card)
        self.jpeg = self._convert(state_dir, "jpg", []) or self.png
        self.webp = self._convert(state_dir, "webp", ["-c:v", "libwebp"]) or _FALLBACK_WEBP
        # JPEG magic and a start of frame, then nothing: recognisable, not decodable.
        self.broken = (self.jpeg[:64] if self.jpeg.startswith(b"\xff\xd8\xff")
                       else b"\xff\xd8\xff\xe0" + b"\0" * 60)

    def _convert(self, state_dir, ext, codec, png=None, stem="avatar"):
        out = os.path.join(state_dir, stem + "." + ext)
        if os.path.exists(out):
            with open(out, "rb") as f:
                return f.read()
        ffmpeg = shutil.which("ffmpeg")
        if not ffmpeg:
            return None
        src = os.path.join(state_dir, stem + ".png")
        with open(src, "wb") as f:
            f.write(png or self.png)
        try:
            subprocess.run([ffmpeg, "-nostdin", "-loglevel", "error", "-y", "-i", src, *codec,
                            "-frames:v", "1", out], check=True, timeout=60,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(out, "rb") as f:
                return f.read()
        except (subprocess.SubprocessError, OSError):
            return None

    def _own(self, uid, kind):
        if (uid, kind) not in self.own:
            png = _png(WIDTH, HEIGHT, _user_card(uid))
            stem = "avatar_%d" % uid
            if kind == "png":
                self.own[(uid, kind)] = png
            elif kind == "jpeg":
                self.own[(uid, kind)] = self._convert(self.state_dir, "jpg", [], png, stem) or png
            else:
                self.own[(uid, kind)] = self._convert(self.state_dir, "webp", ["-c:v", "libwebp"],
                                                      png, stem)
        return self.own[(uid, kind)]

    def get(self, kind, uid=0):
        """(bytes, content type) for an avatar kind, or None when it has no picture."""
        types = {"jpeg": "image/jpeg", "png": "image/png", "webp": "image/webp"}
        if self.distinct and uid and kind in types:
            body = self._own(uid, kind)
            if body:
                return body, types[kind]
        return {
            "jpeg": (self.jpeg, "image/jpeg"),
            "png": (self.png, "image/png"),
            "webp": (self.webp, "image/webp"),
            "broken": (self.broken, "image/jpeg"),
        }.get(kind)
