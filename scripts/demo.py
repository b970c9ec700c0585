#!/usr/bin/python3
"""Runs the recorder against the simulated site through one whole live, up to the merged video.

Two streamers are followed, one of them live at 1280x720; viewers, each with an avatar of their
own, comment while it records. Half-way the stream drops once (two segments), then the live
ends; the recorder's automatic merge joins the segments and burns the danmu with round avatars
into one mp4. The web UI is on (loopback, a fixed token) and notifications go to a small
receiver in this script that prints them. ffmpeg's own output goes to run/demo/ffmpeg.log, with
its progress on one line of the terminal. Everything goes under run/demo/, which is emptied at
every start. DEMO_SECONDS sets the length of the live (60 by default). Ctrl-C stops the
recorder (a second one forces it).
"""
import http.server
import itertools
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build", "src", "app", "zelvolive")
RUN = os.path.join(ROOT, "run", "demo")
SAVED = os.path.join(RUN, "saved")
MERGED = os.path.join(SAVED, "merged")
FFMPEG_LOG = os.path.join(RUN, "ffmpeg.log")
STAMP = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")

UID, OTHER = 1001, 1002
TOKEN = "zelvo-demo-token"
VIEWERS = [(2001, "小明", "jpeg"), (2002, "阿花", "png"), (2003, "夜猫子", "webp"),
           (2004, "路人甲", "jpeg"), (2005, "老观众", "png")]
TEXTS = ["晚上好！", "来了来了", "主播今天聊什么？", "画面好清楚", "哈哈哈哈哈", "打卡",
         "前排围观", "这个话题有意思", "周末快乐", "下次什么时候播？"]
EXT = {"jpeg": "jpg", "png": "png", "webp": "webp"}
EVENTS = {"liveOn": "开播", "recordStart": "开始录制", "liveOff": "下播", "mergeDone": "合并完成"}
MERGE_FAILED = ("自动合并失败", "取消自动合并", "跳过自动合并")

_out = threading.Lock()
_progress = [False]  # a progress line is on the terminal, without its line end
TTY = sys.stdout.isatty()


def say(text):
    """One line on the terminal; the recorder's lines go through here too, so none interleave."""
    with _out:
        if _progress[0]:
            sys.stdout.buffer.write(b"\r\x1b[K")
            _progress[0] = False
        sys.stdout.buffer.write(text.encode() + b"\n")
        sys.stdout.buffer.flush()


def show_progress(text):
    """ffmpeg's progress, rewritten in place on the last line of a terminal (left out of logs)."""
    if not TTY:
        return
    with _out:
        sys.stdout.buffer.write(b"\r\x1b[K" + text.encode())
        sys.stdout.buffer.flush()
        _progress[0] = True


def control(base, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read() or b"null")


def web_api(port, path):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path),
                                 headers={"Authorization": "Bearer " + TOKEN})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Receiver(http.server.ThreadingHTTPServer):
    """The notification endpoint: prints every notification and keeps it."""
    daemon_threads = True

    def __init__(self):
        self.got = []
        self.cond = threading.Condition()
        super().__init__(("127.0.0.1", 0), ReceiverHandler)

    def wait_for(self, events, deadline, stop):
        """True once every event has arrived; False at the deadline or when stop is set."""
        with self.cond:
            while not set(events) <= {n.get("event") for n in self.got}:
                left = deadline - time.monotonic()
                if left <= 0 or stop.is_set():
                    return False
                self.cond.wait(min(left, 0.5))
            return True


class ReceiverHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        try:
            note = json.loads(body)
        except ValueError:
            note = {}
        self.send_response(204)
        self.end_headers()
        if not isinstance(note, dict):
            note = {}
        event = note.get("event", "?")
        say("【通知接收端】收到 %s（%s）通知：%s" % (
            event, EVENTS.get(event, "其他"), str(note.get("text", "")).replace("\n", " | ")))
        with self.server.cond:
            self.server.got.append(note)
            self.server.cond.notify_all()

    def log_message(self, *args):
        pass


class Watcher:
    """Echoes the recorder's output and notes how the automatic merge ended."""

    def __init__(self, stream):
        self.merged = None  # output path once the merge is done
        self.failed = None  # the line that says it will not be done
        self.done = threading.Event()
        threading.Thread(target=self.run, args=(stream,), daemon=True).start()

    def run(self, stream):
        for raw in stream:
            line = raw.decode(errors="replace").rstrip("\r\n")
            say(line)
            m = re.search("自动合并完成：(.+)$", line)
            if m:
                self.merged = m.group(1)
                self.done.set()
            elif any(t in line for t in MERGE_FAILED):
                self.failed = line
                self.done.set()
        self.done.set()  # the recorder has gone


