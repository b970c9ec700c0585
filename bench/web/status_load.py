#!/usr/bin/python3
"""GET /api/status under a steady keep-alive load while the program follows many streamers
(none live) against the simulated site. Prints the latency of the answers, the program's CPU
and RSS, and the CPU of everything but the web threads with and without the load (the
monitoring cycles' idle cost). With --hostile the program runs under an open-file limit of
1024 and the same load runs twice, side by side: alone, then during a flood of 1,500
connections (most pipelining requests for the page and never reading) with idle and
wrong-token clients. Figures only; nothing is judged.

usage: bench/web/status_load.py [--bin PATH] [--client PATH] [--streamers 1000] [--rate 1000]
                                [--seconds 60] [--conns 4] [--hostile]
The large case: --streamers 10000 --rate 100.
"""
import argparse
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench", "site"))

from idle import proc_cpu_seconds, proc_status, start_recorder  # noqa: E402
from simsite import SimSite  # noqa: E402
from webui import flood  # noqa: E402

TOKEN = "bench-token-0123456789"
WEB_THREADS = ("web-loop", "web-work")


def thread_cpu(pid):
    """(web threads, all other threads) CPU seconds so far."""
    tick = os.sysconf("SC_CLK_TCK")
    web = other = 0.0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # the thread ended
        secs = (int(fields[11]) + int(fields[12])) / tick
        if name in WEB_THREADS:
            web += secs
        else:
            other += secs
    return web, other


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def window(pid, seconds, during=None):
    """CPU of the program and of its non-web threads over a window, and its peak RSS."""
    cpu0, (w0, o0), t0 = proc_cpu_seconds(pid), thread_cpu(pid), time.monotonic()
    rss0 = proc_status(pid, "VmRSS")
    peak = rss0
    proc = during() if during else None
    while (proc.poll() is None) if proc else (time.monotonic() - t0 < seconds):
        time.sleep(0.5)
        peak = max(peak, proc_status(pid, "VmRSS"))
    cpu1, (w1, o1), t1 = proc_cpu_seconds(pid), thread_cpu(pid), time.monotonic()
    span = t1 - t0
    return {"span": span, "cpu": (cpu1 - cpu0) / span * 100, "web": (w1 - w0) / span * 100,
            "other": (o1 - o0) / span * 100, "rss0": rss0 / 1024,
            "rss1": proc_status(pid, "VmRSS") / 1024, "peak": peak / 1024, "client": proc}


FLOOD, FLOOD_PIPELINED = 1500, 1200
# The hostile clients come from another loopback address than the measured load, as an
# attacker would: the per-address rules then judge them alone.
HOSTILE_FROM = ("127.0.0.2", 0)


def limit_files():
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))


