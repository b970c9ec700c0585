#!/usr/bin/python3
"""What recording an mp4 as fragments costs and what a kill loses, beside the plain mp4.

Runs ffmpeg with the recorder's arguments against one simulated live, both ways: a clean run
stopped with "q" (ffmpeg's CPU, bytes it wrote, file size), and runs killed with SIGKILL at a
random moment (whether ffprobe still reads the file, and how many seconds and bytes of what was
received are missing from it). The site sends its first 5 seconds at once, then real time.

usage: bench/record/kill_safe.py [--seconds 30] [--kills 5] [--seed 1]
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from simsite import SimSite  # noqa: E402

BURST = 5.0
BASE = ["-y", "-rw_timeout", "20000000", "-timeout", "20000000"]
MODES = {
    "plain mp4": [],
    "fragmented mp4": ["-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                       "-flush_packets", "1"],
}


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def io(pid):
    out = {}
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            k, v = line.split(":")
            out[k] = int(v)
    return out


def probe(path):
    p = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                        "json", path], capture_output=True, timeout=60)
    if p.returncode != 0:
        return None
    return float(json.loads(p.stdout)["format"].get("duration", 0))


def start(url, extra, out):
    return subprocess.Popen(["ffmpeg"] + BASE + ["-i", url, "-c", "copy"] + extra + [out],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def wait_file(path, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if os.path.exists(path):
            return
        time.sleep(0.02)
    raise RuntimeError("ffmpeg made no file")


def clean_run(url, extra, out, seconds):
    p = start(url, extra, out)
    wait_file(out)
    t0 = time.monotonic()
    time.sleep(seconds)
    # /proc/<pid>/io is gone once the process is reaped: read it just before the stop.
    cpu, wrote = cpu_seconds(p.pid), io(p.pid)
    p.stdin.write(b"q")
    p.stdin.flush()
    p.wait(30)
    took = time.monotonic() - t0
    return cpu / took * 100, wrote["write_bytes"] or wrote["wchar"], os.path.getsize(out), probe(out)


def killed_run(url, extra, out, rnd):
    p = start(url, extra, out)
    wait_file(out)
    t0 = time.monotonic()
    time.sleep(rnd.uniform(5, 15))
    p.kill()
    took = time.monotonic() - t0
    p.wait()
    return took, os.path.getsize(out), probe(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--kills", type=int, default=5)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rnd = random.Random(args.seed)
    with tempfile.TemporaryDirectory() as tmp:
        state = os.path.join(tmp, "sim")
        os.mkdir(state)
        site = SimSite(state)
        try:
            site.control.add_streamer(7001, "基准")
            live = site.control.go_live(7001, "测试")
            url = "https://127.0.0.1:%d/flv/%s/blue_ray.flv" % (site.ports["media"], live)
            for mode, extra in MODES.items():
                cpu, wrote, size, dur = clean_run(url, extra, os.path.join(tmp, "clean.mp4"),
                                                  args.seconds)
                rate = size / dur if dur else 0
                print("%s, clean %.0f s run: ffmpeg cpu %.2f %% of a core, wrote %d bytes, "
                      "file %d bytes, %.1f s of media (%.0f bytes/s)"
                      % (mode, args.seconds, cpu, wrote, size, dur or 0, rate))
                lost = []
                unreadable = 0
                for i in range(args.kills):
                    out = os.path.join(tmp, "kill%d.mp4" % i)
                    took, size, dur = killed_run(url, extra, out, rnd)
                    if dur is None:
                        unreadable += 1
                        lost.append((took, size, took + BURST))
                    else:
                        lost.append((took, size, max(0.0, took + BURST - dur)))
                    os.remove(out)
                secs = [l[2] for l in lost]
                print("  %d kills at 5-15 s: %d unreadable; lost %.1f s on average (%.1f s at "
                      "most), about %.0f bytes per kill"
                      % (args.kills, unreadable, sum(secs) / len(secs), max(secs),
                         sum(secs) / len(secs) * rate))
        finally:
            site.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