class FFmpegOutput:
    """The recorder's standard error: its own stamped lines go to the terminal; the rest is the
    output of the ffmpeg runs of the merge, kept whole in run/demo/ffmpeg.log, of which only
    the progress is shown, on one line."""

    def __init__(self, stream):
        self.thread = threading.Thread(target=self.run, args=(stream,), daemon=True)
        self.thread.start()

    def run(self, stream):
        carry = b""
        with open(FFMPEG_LOG, "wb") as log:
            while True:
                chunk = stream.read1(65536) if hasattr(stream, "read1") else stream.read(65536)
                if not chunk:
                    break
                pieces = re.split(rb"[\r\n]", carry + chunk)
                carry = pieces.pop()
                for piece in pieces:
                    self.piece(piece.decode(errors="replace"), log)
            if carry:
                self.piece(carry.decode(errors="replace"), log)

    def piece(self, text, log):
        if STAMP.match(text):
            say(text)
            return
        if text:
            log.write(text.encode() + b"\n")
            log.flush()
        t = re.search(r"time=\s*(\d+:\d\d:\d\d)", text)
        if t:
            speed = re.search(r"speed=\s*(\S+)", text)
            show_progress("  ffmpeg 处理中：已处理到 %s%s（完整输出在 %s）" % (
                t.group(1), "，速度 " + speed.group(1) if speed else "",
                os.path.relpath(FFMPEG_LOG, ROOT)))


def push_comments(base, main_port, stop, counter):
    """One comment every half second from the viewers, to every connection in the room."""
    for i in itertools.count():
        if stop.wait(0.5):
            return
        uid, name, kind = VIEWERS[i % len(VIEWERS)]
        # The avatar URL as the site's main host serves it (revision 0).
        avatar = "https://127.0.0.1:%d/avatar/%d_0.%s" % (main_port, uid, EXT[kind])
        comment = {"content": TEXTS[i % len(TEXTS)], "sendTimeMs": int(time.time() * 1000),
                   "userInfo": {"userId": uid, "nickname": name,
                                "avatar": [{"cdn": "sim", "url": avatar}]}}
        try:
            control(base, "POST", "/danmaku/push", {"kind": "action", "items": [
                {"signalType": "CommonActionSignalComment", "payloads": [comment]}]})
        except OSError:
            return  # the site is going away
        counter[0] += 1


def wait_streams(base, served, deadline, stop):
    """True once the sim has served `served` stream connections and one of them is open."""
    while not stop.is_set() and time.monotonic() < deadline:
        try:
            st = control(base, "GET", "/streamers/%d/streams" % UID)
            if st["served"] >= served and st["open"] >= 1:
                return True
        except OSError:
            pass
        stop.wait(0.2)
    return False


def show_status(port):
    try:
        st = web_api(port, "/api/status")
        files = web_api(port, "/api/files")
    except (OSError, ValueError) as e:
        say("web 接口没有应答：%s" % e)
        return
    live = [s for s in st["streamers"] if s["live"]]
    busy = ["%s（%s%s）" % (s["name"], "录像中" if s["recordActive"] else "未录像",
                            "、弹幕录制中" if s["danmuActive"] else "") for s in live]
    say("web 接口应答（带管理口令）：关注 %d 位主播，%d 位在直播%s；自动合并%s；"
        "已保存文件 %d 个（其中成片 %d 个），磁盘剩余 %.1f GiB" % (
            len(st["streamers"]), len(live), "：" + "、".join(busy) if busy else "",
            "开" if st["autoMerge"] else "关", len(files["files"]),
            sum(1 for f in files["files"] if f["dir"] == "merge"), files["free"] / 2**30))


