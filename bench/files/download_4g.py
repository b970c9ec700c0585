#!/usr/bin/python3
"""Throughput and memory of one large download from the web UI over loopback, beside `cat` of
the same file to /dev/null. The file is written once (real bytes, so the page cache serves both
readers alike); each reader runs `--runs` times after one warm-up and the best run counts. The
program's RSS is sampled through every download. Prints figures; it does not judge them.

usage: bench/files/download_4g.py [--bin PATH] [--gib 4] [--runs 3] [--dir FOLDER]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from simsite import SimSite  # noqa: E402
from webui import TOKEN, Web, base_config, free_port  # noqa: E402


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def write_file(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(block)


def raw_download(port, name):
    """Reads the reply straight off the socket into one reused buffer; returns body bytes."""
    import socket
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("GET /api/file?name=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s"
               "\r\nConnection: close\r\n\r\n" % (name, TOKEN)).encode())
    buf = bytearray(4 << 20)
    mv = memoryview(buf)
    n = 0
    while True:
        k = s.recv_into(mv)
        if not k:
            break
        n += k
    s.close()
    return n


def timed_raw(port, name, size):
    t = time.monotonic()
    n = raw_download(port, name)
    assert n > size, n  # headers plus the whole body
    return time.monotonic() - t


def ceiling(path, size, runs):
    """The loopback ceiling: a bare server that sendfile()s the file to the same raw reader."""
    import socket
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(4)
    port = ls.getsockname()[1]

    def serve():
        for _ in range(runs):
            c, _ = ls.accept()
            c.recv(65536)
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
            with open(path, "rb") as f:
                off = 0
                while off < size:
                    off += os.sendfile(c.fileno(), f.fileno(), off, size - off)
            c.close()

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    times = [timed_raw(port, "x", size) for _ in range(runs)]
    t.join()
    ls.close()
    return times


def timed(cmd):
    t = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.environ.get("ZELVO_BIN") or
                    os.path.join(ROOT, "build", "src", "app", "zelvolive"))
    ap.add_argument("--gib", type=float, default=4)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--dir", default=None, help="folder for the test file (default: a temp dir)")
    args = ap.parse_args()
    os.environ["ZELVO_BIN"] = args.bin
    size = int(args.gib * (1 << 30)) >> 20 << 20

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        state = os.path.join(tmp, "sim")
        os.mkdir(state)
        run = os.path.join(tmp, "run")
        os.makedirs(os.path.join(run, "record"))
        path = os.path.join(run, "record", "big.mkv")
        print("writing %.1f GiB ..." % (size / (1 << 30)), flush=True)
        write_file(path, size)
        site = SimSite(state)
        web = None
        try:
            web = Web(run, dict(os.environ, **site.env), base_config(free_port()))
            pid = web.rec.proc.pid
            url = "http://127.0.0.1:%d/api/file?name=big.mkv" % web.port
            curl = ["curl", "-s", "-f", "-o", "/dev/null", "-H", "Authorization: Bearer " + TOKEN,
                    url]
            cat = ["cat", path]

            timed(cat)  # warm the page cache
            timed(curl)
            rss_before = rss_kb(pid)
            peak = [rss_before]
            stop = threading.Event()

            def sample():
                while not stop.is_set():
                    peak[0] = max(peak[0], rss_kb(pid))
                    time.sleep(0.05)

            sampler = threading.Thread(target=sample, daemon=True)
            sampler.start()
            dl = [timed(curl) for _ in range(args.runs)]
            raw = [timed_raw(web.port, "big.mkv", size) for _ in range(args.runs)]
            stop.set()
            sampler.join()
            rss_after = rss_kb(pid)
            cats = [timed(cat) for _ in range(args.runs)]
            bare = ceiling(path, size, args.runs)

            gib = size / (1 << 30)
            best_dl, best_cat = min(dl), min(cats)
            print("file: %.1f GiB, %d runs each, best run counts" % (gib, args.runs))
            print("cat > /dev/null: %.2f GiB/s  (runs: %s s)" %
                  (gib / best_cat, ", ".join("%.2f" % c for c in cats)))
            print("download (curl over loopback): %.2f GiB/s  (runs: %s s)" %
                  (gib / best_dl, ", ".join("%.2f" % d for d in dl)))
            print("download (raw socket reader): %.2f GiB/s  (runs: %s s)" %
                  (gib / min(raw), ", ".join("%.2f" % d for d in raw)))
            print("bare sendfile server, same raw reader (loopback ceiling): %.2f GiB/s  (runs: %s s)"
                  % (gib / min(bare), ", ".join("%.2f" % d for d in bare)))
            print("ratio download/cat: curl %.2f, raw reader %.2f  (goal >= 0.8)" %
                  (best_cat / best_dl, best_cat / min(raw)))
            print("program RSS: before %.1f MB, peak during downloads %.1f MB, after %.1f MB, "
                  "growth %.1f MB (goal < 5 MB)" % (rss_before / 1024, peak[0] / 1024,
                                                   rss_after / 1024,
                                                   (peak[0] - rss_before) / 1024))
        finally:
            if web:
                web.stop()
            site.stop()


if __name__ == "__main__":
    main()