def start_hostile(port, stop, counts):
    """The flood, 200 idle keep-alive connections and 50 clients sending wrong tokens in a
    loop."""
    lock = threading.Lock()
    idle = flood(port, FLOOD, FLOOD_PIPELINED, HOSTILE_FROM[0])
    for _ in range(200):
        c = socket.create_connection(("127.0.0.1", port), source_address=HOSTILE_FROM)
        c.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")  # one answer, then it idles
        idle.append(c)

    def wrong():
        while not stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=10,
                                              source_address=HOSTILE_FROM) as c:
                    c.sendall(b"GET /api/status HTTP/1.1\r\nHost: x\r\n"
                              b"Authorization: Bearer wrong\r\nConnection: close\r\n\r\n")
                    data = b""
                    while True:
                        chunk = c.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                code = data[9:12].decode() or "none"
            except OSError:
                code = "error"
            with lock:
                counts[code] = counts.get(code, 0) + 1

    threads = [threading.Thread(target=wrong) for _ in range(50)]
    for t in threads:
        t.start()

    def closer():
        stop.wait()
        for c in idle:
            c.close()
    threads.append(threading.Thread(target=closer))
    threads[-1].start()
    return threads


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.environ.get("ZELVO_BIN") or
                    os.path.join(ROOT, "build", "src", "app", "zelvolive"))
    ap.add_argument("--client", default=os.path.join(ROOT, "build", "bench", "web",
                                                     "web_status_client"))
    ap.add_argument("--streamers", type=int, default=1000)
    ap.add_argument("--rate", type=float, default=1000)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--conns", type=int, default=4)
    ap.add_argument("--hostile", action="store_true",
                    help="under 1024 open files, run the load alone and then during a flood of "
                         "1500 connections, 200 idle ones and 50 wrong-token clients")
    args = ap.parse_args()
    if args.hostile:  # the flood's sockets are ours; the program gets 1024 files
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    with tempfile.TemporaryDirectory() as tmp:
        state, run = os.path.join(tmp, "sim"), os.path.join(tmp, "run")
        os.mkdir(state)
        os.mkdir(run)
        site = SimSite(state)
        proc = None
        try:
            uids = list(range(5000001, 5000001 + args.streamers))
            for uid in uids:
                site.control.add_streamer(uid, "主播%d" % uid)
            port = free_port()
            cfg = {"uids": [{"uid": u, "danmu": True, "record": True} for u in uids],
                   "webPort": port, "authToken": TOKEN}
            proc, lines, ok = start_recorder(args.bin, run, site, cfg, "开始监听.*的直播状态",
                                             len(uids),
                                             preexec_fn=limit_files if args.hostile else None)
            if not ok:
                print("the cycles did not all start; last lines:\n" + "".join(lines[-20:]))
                return 1
            time.sleep(2)  # let start-up settle
            # One warm-up second so the first answers' allocations are not counted as growth.
            subprocess.run([args.client, str(port), TOKEN, "200", "1", "1"], check=True,
                           stdout=subprocess.DEVNULL)
            base = window(proc.pid, min(args.seconds, 30))
            out = []

            def client():
                p = subprocess.Popen([args.client, str(port), TOKEN, str(args.rate),
                                      str(args.seconds), str(args.conns)],
                                     stdout=subprocess.PIPE, text=True)
                out.append(p)
                return p

            alone = None
            if args.hostile:  # the anchor: the same load without the flood, in this run
                alone = window(proc.pid, args.seconds, client)
                alone["report"] = out.pop().stdout.read()
            stop = threading.Event()
            counts = {}
            hostile = start_hostile(port, stop, counts) if args.hostile else []
            load = window(proc.pid, args.seconds, client)
            stop.set()
            for t in hostile:
                t.join()
            report = out[0].stdout.read()
            fds = len(os.listdir("/proc/%d/fd" % proc.pid))
            print("== GET /api/status, %d streamers followed (none live), %.0f requests/s over "
                  "%d keep-alive connections for %.0f s" % (args.streamers, args.rate,
                                                            args.conns, args.seconds))
            if args.hostile:
                print("-- alone (program under 1024 open files):")
                print(alone["report"].rstrip())
                print("program cpu: %.1f %% of one core (web threads %.1f %%), other threads "
                      "%.2f %%" % (alone["cpu"], alone["web"], alone["other"]))
                print("-- during the flood: %d connections (%d pipelining, never reading), 200 "
                      "idle keep-alive ones, 50 wrong-token clients (answers: %s); %d files "
                      "open in the program after it" % (
                          FLOOD, FLOOD_PIPELINED,
                          ", ".join("%s x%d" % kv for kv in sorted(counts.items())), fds))
            print(report.rstrip())
            print("  [goal: p99 under %s]" % ("10 ms at 100 requests/s" if args.streamers >= 10000
                                               else "2 ms"))
            print("program cpu: %.1f %% of one core under load (web threads %.1f %%), %.2f %% "
                  "without" % (load["cpu"], load["web"], base["cpu"]))
            print("other threads (monitoring cycles and the rest): %.2f %% under load, %.2f %% "
                  "without  [goal: unchanged]" % (load["other"], base["other"]))
            print("rss: %.1f MB before the load, %.1f MB after, %.1f MB peak; growth %.1f MB  "
                  "[goal: under 5 MB]" % (load["rss0"], load["rss1"], load["peak"],
                                          load["peak"] - load["rss0"]))
            print("threads: %d" % proc_status(proc.pid, "Threads"))
        finally:
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()
            site.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
