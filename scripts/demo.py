#!/usr/bin/python3
"""Runs the recorder against the simulated site: two streamers, one of them live.

Folders go under run/demo/. Ctrl-C stops the recorder (a second one forces it); the site
stops with it. Set DEMO_SECONDS to end the demo by itself after that many seconds.
"""
import json
import os
import signal
import subprocess
import sys
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build", "src", "app", "zelvolive")
RUN = os.path.join(ROOT, "run", "demo")


def control(base, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read() or b"null")


def main():
    os.makedirs(os.path.join(RUN, "sim"), exist_ok=True)
    sim = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "sim", "zelvosim.py"),
                            "--state-dir", os.path.join(RUN, "sim")],
                           stdout=subprocess.PIPE, start_new_session=True)
    try:
        info = json.loads(sim.stdout.readline())
        base = info["control"]
        control(base, "POST", "/streamers", {"uid": 1001, "name": "演示主播甲"})
        control(base, "POST", "/streamers", {"uid": 1002, "name": "演示主播乙"})
        control(base, "POST", "/streamers/1001/live", {"title": "周末夜谈"})
        cfg = os.path.join(RUN, "config.json")
        if not os.path.exists(cfg):
            with open(cfg, "w") as f:
                json.dump({"uids": [1001, 1002], "webPort": 0}, f, indent=4)
        env = dict(os.environ, **info["env"])
        print("模拟站点已启动；控制接口：" + base, flush=True)
        rec = subprocess.Popen([BIN, "-config", RUN, "-record", RUN], env=env)
        seconds = float(os.environ.get("DEMO_SECONDS", "0"))
        if seconds > 0:
            threading.Timer(seconds, lambda: rec.send_signal(signal.SIGINT)).start()
        while True:
            try:
                return rec.wait()
            except KeyboardInterrupt:
                continue  # the recorder got the same Ctrl-C and is shutting down
    finally:
        os.killpg(sim.pid, signal.SIGTERM)
        sim.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
