"""Webhook notifications against a receiver on loopback: the four events, the switches, the
test route, failing receivers and a burst of lives."""
import http.server
import json
import os
import re
import sys
import threading
import time

import pytest


A, A_NAME, A_TITLE = 4001, "阿梓", "唱歌 <3> & 聊天"
B, B_NAME = 4002, "小B"


class Receiver:
    """Records every POST; answers `status` with `reply`, or holds the answer while hold is set."""

    def __init__(self, status=200, reply=b"ok"):
        self.status, self.reply = status, reply
        self.got = []
        self.cond = threading.Condition()
        self.open = self.most_open = 0
        self.hold = threading.Event()
        self.hold_uids = set()  # held like `hold`, only for these streamers
        self.released = threading.Event()
        outer = self

        class H(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with outer.cond:
                    outer.open += 1
                    outer.most_open = max(outer.most_open, outer.open)
                    outer.got.append({"path": self.path, "headers": dict(self.headers.items()),
                                      "body": body})
                    outer.cond.notify_all()
                if outer.hold.is_set() or json.loads(body).get("uid") in outer.hold_uids:
                    outer.released.wait(60)
                with outer.cond:
                    outer.open -= 1
                self.send_response(outer.status)
                self.send_header("Content-Length", str(len(outer.reply)))
                self.end_headers()
                self.wfile.write(outer.reply)

            def log_message(self, *a):
                pass

        class Srv(http.server.ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                # A held post the recorder gave up on: its answer has nobody to go to.
                if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
                    return
                super().handle_error(request, client_address)

        self.srv = Srv(("127.0.0.1", 0), H)
        self.srv.daemon_threads = True
        self.url = "http://127.0.0.1:%d/hook" % self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def wait(self, n, timeout=60):
        with self.cond:
            assert self.cond.wait_for(lambda: len(self.got) >= n, timeout), self.got
            return list(self.got)

    def events(self):
        with self.cond:
            return [json.loads(g["body"])["event"] for g in self.got]

    def close(self):
        self.released.set()
        self.srv.shutdown()
        self.srv.server_close()


@pytest.fixture
def receiver():
    made = []

    def make(**kw):
        r = Receiver(**kw)
        made.append(r)
        return r

    yield make
    for r in made:
        r.close()


def seen_or_wait(rec, pattern, timeout=30):
    """A line matching pattern, logged already (maybe before the web UI was up) or to come."""
    if rec.count(pattern) == 0:
        rec.wait_line(pattern, timeout)


def go_json(obj):
    """The bytes the program sends: compact, CJK as is, <, > and & escaped."""
    text = json.dumps(obj, ensure_ascii=False, separators=(",", ":"))
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026").encode()


def live_url(sim, uid):
    return "https://%s/live/%d" % (sim.env["ZELVO_LIVE_HOST"], uid)


def check_request(req, event, uid, name, title, url, text, group, token, file=""):
    body = json.loads(req["body"])
    assert list(body) == ["event", "uid", "name", "title", "url", "file", "group", "text", "time"]
    assert re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d", body["time"])
    want = {"event": event, "uid": uid, "name": name, "title": title, "url": url, "file": file,
            "group": group, "text": text, "time": body["time"]}
    assert req["body"] == go_json(want)
    h = req["headers"]
    assert h["Content-Type"] == "application/json; charset=utf-8"
    assert h.get("Authorization") == ("Bearer " + token if token else None)
    assert h.get("X-Auth-Token") == (token or None)


ALL_ON = {"notifyLiveOn": True, "notifyLiveOff": True, "notifyRecordStart": True,
          "notifyMergeDone": True}


def test_live_on_record_start_and_live_off_requests(sim, web, receiver):
    rx = receiver()
    sim.control.add_streamer(A, A_NAME)
    sim.control.go_live(A, A_TITLE)
    w = web(uids=[{"uid": A, "danmu": False, "record": True}], notifyUrl="  " + rx.url + " ",
            notifyToken=" secret ", notifyGroup=" 123456 ", **ALL_ON)
    url = live_url(sim, A)
    got = rx.wait(2)
    assert rx.events() == ["liveOn", "recordStart"]  # one receiver: in the order of the events
    check_request(got[0], "liveOn", A, A_NAME, A_TITLE, url,
                  "%s 开播了\n%s\n%s" % (A_NAME, A_TITLE, url), "123456", "secret")
    check_request(got[1], "recordStart", A, A_NAME, A_TITLE, url,
                  "%s 开始录制直播视频\n%s\n%s" % (A_NAME, A_TITLE, url), "123456", "secret")
    assert got[0]["path"] == "/hook"
    seen_or_wait(w.rec, r"已推送liveOn通知：%s 开播了\\n" % re.escape(A_NAME))
    seen_or_wait(w.rec, r"已推送recordStart通知：%s 开始录制直播视频\\n" % re.escape(A_NAME))

    sim.control.end(A)
    got = rx.wait(3)
    check_request(got[2], "liveOff", A, A_NAME, A_TITLE, url,
                  "%s 已经下播\n最后一场：%s" % (A_NAME, A_TITLE), "123456", "secret")
    w.rec.wait_line(r"已推送liveOff通知：%s 已经下播\\n" % re.escape(A_NAME))


def test_empty_url_and_off_switches_send_nothing(tmp_path, sim, web, receiver):
    rx = receiver()
    sim.control.add_streamer(A, A_NAME)
    sim.control.add_streamer(B, B_NAME)
    sim.control.go_live(A, A_TITLE)
    w = web(uids=[{"uid": A, "danmu": False, "record": True}], notifyUrl="", **ALL_ON)
    seen_or_wait(w.rec, "开始录制%s（%d）的直播视频$" % (A_NAME, A))

    # Now a receiver, with liveOn switched off, and a second streamer that goes live.
    path = os.path.join(str(tmp_path), "config.json")
    with open(path) as f:
        cfg = json.load(f)
    cfg.update(notifyUrl=rx.url, notifyLiveOn=False)
    cfg["uids"].append({"uid": B, "danmu": False, "record": False})
    with open(path + ".new", "w") as f:
        json.dump(cfg, f, ensure_ascii=False)
    os.replace(path + ".new", path)
    w.rec.wait_line("新增%s（%d）的录制设置$" % (B_NAME, B))
    sim.control.go_live(B, "B 的直播")
    w.rec.wait_line("%s（%d）正在直播" % (B_NAME, B))

    sim.control.end(A)
    got = rx.wait(1)
    w.rec.wait_line(r"已推送liveOff通知：%s 已经下播\\n" % re.escape(A_NAME))
    # Anything sent before would have come first on the one receiver.
    assert rx.events() == ["liveOff"]
    assert json.loads(got[0]["body"])["uid"] == A
    assert "X-Auth-Token" not in got[0]["headers"] and "Authorization" not in got[0]["headers"]
    assert w.rec.count("推送liveOn通知") == 0 and w.rec.count("推送recordStart通知") == 0


def test_failing_receiver_is_warned_once_and_delays_nothing(sim, web, receiver):
    rx = receiver(status=500, reply=b"  " + b"e" * 3000 + b"  ")
    sim.control.add_streamer(A, A_NAME)
    sim.control.go_live(A, A_TITLE)
    w = web(uids=[{"uid": A, "danmu": False, "record": True}], notifyUrl=rx.url, **ALL_ON)
    seen_or_wait(w.rec, r"\[WARN\] 推送liveOn通知失败：HTTP 500 " + "e" * 1022 + "$")
    seen_or_wait(w.rec, r"\[WARN\] 推送recordStart通知失败：HTTP 500 " + "e" * 1022 + "$")
    seen_or_wait(w.rec, "本次录制的视频保存在")
    assert rx.events() == ["liveOn", "recordStart"]  # one attempt each
    assert w.rec.count("推送liveOn通知失败") == 1 and w.rec.count("推送recordStart通知失败") == 1


def test_hanging_receiver_holds_only_its_own_requests(sim, web, receiver):
    rx = receiver()
    rx.hold.set()
    sim.control.add_streamer(A, A_NAME)
    sim.control.go_live(A, A_TITLE)
    w = web(uids=[{"uid": A, "danmu": False, "record": True}], notifyUrl=rx.url, **ALL_ON)
    rx.wait(1)
    # Recording starts and the web UI answers while the notification hangs.
    seen_or_wait(w.rec, "本次录制的视频保存在")
    assert w.request("GET", "/api/files")[0] == 200
    other = receiver()
    st, _, body = w.request("POST", "/api/notify/test", body={"url": other.url})
    assert (st, body) == (200, b"true")
    # The client gives up after 10 s; the warning comes once and the next one is posted.
    w.rec.wait_line(r"\[WARN\] 推送liveOn通知失败：", 30)
    rx.wait(2)
    rx.released.set()
    w.rec.wait_line("已推送recordStart通知：", 30)
    assert w.rec.count("推送liveOn通知失败") == 1
    assert rx.events() == ["liveOn", "recordStart"]


def test_one_streamer_hanging_does_not_hold_up_the_others(sim, web, receiver):
    rx = receiver()
    rx.hold_uids.add(A)
    others = [4101, 4102, 4103]
    for u in [A] + others:
        sim.control.add_streamer(u, "主播%d" % u)
    w = web(uids=[{"uid": u, "danmu": False, "record": True} for u in [A] + others],
            notifyUrl=rx.url, notifyLiveOn=True, notifyRecordStart=True)
    sim.control.go_live(A, "A 的直播")
    rx.wait(1)  # A's liveOn hangs at the receiver, 10 s until the client gives up
    for u in others:
        sim.control.go_live(u, "标题%d" % u)

    def from_others():
        return [g for g in rx.got if json.loads(g["body"])["uid"] in others]

    # The others are seen within one 10 s refresh of the live list; their events arrive while
    # A's lane is still held (its liveOn, then its recordStart: 20 s in all).
    with rx.cond:
        assert rx.cond.wait_for(lambda: len(from_others()) == 2 * len(others), 17), rx.got
        assert rx.open >= 1
    rx.released.set()
    got = rx.wait(2 + 2 * len(others))
    per_uid = {}
    for g in got:
        b = json.loads(g["body"])
        per_uid.setdefault(b["uid"], []).append(b["event"])
    for u in [A] + others:
        assert per_uid[u] == ["liveOn", "recordStart"], per_uid  # each streamer's own order


def test_test_route_with_typed_and_saved_values(sim, web, receiver):
    saved, typed = receiver(), receiver()
    w = web(notifyUrl=saved.url, notifyToken="saved-tok", notifyGroup="saved-grp")
    cases = [
        ({}, saved, "saved-tok", "saved-grp"),
        ({"group": "typed-grp"}, saved, "saved-tok", "typed-grp"),
        ({"url": " " + typed.url + " ", "token": "t2"}, typed, "t2", "saved-grp"),
        ({"URL": typed.url, "Group": "g3"}, typed, None, "g3"),
    ]
    for form, rx, token, group in cases:
        n = len(rx.got)
        st, _, body = w.request("POST", "/api/notify/test", body=form)
        assert (st, body) == (200, b"true"), form
        req = rx.wait(n + 1)[n]
        check_request(req, "test", 0, "Zelvo 直播录制", "", "",
                      "这是一条测试通知，收到就说明推送地址和口令都配置正确", group, token)
        w.rec.wait_line("测试通知推送成功：" + re.escape(rx.url) + "$")
    st, _, body = w.request("POST", "/api/notify/test", body=b"not json")
    assert st == 200  # an unreadable form is an empty one: the saved values
    saved.wait(3)

    bad = receiver(status=503, reply=b" busy ")
    st, _, body = w.request("POST", "/api/notify/test", body={"url": bad.url})
    assert (st, body) == (502, "推送失败：HTTP 503 busy\n".encode())
    w.rec.wait_line(r"\[WARN\] 推送测试通知失败：HTTP 503 busy$")
    st, _, body = w.request("POST", "/api/notify/test", body={"url": "HTTPS://x.example/"})
    assert (st, body) == (400, "推送地址必须以 http:// 或 https:// 开头：HTTPS://x.example/\n".encode())
    st, _, body = w.request("POST", "/api/notify/test", body={"url": "ftp://x"}, token="wrong")
    assert st == 401
    assert len(saved.got) == 3 and len(typed.got) == 2


def test_test_route_without_any_address(web):
    w = web()
    st, _, body = w.request("POST", "/api/notify/test", body={"token": "t", "group": "g"})
    assert (st, body) == (400, "还没有填写通知推送地址\n".encode())


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"Threads:\s+(\d+)", f.read()).group(1))


