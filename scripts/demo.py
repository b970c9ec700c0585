#!/usr/bin/python3
"""Runs the recorder against the simulated site, then burns the captured danmu into the video.

Two streamers are followed, one of them live; viewers with avatars comment while it records.
Everything goes under run/demo/, which is emptied at every start: files are written to
run/demo/record/ and moved to run/demo/saved/record/ when each part ends; the burned video goes
to run/demo/saved/merged/. Ctrl-C stops the recorder (a second one forces it); set DEMO_SECONDS
to stop it by itself after that many seconds.
"""
import glob
import itertools
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build", "src", "app", "zelvolive")
RUN = os.path.join(ROOT, "run", "demo")
SAVED = os.path.join(RUN, "saved")

VIEWERS = [(2001, "小明", "jpeg"), (2002, "阿花", "png"), (2003, "夜猫子", "webp"),
           (2004, "路人甲", "jpeg"), (2005, "老观众", "png")]
TEXTS = ["晚上好！", "来了来了", "主播今天聊什么？", "画面好清楚", "哈哈哈哈哈", "打卡",
         "前排围观", "这个话题有意思", "周末快乐", "下次什么时候播？"]
EXT = {"jpeg": "jpg", "png": "png", "webp": "webp"}


def control(base, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read() or b"null")


def push_comments(base, main_port, stop):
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


def wait_through_ctrl_c(proc):
    """The child's exit status; a Ctrl-C reaches the child too, which decides what to do."""
    while True:
        try:
            return proc.wait()
        except KeyboardInterrupt:
            continue


def burn(env):
    """Burns the captured danmu, avatars included, into the recorded video."""
    for jsonl in sorted(glob.glob(os.path.join(SAVED, "record", "*.jsonl"))):
        stem = jsonl[:-len(".jsonl")]
        video = stem + ".mp4"
        if not os.path.exists(video):
            continue
        out = os.path.join(SAVED, "merged", os.path.basename(stem) + "_弹幕合并.mp4")
        print("\n把弹幕和头像压进录播视频：" + os.path.basename(video), flush=True)
        rc = wait_through_ctrl_c(subprocess.Popen(
            [BIN, "-config", RUN, "-danmuburn", jsonl, "-video", video, "-out", out],
            env=env, stdin=subprocess.DEVNULL))
        if rc == 0 and os.path.exists(out):
            print("压好弹幕的视频在：" + out, flush=True)
        else:
            print("弹幕压制没有完成" + ("（被中断）" if rc < 0 else "（退出码 %d）" % rc)
                  + ("，%s 是不完整的" % out if os.path.exists(out) else ""), flush=True)
        return 0 if rc == 0 else 1
    print("没有找到录好的视频和弹幕，跳过压制", flush=True)
    return 1


def main():
    shutil.rmtree(RUN, ignore_errors=True)  # every run starts from an empty run/demo
    os.makedirs(os.path.join(RUN, "sim"))
    os.makedirs(SAVED)
    sim = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "sim", "zelvosim.py"),
                            "--state-dir", os.path.join(RUN, "sim")],
                           stdout=subprocess.PIPE, start_new_session=True)
    stop = threading.Event()
    try:
        info = json.loads(sim.stdout.readline())
        base = info["control"]
        control(base, "POST", "/streamers", {"uid": 1001, "name": "演示主播甲"})
        control(base, "POST", "/streamers", {"uid": 1002, "name": "演示主播乙"})
        control(base, "POST", "/streamers/1001/live", {"title": "周末夜谈"})
        for uid, name, kind in VIEWERS:
            control(base, "POST", "/users", {"uid": uid, "name": name, "avatar": kind})
        with open(os.path.join(RUN, "config.json"), "w") as f:
            json.dump({"uids": [1001, 1002], "webPort": 0, "directory": SAVED}, f, indent=4)
        env = dict(os.environ, **info["env"])
        seconds = float(os.environ.get("DEMO_SECONDS", "0"))
        print("模拟站点已启动（控制接口 %s）：演示主播甲正在直播，演示主播乙没有开播" % base)
        print("演示文件夹 %s 每次启动都会清空重来" % RUN)
        print("录制程序读取这个终端的输入：可以输入 help、listlive、listrecord 等命令试试")
        print(("%g 秒后自动停止录制，" % seconds if seconds > 0 else "")
              + "按 Ctrl-C 停止录制（录制程序会等约 20 秒让录制收尾，再按一次强制退出）",
              flush=True)

        rec = subprocess.Popen([BIN, "-config", RUN, "-record", RUN], env=env)
        threading.Thread(target=push_comments, args=(base, info["ports"]["main"], stop),
                         daemon=True).start()
        timer = threading.Timer(seconds, lambda: (print("演示时间到，停止录制", flush=True),
                                                  rec.send_signal(signal.SIGINT)))
        timer.daemon = True
        if seconds > 0:
            timer.start()
        rc = wait_through_ctrl_c(rec)
        timer.cancel()
        stop.set()
        if rc != 0:
            print("录制程序被强制结束（退出码 %d），跳过弹幕压制" % rc, flush=True)
            return rc
        return burn(env)  # the site stays up: the burn fetches the avatars from it
    finally:
        stop.set()
        os.killpg(sim.pid, signal.SIGTERM)
        sim.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