class Scenario:
    """Drives the site through the live: drop once half-way, end it, wait for the merge."""

    def __init__(self, base, main_port, web_port, receiver, watcher, rec, seconds):
        self.base, self.main_port, self.web_port = base, main_port, web_port
        self.receiver = receiver
        self.watcher, self.rec, self.seconds = watcher, rec, seconds
        self.stop = threading.Event()  # Ctrl-C or the recorder went away
        self.live_over = threading.Event()
        self.pushed = [0]
        self.result = None  # the merged file when everything was seen
        self.problem = None
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        try:
            self.steps()
        except OSError as e:
            self.problem = "和模拟站点通信失败：%s" % e
        finally:
            self.live_over.set()
            if not self.stop.is_set():
                say("演示结束，停止录制程序（它会照常等约 20 秒再退出）")
                self.rec.send_signal(signal.SIGINT)

    def steps(self):
        if not wait_streams(self.base, 1, time.monotonic() + 60, self.stop):
            self.problem = None if self.stop.is_set() else "一分钟内没有开始录制"
            return
        started = time.monotonic()
        threading.Thread(target=push_comments, daemon=True, args=(
            self.base, self.main_port, self.live_over, self.pushed)).start()
        if self.stop.wait(self.seconds / 2):
            return
        dropped = control(self.base, "POST", "/streamers/%d/streamdrop" % UID)["dropped"]
        say("模拟断流：切断了演示主播甲的 %d 路视频流（直播没有结束），录制程序会接着录第二段"
            % dropped)
        if not wait_streams(self.base, 2, time.monotonic() + 60, self.stop):
            self.problem = None if self.stop.is_set() else "断流后一分钟内没有续录"
            return
        show_status(self.web_port)
        if self.stop.wait(max(0.0, started + self.seconds - time.monotonic())):
            return
        self.live_over.set()
        control(self.base, "POST", "/streamers/%d/end" % UID)
        # The danmaku service tells the room's connections that the live closed.
        control(self.base, "POST", "/danmaku/push", {"kind": "status", "type": 1})
        limit = 240 + 2 * self.seconds
        say("演示主播甲下播了：约 20 秒确认不再续播后，录制程序自动拼接两段录像并压进弹幕和头像"
            "（最多等 %d 秒）" % limit)
        deadline = time.monotonic() + limit
        while not self.watcher.done.wait(0.5):
            if self.stop.is_set():
                return
            if time.monotonic() > deadline:
                self.problem = "等了 %d 秒自动合并还没有完成" % limit
                return
        if self.watcher.merged is None:
            self.problem = "自动合并没有完成：" + (self.watcher.failed or "录制程序已经退出")
            return
        if not self.receiver.wait_for(["mergeDone", "liveOff"], deadline, self.stop):
            if not self.stop.is_set():
                self.problem = "没有收到合并完成（或下播）的通知"
            return
        show_status(self.web_port)
        self.result = self.watcher.merged


def wait_through_ctrl_c(proc, on_interrupt):
    """The child's exit status; a Ctrl-C reaches the child too, which decides what to do."""
    while True:
        try:
            return proc.wait()
        except KeyboardInterrupt:
            on_interrupt()


def duration(path):
    probe = shutil.which("ffprobe")
    if not probe:
        return None
    out = subprocess.run([probe, "-v", "error", "-show_entries", "format=duration",
                          "-of", "default=nw=1:nk=1", path], capture_output=True, timeout=60)
    try:
        return float(out.stdout)
    except ValueError:
        return None


def recorded_files():
    """Files of the live, finished (saved/record) or left where they were written (record)."""
    out = []
    for folder in (os.path.join(SAVED, "record"), os.path.join(RUN, "record")):
        if os.path.isdir(folder):
            out += sorted(os.path.join(folder, n) for n in os.listdir(folder)
                          if os.path.isfile(os.path.join(folder, n)) and not n.startswith("."))
    return out


def summary(receiver, pushed, merged, problem):
    """Everything the demo did, on one line."""
    files = recorded_files()
    segments = [duration(f) for f in files if f.endswith(".mp4")]
    kept = 0
    for jsonl in (f for f in files if f.endswith(".jsonl")):
        with open(jsonl, encoding="utf-8") as f:
            kept += max(0, sum(1 for line in f if line.strip()) - 1)  # less the header
    counts = {}
    for n in receiver.got:
        counts[n.get("event")] = counts.get(n.get("event"), 0) + 1
    parts = []
    if merged:
        d = duration(merged)
        parts.append("合并视频 %s%s" % (os.path.relpath(merged, ROOT), "" if d is None else
                     "，时长 %.1f 秒" % d))
    else:
        parts.append("没有做成合并视频：" + (problem or "演示被中断"))
    lengths = " + ".join("?" if d is None else "%.1f" % d for d in segments)
    parts.append("录下文件 %d 个，其中录像 %d 段%s" % (
        len(files), len(segments), "（%s 秒）" % lengths if segments else ""))
    parts.append("弹幕停止前发出 %d 条，录下 %d 条" % (pushed, kept))
    parts.append("收到通知 %d 条%s" % (len(receiver.got), "（%s）" % "、".join(
        "%s %d" % (EVENTS.get(e, e), c) for e, c in counts.items()) if counts else ""))
    say(("演示完成：" if merged else "演示结束：") + "；".join(parts))


