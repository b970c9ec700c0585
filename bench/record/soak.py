#!/usr/bin/python3
"""Unattended run: lives that come and go on several streamers for a while, two comments a
second in every live, automatic merges, and the recorder killed (SIGKILL) halfway and started
again. Prints the figures a user of weeks cares about; it does not judge them:

- the program's RSS through the run (after the first lives and their merges, and the highest
  after that, per process);
- comments: pushed to a session that was in its room, found in the danmu files (missing ones
  counted by how long before the kill they were pushed);
- the share of live time found in playable recorded files (ffprobe durations);
- merged videos made per live ended.

usage: bench/record/soak.py [--bin PATH] [--minutes 20] [--lives 10] [--live-seconds 240]
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench", "site"))

from idle import proc_status  # noqa: E402
from simsite import SimSite  # noqa: E402

GAP = 30  # seconds between two lives of a streamer


def start(binary, run, site):
    env = dict(os.environ, TZ="Asia/Shanghai", **site.env)
    proc = subprocess.Popen([binary, "-config", run, "-record", run], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    lines = []

    def pump():
        for raw in proc.stdout:
            lines.append(raw.decode("utf-8", "replace"))

    threading.Thread(target=pump, daemon=True).start()
    return proc, lines


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                          "json", path], capture_output=True, timeout=60)
    if out.returncode != 0:
        return None
    return float(json.loads(out.stdout)["format"].get("duration", 0) or 0)


def jsonl_texts(folder):
    found = {}
    for d, _, names in os.walk(folder):
        for n in names:
            if not n.endswith(".jsonl") or n.startswith("zelvolive_chunk"):
                continue
            with open(os.path.join(d, n), encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = re.search(r'"content":"(soak-\d+)"', line)
                    if m:
                        found[m.group(1)] = found.get(m.group(1), 0) + 1
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.environ.get("ZELVO_BIN") or
                    os.path.join(ROOT, "build", "src", "app", "zelvolive"))
    ap.add_argument("--minutes", type=float, default=20)
    ap.add_argument("--lives", type=int, default=10)
    ap.add_argument("--live-seconds", type=float, default=240)
    ap.add_argument("--keep", help="copy the run folder here at the end")
    args = ap.parse_args()
    total = args.minutes * 60

    with tempfile.TemporaryDirectory() as tmp:
        state, run = os.path.join(tmp, "sim"), os.path.join(tmp, "run")
        os.mkdir(state)
        os.mkdir(run)
        site = SimSite(state)
        c = site.control
        procs = []
        try:
            c.call("POST", "/danmaku/config", {"heartbeatIntervalMs": 1000, "idlePushMs": 0})
            c.add_user(7, "观众")
            uids = list(range(7000001, 7000001 + args.lives))
            for uid in uids:
                c.add_streamer(uid, "主播%d" % uid)
            os.mkdir(os.path.join(run, "save"))
            with open(os.path.join(run, "config.json"), "w") as f:
                json.dump({"uids": [{"uid": u, "danmu": True, "record": True, "bitrate": 1}
                                    for u in uids], "webPort": 0, "autoMerge": True,
                           "directory": os.path.join(run, "save")}, f)
            proc, lines = start(args.bin, run, site)
            procs.append((proc, lines))
            t0 = time.monotonic()
            # Each streamer's lives: staggered, live_seconds long, GAP apart.
            schedule = {uid: (i * args.live_seconds / len(uids) / 2, None)
                        for i, uid in enumerate(uids)}
            lives = []  # (uid, start, end)
            on = {}  # uid -> liveId of its live going on
            pushed = {}  # text -> (time, sessions in the room of a live still on)
            after_end = {}  # text -> sessions still in the room of a live already ended
            rss = []  # (t, process index, kB)
            killed_at = None
            seq = 0
            last_sample = 0
            print("load average at start: %s" % open("/proc/loadavg").read().split()[:3],
                  flush=True)
            while time.monotonic() - t0 < total:
                now = time.monotonic() - t0
                for uid in uids:
                    at, started = schedule[uid]
                    if started is None and now >= at and now < total - 60:
                        on[uid] = c.go_live(uid, "长跑")
                        schedule[uid] = (at + args.live_seconds, now)
                    elif started is not None and now >= at:
                        c.end(uid)
                        on.pop(uid, None)
                        lives.append((uid, started, now))
                        schedule[uid] = (now + GAP, None)
                if killed_at is None and now >= total / 2:
                    proc.kill()
                    proc.wait()
                    killed_at = now
                    print("killed the recorder at %.0f s" % now, flush=True)
                    proc, lines = start(args.bin, run, site)
                    procs.append((proc, lines))
                # A session whose live has ended at the site is closing: what reaches it now
                # is not the live's.
                conns = [x for x in c.call("GET", "/danmaku/connections")
                         if x["entered"] and x["open"]]
                live_ids = set(on.values())
                room = sum(1 for x in conns if x["liveId"] in live_ids)
                stale = len(conns) - room
                ms = int(time.time() * 1000)
                payloads = []
                for k in range(2):
                    seq += 1
                    text = "soak-%d" % seq
                    pushed[text] = (now, room)
                    if stale:
                        after_end[text] = stale
                    payloads.append({"content": text, "sendTimeMs": ms + k * 500,
                                     "userInfo": {"userId": 7, "nickname": "观众"}})
                c.call("POST", "/danmaku/push", {"kind": "action", "items": [
                    {"signalType": "CommonActionSignalComment", "payloads": payloads}]})
                if now - last_sample >= 10:
                    last_sample = now
                    kb = proc_status(proc.pid, "VmRSS")
                    rss.append((now, len(procs) - 1, kb))
                    print("%6.0f s  process %d  rss %.1f MB" % (now, len(procs) - 1, kb / 1024),
                          flush=True)
                time.sleep(max(0, 1 - (time.monotonic() - t0 - now)))
            for uid in uids:
                at, started = schedule[uid]
                if started is not None:
                    c.end(uid)
                    lives.append((uid, started, time.monotonic() - t0))
            # Let the last lives end and their merges finish.
            deadline = time.monotonic() + 600
            while time.monotonic() < deadline:
                done = sum("自动合并完成" in l or "自动合并失败" in l or "跳过自动合并" in l
                           for l in lines)
                starts = sum("开始自动合并" in l for l in lines)
                if done >= starts and time.monotonic() - t0 > total + 90:
                    break
                time.sleep(2)
            print("load average at the end: %s" % open("/proc/loadavg").read().split()[:3])
            for i, (p, ls) in enumerate(procs):
                if p.poll() is not None and i == len(procs) - 1:
                    print("the recorder ended early; its last lines:\n" + "".join(ls[-15:]))
            for i, (p, ls) in enumerate(procs):
                samples = [kb for t, n, kb in rss if n == i]
                if not samples:
                    continue
                settle = args.live_seconds + 60 if i == 0 else 120
                t_start = 0 if i == 0 else killed_at
                after = [kb for t, n, kb in rss if n == i and t - t_start >= settle]
                if after:
                    base = after[0]
                    print("process %d: rss %.1f MB after its first lives, highest after %.1f MB "
                          "(%+.1f %%), last %.1f MB" % (i, base / 1024, max(after) / 1024,
                                                         (max(after) / base - 1) * 100,
                                                         after[-1] / 1024))
                print("process %d: rss samples (MB): %s" % (
                    i, " ".join("%.0f" % (kb / 1024) for kb in samples)))
            found = jsonl_texts(run)
            expected = sum(room for _, room in pushed.values())
            missing = {t: room - found.get(t, 0) for t, (_, room) in pushed.items()
                       if found.get(t, 0) < room}
            late = [t for t in missing if killed_at is not None and
                    killed_at - 1.5 <= pushed[t][0] <= killed_at]
            print("comments: %d deliveries to sessions in their rooms, %d found, %d missing "
                  "(%d of them pushed in the last second before the kill)" % (
                      expected, sum(min(found.get(t, 0), room)
                                    for t, (_, room) in pushed.items()),
                      sum(missing.values()), sum(missing[t] for t in late)))
            others = sorted((pushed[t][0], t) for t in missing if t not in late)
            for at, t in others[:10]:
                print("  missing %s pushed at %.0f s" % (t, at))
            extra = sum(max(0, found.get(t, 0) - pushed[t][1]) for t in after_end)
            print("comments pushed while a session of an ended live was still open: %d "
                  "deliveries, %d of them found (not counted above)" % (
                      sum(after_end.values()), extra))
            live_time = sum(e - s for _, s, e in lives)
            saved = os.path.join(run, "save", "record")
            recorded, unreadable = 0.0, []
            for n in sorted(os.listdir(saved)) if os.path.isdir(saved) else []:
                if n.endswith(".mp4"):
                    d = duration(os.path.join(saved, n))
                    if d is None:
                        unreadable.append(n)
                    else:
                        recorded += d
            print("live time %.0f s, in playable files %.0f s (%.1f %%), unreadable files: %d"
                  % (live_time, recorded, recorded / live_time * 100 if live_time else 0,
                     len(unreadable)))
            merged = os.path.join(run, "save", "merged")
            outs = [n for n in os.listdir(merged)] if os.path.isdir(merged) else []
            print("lives ended: %d, merged videos: %d (%.2f per live)"
                  % (len(lives), len(outs), len(outs) / len(lives) if lives else 0))
            for i, (_, ls) in enumerate(procs):
                print("process %d: %d runs, %d merges started, %d done, %d warnings, %d errors" % (
                    i, sum("本次录制的视频保存在" in l for l in ls),
                    sum("开始自动合并" in l for l in ls), sum("自动合并完成" in l for l in ls),
                    sum("[WARN]" in l for l in ls), sum("[ERROR]" in l for l in ls)))
            restarts = sum("继续上次没完成的" in l for _, ls in procs for l in ls)
            print("merges resumed after the kill: %d" % restarts)
            if args.keep:
                for i, (_, ls) in enumerate(procs):
                    with open(os.path.join(run, "process-%d.log" % i), "w") as f:
                        f.write("".join(ls))
                with open(os.path.join(run, "soak-pushes.json"), "w") as f:
                    json.dump({"killedAt": killed_at, "lives": lives, "pushed": pushed,
                               "afterEnd": after_end}, f)
                subprocess.run(["cp", "-a", run, args.keep])
        finally:
            for p, _ in procs:
                stop(p)
            site.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
