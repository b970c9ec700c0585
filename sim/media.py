"""Live video streams: FLV over HTTPS on the media port, at the URLs start-play lists
(/flv/<liveId>/<quality>.flv, lowest quality first).

Each quality is a short clip made once by ffmpeg from its test sources (a test picture and a
sine tone, H.264 and AAC), a different picture size per quality so a recording shows which one
it got. The sizes are small for the tests; `--hd` (the demo) streams up to 1280x720 at 25 fps.
A connection receives the FLV header, the metadata and codec headers, a burst of the first
seconds, then the clip's frames again and again in real time with timestamps running on, like a
live stream.

What the control API can do to a live (see control.py): abort its stream connections while the
live stays on (streamdrop), make its stream URLs answer 503 for a while (streamrefuse), keep its
connections open but send nothing for a while (streamstall); when the live ends its streams end
with it.
"""

import asyncio
import atexit
import shutil
import struct
import tempfile
import time

from aiohttp import web

# quality (as in the URL) -> (width, height, video Kbps), at FPS frames a second
QUALITY_PICTURES = {
    "standard": (160, 90, 120),
    "high": (192, 108, 160),
    "super": (256, 144, 220),
    "blue_ray": (320, 180, 300),
}
FPS = 10
# What a real live looks like, for a newcomer watching the demo's result.
HD_PICTURES = {
    "standard": (640, 360, 800),
    "high": (854, 480, 1200),
    "super": (1024, 576, 1800),
    "blue_ray": (1280, 720, 2500),
}
HD_FPS = 25
CLIP_SECONDS = 4
# Sent at once when a connection opens, as a live CDN sends its buffer: a reader that probes the
# first seconds of a stream (ffmpeg probes five) starts writing at once instead of seconds later.
BURST_MS = 5000
FFMPEG = "ffmpeg"

TAG_AUDIO, TAG_VIDEO, TAG_SCRIPT = 8, 9, 18


class Clip:
    """One FLV file split into its leading headers and its timed frames."""

    def __init__(self, data, fps):
        if data[:3] != b"FLV":
            raise ValueError("not an FLV file")
        offset = struct.unpack(">I", data[5:9])[0]
        self.file_header = data[:offset] + b"\x00\x00\x00\x00"
        self.headers = []   # raw tags sent once per connection (timestamp 0)
        self.frames = []    # (timestamp ms, tag type, tag body)
        pos = offset + 4
        while pos + 11 <= len(data):
            kind = data[pos] & 0x1F
            size = int.from_bytes(data[pos + 1:pos + 4], "big")
            ts = int.from_bytes(data[pos + 4:pos + 7], "big") | (data[pos + 7] << 24)
            body = data[pos + 11:pos + 11 + size]
            pos += 11 + size + 4
            if len(body) < size:
                break
            codec_header = kind in (TAG_AUDIO, TAG_VIDEO) and len(body) > 1 and body[1] == 0
            if kind == TAG_SCRIPT or codec_header:
                self.headers.append(_tag(kind, 0, body))
            elif kind in (TAG_AUDIO, TAG_VIDEO):
                self.frames.append((ts, kind, body))
        if not self.frames:
            raise ValueError("FLV clip without frames")
        self.duration_ms = max(ts for ts, _, _ in self.frames) + 1000 // fps


def _tag(kind, ts, body):
    head = bytes([kind]) + len(body).to_bytes(3, "big") + (ts & 0xFFFFFF).to_bytes(3, "big")
    head += bytes([(ts >> 24) & 0xFF]) + b"\x00\x00\x00"
    return head + body + struct.pack(">I", 11 + len(body))