def test_a_hundred_lives_at_once_use_a_bounded_pool(sim, web, receiver):
    rx = receiver()
    uids = list(range(5000, 5100))
    for u in uids:
        sim.control.add_streamer(u, "主播%d" % u)
    w = web(uids=[{"uid": u, "danmu": False, "record": False} for u in uids], notifyUrl=rx.url,
            notifyLiveOn=True)
    pid = w.rec.proc.pid
    end = time.monotonic() + 30
    while w.rec.count(r"开始监听主播\d+（\d+）的直播状态$") < len(uids):  # every cycle runs
        assert time.monotonic() < end
        time.sleep(0.05)
    base = threads_of(pid)
    # Slow answers keep the burst queued while the threads are counted.
    rx.hold.set()
    for u in uids:
        sim.control.go_live(u, "标题%d" % u)
    rx.wait(1)
    most = threads_of(pid)
    rx.released.set()
    got = rx.wait(100)
    most = max(most, threads_of(pid))
    assert sorted(json.loads(g["body"])["uid"] for g in got) == uids
    assert rx.most_open <= 8  # streamers side by side, within the pool's workers
    # A thread per notification would add a hundred here; the pool adds its few workers.
    assert most - base <= 10, (base, most)


def test_merge_done_after_the_automatic_merge(tmp_path, sim, web, receiver):
    rx = receiver()
    c = sim.control
    c.add_user(7, "观众")
    c.call("POST", "/danmaku/config", {"heartbeatIntervalMs": 1000, "idlePushMs": 0})
    c.add_streamer(A, A_NAME)
    c.go_live(A, A_TITLE)
    w = web(uids=[{"uid": A, "danmu": True, "record": True}], autoMerge=True, notifyUrl=rx.url,
            notifyGroup="grp", notifyMergeDone=True)
    seen_or_wait(w.rec, "本次录制的视频保存在")
    seen_or_wait(w.rec, "本次录制的 ass 文件保存在")
    ass = next(re.search("本次录制的 ass 文件保存在(.+)$", l).group(1) for l in w.rec.lines
               if "本次录制的 ass 文件保存在" in l)
    video = next(re.search("本次录制的视频保存在(.+)（码率档位", l).group(1) for l in w.rec.lines
                 if "本次录制的视频保存在" in l)

    def wait_until(cond, what, timeout=30):
        end = time.monotonic() + timeout
        while not cond():
            assert time.monotonic() < end, what
            time.sleep(0.05)

    wait_until(lambda: any(x["entered"] and x["open"] for x in c.call("GET", "/danmaku/connections")),
               "danmu capture entered")
    c.call("POST", "/danmaku/push", {"kind": "action", "items": [
        {"signalType": "CommonActionSignalComment", "payloads": [
            {"content": "合并测试", "sendTimeMs": int(time.time() * 1000),
             "userInfo": {"userId": 7, "nickname": "观众"}}]}]})
    jsonl = ass[:-4] + ".jsonl"
    wait_until(lambda: os.path.exists(jsonl) and "合并测试" in open(jsonl, encoding="utf-8").read(),
               "the comment in the jsonl")
    # A few seconds of video, so the merge has something to burn into.
    wait_until(lambda: os.path.exists(video) and os.path.getsize(video) > 200_000, "video bytes")
    c.end(A)
    c.call("POST", "/danmaku/push", {"kind": "status", "type": 1})
    out = re.search("自动合并完成：(.+)$", w.rec.wait_line("自动合并完成：", 180)).group(1)
    got = rx.wait(1)
    check_request(got[0], "mergeDone", A, A_NAME, "", "",
                  "%s（%d） 的录播和弹幕合并完成\n%s" % (A_NAME, A, out), "grp", None, file=out)
    assert os.path.isabs(out) and os.path.exists(out)
    w.rec.wait_line("已推送mergeDone通知：")
    assert rx.events() == ["mergeDone"]  # the other switches are off


def test_test_route_to_a_receiver_that_never_answers(web, receiver):
    rx = receiver()
    rx.hold.set()
    w = web()
    result = {}

    def post():
        result["reply"] = w.request("POST", "/api/notify/test", body={"url": rx.url})

    t = threading.Thread(target=post)
    t.start()
    rx.wait(1)
    # While the test request waits for the receiver, other requests are answered.
    assert w.request("GET", "/api/files")[0] == 200
    t.join(60)
    st, _, body = result["reply"]
    assert st == 502
    text = body.decode()
    assert text.startswith('推送失败：Post "%s": ' % rx.url) and "timed out" in text, text
    w.rec.wait_line(r"\[WARN\] 推送测试通知失败：Post ")