def main():
    raw = os.environ.get("DEMO_SECONDS", "").strip()
    try:
        seconds = float(raw) if raw else 60.0
    except ValueError:
        print("DEMO_SECONDS 必须是秒数：%s" % raw, file=sys.stderr)
        return 2
    seconds = max(seconds, 12.0)  # room for two segments with names a second apart

    shutil.rmtree(RUN, ignore_errors=True)  # every run starts from an empty run/demo
    os.makedirs(os.path.join(RUN, "sim"))
    os.makedirs(SAVED)
    receiver = Receiver()
    threading.Thread(target=receiver.serve_forever, daemon=True).start()
    sim = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "sim", "zelvosim.py"),
                            "--state-dir", os.path.join(RUN, "sim"), "--hd"],
                           stdout=subprocess.PIPE, start_new_session=True)
    scenario = None
    try:
        info = json.loads(sim.stdout.readline())
        base = info["control"]
        control(base, "POST", "/streamers", {"uid": UID, "name": "演示主播甲"})
        control(base, "POST", "/streamers", {"uid": OTHER, "name": "演示主播乙"})
        control(base, "POST", "/streamers/%d/live" % UID, {"title": "周末夜谈"})
        for uid, name, kind in VIEWERS:
            control(base, "POST", "/users", {"uid": uid, "name": name, "avatar": kind})
        web_port = free_port()
        with open(os.path.join(RUN, "config.json"), "w") as f:
            json.dump({"uids": [UID, OTHER], "directory": SAVED, "webPort": web_port,
                       "authToken": TOKEN, "autoMerge": True,
                       "notifyUrl": "http://127.0.0.1:%d/notify" % receiver.server_port,
                       "notifyGroup": "演示群", "notifyLiveOn": True, "notifyLiveOff": True,
                       "notifyRecordStart": True, "notifyMergeDone": True},
                      f, indent=4, ensure_ascii=False)
        env = dict(os.environ, **info["env"])
        say("模拟站点已启动（控制接口 %s）：演示主播甲正在直播，演示主播乙没有开播" % base)
        say("演示文件夹 %s 每次启动都会清空重来" % RUN)
        say("web UI：http://127.0.0.1:%d/  管理口令：%s（在浏览器里打开，输入口令即可查看）"
            % (web_port, TOKEN))
        say("通知接收端：http://127.0.0.1:%d/notify（收到的通知会打印在下面）"
            % receiver.server_port)
        say("直播约 %g 秒，画面 1280x720，中途断流一次；下播后自动合并，完成后演示自动结束" % seconds)
        say("录制程序读取这个终端的输入：可以输入 help、listlive、listrecord 等命令试试")
        say("按 Ctrl-C 停止录制（录制程序会等约 20 秒让录制收尾，再按一次强制退出）")

        rec = subprocess.Popen([BIN, "-config", RUN, "-record", RUN], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        watcher = Watcher(rec.stdout)
        ffmpeg_output = FFmpegOutput(rec.stderr)
        scenario = Scenario(base, info["ports"]["main"], web_port, receiver, watcher, rec,
                            seconds)
        scenario.thread.start()

        def interrupted():
            if not scenario.stop.is_set():
                say("收到 Ctrl-C，停止演示")
            scenario.stop.set()
        rc = wait_through_ctrl_c(rec, interrupted)
        scenario.stop.set()
        scenario.thread.join(timeout=15)
        watcher.done.wait(timeout=5)  # the last lines of the recorder
        ffmpeg_output.thread.join(timeout=5)
        say("")
        if rc != 0:
            say("录制程序被强制结束（退出码 %d）" % rc)
            return rc
        merged = scenario.result if scenario.result and os.path.exists(scenario.result) else None
        summary(receiver, scenario.pushed[0], merged, scenario.problem)
        return 0 if merged else 1
    finally:
        if scenario is not None:
            scenario.stop.set()
        receiver.shutdown()
        os.killpg(sim.pid, signal.SIGTERM)
        sim.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