class Media:
    def __init__(self, state, hd=False):
        self.state = state
        self.pictures, self.fps = (HD_PICTURES, HD_FPS) if hd else (QUALITY_PICTURES, FPS)
        self.clips = {}
        self.locks = {q: asyncio.Lock() for q in QUALITY_PICTURES}
        self.folder = None

    async def clip(self, quality):
        async with self.locks[quality]:
            if quality not in self.clips:
                self.clips[quality] = Clip(await self._make_clip(quality), self.fps)
            return self.clips[quality]

    async def _make_clip(self, quality):
        if self.folder is None:
            self.folder = tempfile.mkdtemp(prefix="zelvosim-media-")
            atexit.register(shutil.rmtree, self.folder, True)
        w, h, kbps = self.pictures[quality]
        fps = self.fps
        out = "%s/%s.flv" % (self.folder, quality)
        proc = await asyncio.create_subprocess_exec(
            FFMPEG, "-hide_banner", "-loglevel", "error", "-y",
            "-f", "lavfi", "-i", "testsrc=size=%dx%d:rate=%d" % (w, h, fps),
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050",
            "-t", str(CLIP_SECONDS),
            "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
            "-g", str(fps), "-pix_fmt", "yuv420p", "-b:v", "%dk" % kbps,
            "-c:a", "aac", "-b:a", "32k", "-ar", "22050", "-ac", "1",
            "-flvflags", "no_duration_filesize", "-f", "flv", out,
            stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.DEVNULL,
            stderr=asyncio.subprocess.PIPE)
        _, err = await proc.communicate()
        if proc.returncode != 0:
            raise RuntimeError("ffmpeg could not make the %s clip: %s" % (quality, err.decode()))
        with open(out, "rb") as f:
            return f.read()

    def find_live(self, live_id):
        for uid in self.state.streamers:
            user = self.state.users.get(uid)
            if user is not None and user.live is not None and user.live.live_id == live_id:
                return user
        return None

    async def serve(self, request):
        live_id = request.match_info["live"]
        quality = request.match_info["quality"]
        if quality not in QUALITY_PICTURES:
            raise web.HTTPNotFound(text="no such quality")
        user = self.find_live(live_id)
        if user is None:
            raise web.HTTPNotFound(text="no such live")
        live = user.live
        if time.monotonic() < live.stream_refused_until:
            raise web.HTTPServiceUnavailable(text="stream not available")
        clip = await self.clip(quality)

        resp = web.StreamResponse(headers={"Content-Type": "video/x-flv"})
        await resp.prepare(request)
        transport = request.transport
        live.stream_conns.add(transport)
        live.stream_served += 1
        try:
            await resp.write(clip.file_header + b"".join(clip.headers))
            start = time.monotonic()
            loop = 0
            while True:
                base = loop * clip.duration_ms
                i = 0
                while i < len(clip.frames):
                    # Every frame that is due goes out in one write.
                    due = base + clip.frames[i][0]
                    wait = start + (due - BURST_MS) / 1000.0 - time.monotonic()
                    if wait > 0:
                        await asyncio.sleep(wait)
                    if user.live is not live or transport.is_closing():
                        return await _finish(resp)
                    if time.monotonic() < live.stream_stalled_until:
                        await asyncio.sleep(0.05)
                        continue
                    now_ms = (time.monotonic() - start) * 1000.0 + BURST_MS
                    batch = []
                    while i < len(clip.frames) and base + clip.frames[i][0] <= now_ms:
                        ts, kind, body = clip.frames[i]
                        batch.append(_tag(kind, base + ts, body))
                        i += 1
                    if not batch:
                        ts, kind, body = clip.frames[i]
                        batch.append(_tag(kind, base + ts, body))
                        i += 1
                    await resp.write(b"".join(batch))
                loop += 1
        except ConnectionError:
            return resp
        finally:
            live.stream_conns.discard(transport)


async def _finish(resp):
    try:
        await resp.write_eof()
    except ConnectionError:
        pass
    return resp


def make_app(state, hd=False):
    media = Media(state, hd)
    app = web.Application()
    app.router.add_get("/flv/{live}/{quality}.flv", media.serve)
    return app
