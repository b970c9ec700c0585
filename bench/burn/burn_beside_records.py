#!/usr/bin/python3
"""A 1080p burn run beside ten recordings: do the recordings lose anything? Starts the program
recording ten simulated lives, then runs -danmuburn (a second process, as a user would) on a
generated 1080p video, and samples every recording file's size meanwhile. A recording that
stalls (grows less often than in the same time before the burn), restarts or warns is
reported; so is the burn's wall time.

usage: bench/burn/burn_beside_records.py [--bin PATH] [--lives 10] [--video-seconds 60]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench", "site"))

from idle import start_recorder  # noqa: E402
from simsite import SimSite  # noqa: E402

VIDEO_EXT = (".flv", ".ts", ".mkv", ".mp4")


def recording_sizes(folder):
    sizes = {}
    for base, _, names in os.walk(folder):
        for n in names:
            if n.endswith(VIDEO_EXT):
                p = os.path.join(base, n)
                try:
                    sizes[p] = os.path.getsize(p)
                except OSError:
                    pass
    return sizes


def longest_still(folder, going):
    """Samples the recording files once a second while going(elapsed) holds; the longest time
    any of them did not grow."""
    t0 = time.monotonic()
    last, since, worst = recording_sizes(folder), {}, 0.0
    while going(time.monotonic() - t0):
        time.sleep(1)
        now, sizes = time.monotonic(), recording_sizes(folder)
        for p, s in sizes.items():
            if s != last.get(p):
                since[p] = now
            worst = max(worst, now - since.setdefault(p, now))
        last = sizes
    return worst


def make_burn_input(folder, seconds, comments):
    video = os.path.join(folder, "src.mp4")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=s=1920x1080:r=30:d=%d" % seconds, "-c:v", "libx264", "-preset",
                    "veryfast", "-pix_fmt", "yuv420p", video], check=True)
    danmu = os.path.join(folder, "burn.jsonl")
    with open(danmu, "w", encoding="utf-8") as f:
        f.write(json.dumps({"playResX": 1920, "playResY": 1080, "fontSize": 60,
                            "startTime": 0}) + "\n")
        for i in range(comments):
            text = "观众%d(0):弹幕测试 comment %d" % (i % 100, i)
            width = sum(60 if ord(c) >= 0x2E80 else 30 for c in text)
            f.write(json.dumps({"t": (seconds - 10) * i / comments, "uid": 0,
                                "name": "观众%d" % (i % 100), "avatar": "",
                                "content": "弹幕测试 comment %d" % i, "lane": i % 16,
                                "width": width}, ensure_ascii=False) + "\n")
    return video, danmu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.environ.get("ZELVO_BIN") or
                    os.path.join(ROOT, "build", "src", "app", "zelvolive"))
    ap.add_argument("--lives", type=int, default=10)
    ap.add_argument("--video-seconds", type=int, default=60)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        state, run, work = (os.path.join(tmp, n) for n in ("sim", "run", "work"))
        for d in (state, run, work):
            os.mkdir(d)
        video, danmu = make_burn_input(work, args.video_seconds, args.video_seconds * 8)
        site = SimSite(state)
        proc = None
        try:
            uids = list(range(6100001, 6100001 + args.lives))
            for uid in uids:
                site.control.add_streamer(uid, "主播%d" % uid)
                site.control.go_live(uid, "测试直播")
            cfg = {"uids": [{"uid": u, "danmu": False, "record": True, "bitrate": 2000}
                            for u in uids], "webPort": 0}
            proc, lines, ok = start_recorder(args.bin, run, site, cfg, "本次录制的视频保存在",
                                             len(uids))
            if not ok:
                print("not every recording started; last lines:\n" + "".join(lines[-20:]))
                return 1
            time.sleep(5)
            quiet = longest_still(run, lambda t: t < 30)  # the same measure without a burn
            before = len(lines)
            burn = subprocess.Popen([args.bin, "-config", work, "-danmuburn", danmu, "-video",
                                     video, "-out", os.path.join(work, "out.mp4")],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            t0 = time.monotonic()
            worst = longest_still(run, lambda t: burn.poll() is None)
            wall = time.monotonic() - t0
            time.sleep(3)
            new = lines[before:]
            restarts = sum("尝试重启录制" in l for l in new)
            warns = [l for l in new if "[ERROR]" in l or "[WARN]" in l]
            print("cores %d, load average %s" % (os.cpu_count(), os.getloadavg()))
            print("burn of a %d s 1080p video beside %d recordings: exit %d, %.1f s"
                  % (args.video_seconds, len(uids), burn.returncode, wall))
            print("recording files: %d, longest time without growth: %.1f s during the burn, "
                  "%.1f s in 30 s before it" % (len(recording_sizes(run)), worst, quiet))
            print("restarts: %d, warning/error lines: %d" % (restarts, len(warns)))
            for l in warns[:5]:
                print("  " + l.rstrip())
        finally:
            if proc and proc.poll() is None:
                proc.send_signal(2)
                try:
                    proc.wait(40)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            site.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
