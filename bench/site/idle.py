#!/usr/bin/python3
"""Whole-process CPU and memory of the program following many streamers, none live, against the
simulated site, measured from outside (/proc). One run per count given; prints figures beside
the goals and does not judge them.

usage: bench/site/idle.py [--bin PATH] [--seconds 60] [--streamers 200,1000]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from simsite import SimSite  # noqa: E402


def proc_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick  # utime + stime


def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])  # kB
    return 0


def start_recorder(binary, run, site, cfg, pattern, count, timeout=120, preexec_fn=None):
    """Writes cfg as config.json in run and starts the program against the site; waits until
    `count` output lines match `pattern`. Returns (process, lines, started). preexec_fn runs
    in the child before the program (limits, for example)."""
    with open(os.path.join(run, "config.json"), "w") as f:
        json.dump(cfg, f)
    env = dict(os.environ, TZ="Asia/Shanghai", **site.env)
    proc = subprocess.Popen([binary, "-config", run, "-record", run],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, env=env, preexec_fn=preexec_fn)
    lines = []
    started = threading.Event()

    def pump():
        rx = re.compile(pattern)
        n = 0
        for raw in proc.stdout:
            line = raw.decode("utf-8", "replace")
            lines.append(line)
            if rx.search(line):
                n += 1
                if n == count:
                    started.set()

    threading.Thread(target=pump, daemon=True).start()
    return proc, lines, started.wait(timeout)


# streamers -> (cpu % of one core, MB): the goals for an idle program
GOALS = {1000: (1.0, 40.0)}


def run_case(binary, count, seconds):
    with tempfile.TemporaryDirectory() as tmp:
        state = os.path.join(tmp, "sim")
        os.mkdir(state)
        run = os.path.join(tmp, "run")
        os.mkdir(run)
        site = SimSite(state)
        proc = None
        try:
            uids = list(range(5000001, 5000001 + count))
            for uid in uids:
                site.control.add_streamer(uid, "主播%d" % uid)
            cfg = {"uids": [{"uid": u, "danmu": True, "record": True} for u in uids],
                   "webPort": 0}
            t0 = time.monotonic()
            proc, lines, ok = start_recorder(binary, run, site, cfg, "开始监听.*的直播状态",
                                             len(uids))
            if not ok:
                print("the cycles did not all start; last lines:\n" + "".join(lines[-20:]))
                return 1
            print("== %d streamers, none live" % count)
            print("start-up: %.1f s" % (time.monotonic() - t0))
            time.sleep(2)  # let start-up settle
            cpu0, w0 = proc_cpu_seconds(proc.pid), time.monotonic()
            rss_peak = 0
            while time.monotonic() - w0 < seconds:
                time.sleep(1)
                rss_peak = max(rss_peak, proc_status(proc.pid, "VmRSS"))
            cpu1, w1 = proc_cpu_seconds(proc.pid), time.monotonic()
            threads = proc_status(proc.pid, "Threads")
            cpu = (cpu1 - cpu0) / (w1 - w0) * 100
            goal = GOALS.get(count)
            print("window: %.0f s" % (w1 - w0))
            print("cpu: %.2f %% of one core (%.2f s)%s" % (
                cpu, cpu1 - cpu0, "  [goal: under %.0f %%]" % goal[0] if goal else ""))
            print("rss: %.1f MB now, %.1f MB peak in the window, %.1f MB high-water mark%s"
                  % (proc_status(proc.pid, "VmRSS") / 1024, rss_peak / 1024,
                     proc_status(proc.pid, "VmHWM") / 1024,
                     "  [goal: under %.0f MB]" % goal[1] if goal else ""))
            print("threads: %d" % threads)
            errors = [l for l in lines if "[ERROR]" in l]
            print("error lines: %d" % len(errors))
            for l in errors[:5]:
                print("  " + l.rstrip())
        finally:
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()
            site.stop()
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.environ.get("ZELVO_BIN") or
                    os.path.join(ROOT, "build", "src", "app", "zelvolive"))
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--streamers", default="200,1000",
                    help="comma-separated streamer counts, one run each")
    args = ap.parse_args()
    status = 0
    for count in [int(c) for c in args.streamers.split(",") if c.strip()]:
        status |= run_case(args.bin, count, args.seconds)
    return status


if __name__ == "__main__":
    sys.exit(main())
