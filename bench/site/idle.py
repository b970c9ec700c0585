#!/usr/bin/python3
"""Whole-process CPU, memory and threads of the program following many streamers against the
simulated site, measured from outside (/proc). The cases run one after another in one run and
are printed side by side; with --anchor, the same cases of a second build (the program before a
change) interleave with them. Prints figures beside the goals and does not judge them.

usage: bench/site/idle.py [--bin PATH] [--anchor PATH] [--seconds 60] [--rounds 1]
                          [--cases 1000,5000,10000,10000:50]
A case is a streamer count, with ":N" for N of them live (recording and capturing danmu).
"""
import argparse
import json
import os
import re
import statistics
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


def proc_run_ns(pid):
    """Nanoseconds on a CPU of the threads alive now, from their schedstat (finer than ticks)."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            continue  # the thread ended
    return total


def start_recorder(binary, run, site, cfg, pattern, count, timeout=300, preexec_fn=None):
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


# streamers -> (cpu % of one core, MB): the goals of an idle program
GOALS = {1000: (0.05, 30.0), 10000: (0.5, 120.0)}


def run_case(binary, count, live, seconds):
    """One program following `count` streamers, `live` of them live. Returns its figures, or
    None when it did not start."""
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
            for uid in uids[:live]:
                site.control.go_live(uid, "直播%d" % uid)
            cfg = {"uids": [{"uid": u, "danmu": True, "record": True} for u in uids],
                   "webPort": 0}
            t0 = time.monotonic()
            proc, lines, ok = start_recorder(binary, run, site, cfg, "开始监听.*的直播状态",
                                             len(uids))
            if not ok:
                print("the cycles did not all start; last lines:\n" + "".join(lines[-20:]))
                return None
            startup = time.monotonic() - t0
            time.sleep(5)  # let start-up settle (and the lives start)
            cpu0, ns0, w0 = proc_cpu_seconds(proc.pid), proc_run_ns(proc.pid), time.monotonic()
            rss_peak = threads_peak = 0
            while time.monotonic() - w0 < seconds:
                time.sleep(1)
                rss_peak = max(rss_peak, proc_status(proc.pid, "VmRSS"))
                threads_peak = max(threads_peak, proc_status(proc.pid, "Threads"))
            cpu1, ns1, w1 = proc_cpu_seconds(proc.pid), proc_run_ns(proc.pid), time.monotonic()
            span = w1 - w0
            return {
                "startup": startup,
                # ticks count threads that ended too; schedstat is finer for the ones still here
                "cpu": max((cpu1 - cpu0) / span, (ns1 - ns0) / 1e9 / span) * 100,
                "rss": rss_peak / 1024,
                "threads": threads_peak,
                "errors": sum(1 for l in lines if "[ERROR]" in l),
                "load": os.getloadavg()[0],
            }
        finally:
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()
            site.stop()


def parse_case(text):
    count, _, live = text.partition(":")
    return int(count), int(live or 0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.environ.get("ZELVO_BIN") or
                    os.path.join(ROOT, "build", "src", "app", "zelvolive"))
    ap.add_argument("--anchor", help="a second build to run the same cases with, interleaved")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--cases", default="1000,5000,10000,10000:50",
                    help="comma-separated counts, COUNT:LIVE for some of them live")
    args = ap.parse_args()
    cases = [parse_case(c) for c in args.cases.split(",") if c.strip()]
    builds = [("program", args.bin)] + ([("anchor", args.anchor)] if args.anchor else [])
    results = {}
    status = 0
    for r in range(args.rounds):
        for case in cases:
            for name, binary in builds:
                fig = run_case(binary, case[0], case[1], args.seconds)
                if fig is None:
                    status = 1
                    continue
                results.setdefault((name, case), []).append(fig)
                print("round %d, %s, %d streamers (%d live): cpu %.3f %%, rss %.1f MB, "
                      "threads %d, load %.1f" % (r + 1, name, case[0], case[1], fig["cpu"],
                                                 fig["rss"], fig["threads"], fig["load"]),
                      flush=True)
    print("\n== %.0f-second windows, %d round(s); median over the rounds, load = 1-minute load "
          "average at the end of each window" % (args.seconds, args.rounds))
    print("%-8s %-14s %10s %9s %8s %9s %7s %6s   %s" % (
        "build", "streamers", "cpu %", "rss MB", "threads", "start s", "load", "errors", "goal"))
    for case in cases:
        for name, _ in builds:
            figs = results.get((name, case))
            if not figs:
                continue

            def med(key):
                return statistics.median(f[key] for f in figs)
            goal = GOALS.get(case[0]) if case[1] == 0 else None
            print("%-8s %-14s %10.3f %9.1f %8d %9.1f %7.1f %6d   %s" % (
                name, "%d (%d live)" % case, med("cpu"), med("rss"), med("threads"),
                med("startup"), med("load"), max(f["errors"] for f in figs),
                "cpu < %.2f %%, rss < %.0f MB" % goal if goal else ""))
    print("goal for threads: the same for every count of idle streamers")
    return status


if __name__ == "__main__":
    sys.exit(main())
