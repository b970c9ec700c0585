#!/usr/bin/python3
"""The program's own CPU, threads and memory while it records several simulated lives at once
(real ffmpeg, one per live; ffmpeg's CPU is not counted). Prints figures and the samples taken
through the window, so growth of threads or memory shows; it does not judge them.

usage: bench/record/record_10.py [--bin PATH] [--seconds 600] [--lives 10] [--sample 30]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench", "site"))

from idle import proc_cpu_seconds, proc_status, start_recorder  # noqa: E402
from simsite import SimSite  # noqa: E402


def children_named(pid, name):
    out = []
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % p) as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        if ppid == pid and comm == name:
            out.append(int(p))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.environ.get("ZELVO_BIN") or
                    os.path.join(ROOT, "build", "src", "app", "zelvolive"))
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--lives", type=int, default=10)
    ap.add_argument("--sample", type=float, default=30)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        state = os.path.join(tmp, "sim")
        os.mkdir(state)
        run = os.path.join(tmp, "run")
        os.mkdir(run)
        site = SimSite(state)
        proc = None
        try:
            uids = list(range(6000001, 6000001 + args.lives))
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
            time.sleep(5)  # let start-up settle
            ffmpegs = children_named(proc.pid, "ffmpeg")
            print("recordings: %d, ffmpeg children: %d" % (len(uids), len(ffmpegs)))
            cpu0, w0 = proc_cpu_seconds(proc.pid), time.monotonic()
            print("%8s %10s %8s %9s" % ("t (s)", "cpu %", "threads", "rss (MB)"))
            last_cpu, last_t = cpu0, w0
            samples = []
            while time.monotonic() - w0 < args.seconds:
                time.sleep(min(args.sample, max(0.1, args.seconds - (time.monotonic() - w0))))
                c, t = proc_cpu_seconds(proc.pid), time.monotonic()
                th, rss = proc_status(proc.pid, "Threads"), proc_status(proc.pid, "VmRSS")
                samples.append((th, rss))
                print("%8.0f %10.3f %8d %9.1f" % (t - w0, (c - last_cpu) / (t - last_t) * 100,
                                                   th, rss / 1024), flush=True)
                last_cpu, last_t = c, t
            cpu1, w1 = proc_cpu_seconds(proc.pid), time.monotonic()
            total = (cpu1 - cpu0) / (w1 - w0) * 100
            print("window: %.0f s" % (w1 - w0))
            print("cpu: %.3f %% of one core in all, %.4f %% per recording (%.2f s)"
                  % (total, total / len(uids), cpu1 - cpu0))
            print("threads: %d at the first sample, %d at the last"
                  % (samples[0][0], samples[-1][0]))
            print("rss: %.1f MB at the first sample, %.1f MB at the last, %.1f MB high-water mark"
                  % (samples[0][1] / 1024, samples[-1][1] / 1024,
                     proc_status(proc.pid, "VmHWM") / 1024))
            alive = children_named(proc.pid, "ffmpeg")
            print("ffmpeg children still recording: %d" % len(alive))
            restarts = sum("尝试重启录制" in l for l in lines)
            errors = [l for l in lines if "[ERROR]" in l or "[WARN]" in l]
            print("restarts: %d, warning/error lines: %d" % (restarts, len(errors)))
            for l in errors[:5]:
                print("  " + l.rstrip())
        finally:
            if proc and proc.poll() is None:
                # A normal quit stops every ffmpeg with "q"; a kill would leave them running.
                leftovers = children_named(proc.pid, "ffmpeg")
                proc.send_signal(2)
                try:
                    proc.wait(40)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
                for pid in leftovers:
                    try:
                        os.kill(pid, 9)
                    except ProcessLookupError:
                        pass
            site.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
