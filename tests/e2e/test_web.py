"""The web UI over real HTTP: the route table, the token check and its delays, the token
routes, the settings, streamer, status and log routes, the manual merge routes."""
import json
import os
import socket
import subprocess
import threading
import time
import urllib.parse

import pytest

from webui import TOKEN, Web, base_config, free_port, wait_listening

AUTH_FAIL = '{"error":"管理口令不正确，请在页面上重新输入"}'.encode()
KEYS = ["uids", "directory", "webPort", "autoMerge", "mergeDelVideo", "mergeDelDanmu",
        "mergeOutputDir", "mergeBitrate", "defaultBitrate", "webExternal", "authToken",
        "notifyUrl", "notifyToken", "notifyGroup", "notifyLiveOn", "notifyLiveOff",
        "notifyRecordStart", "notifyMergeDone", "ffmpegPath", "recordFormat", "recordSubdir",
        "mergeSubdir"]
SETTINGS = ["directory", "autoMerge", "mergeDelVideo", "mergeDelDanmu", "mergeOutputDir",
            "mergeBitrate", "defaultBitrate", "webExternal", "recordSubdir", "mergeSubdir",
            "ffmpegPath", "recordFormat", "notifyUrl", "notifyToken", "notifyGroup",
            "notifyLiveOn", "notifyLiveOff", "notifyRecordStart", "notifyMergeDone"]


@pytest.fixture
def web(tmp_path, sim_env):
    w = Web(tmp_path, sim_env, base_config(free_port()))
    yield w
    w.stop()


def timed(w, *args, **kw):
    t0 = time.monotonic()
    out = w.request(*args, **kw)
    return out, time.monotonic() - t0


def settings_body(w, **over):
    st = w.get_json("/api/status")
    body = {k: st[k] for k in SETTINGS}
    body.update(over)
    return body


def test_route_table_and_security_headers(web):
    st, h, body = web.request("GET", "/", token=None)
    assert st == 200 and h["content-type"] == "text/html; charset=utf-8"
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "src", "web", "page.html"),
              "rb") as f:
        assert body == f.read()
    assert h["x-content-type-options"] == "nosniff"
    assert h["x-frame-options"] == "DENY"
    assert h["referrer-policy"] == "no-referrer"
    assert h["content-security-policy"] == (
        "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
        "'unsafe-inline'; img-src 'self' data:; media-src 'self'")
    assert "access-control-allow-origin" not in h

    st, h, body = web.request("HEAD", "/", token=None)
    assert st == 200 and body == b"" and int(h["content-length"]) > 0
    st, h, _ = web.request("GET", "/index.html", token=None)
    assert st == 404 and h["content-type"] == "text/plain; charset=utf-8"
    st, h, _ = web.request("POST", "/", token=None, body=b"")
    assert st == 405 and h["allow"] == "GET, HEAD"
    st, h, _ = web.request("PUT", "/api/status", body=b"")
    assert st == 405 and h["allow"] == "GET, HEAD"
    st, h, _ = web.request("DELETE", "/api/auth/token")
    assert st == 405 and h["allow"] == "GET, HEAD, POST"

    # Under /api/ the token is checked before routing.
    st, h, body = web.request("GET", "/api/nothing", token=None)
    assert st == 401 and body == AUTH_FAIL
    assert h["content-type"] == "application/json; charset=utf-8"
    st, _, _ = web.request("GET", "/api/nothing")
    assert st == 404
    st, _, body = web.request("GET", "/api/auth")
    assert st == 200 and body == b"true"


def test_token_sources(web):
    good = [
        {"Authorization": "bearer " + TOKEN},
        {"Authorization": "BEARER   %s  " % TOKEN},
        {"X-Auth-Token": " %s " % TOKEN},
        {"Authorization": "Basic dXNlcjpwYXNz", "X-Auth-Token": TOKEN},
        {"Authorization": "Bearer", "X-Auth-Token": TOKEN},
    ]
    for h in good:
        st, _, body = web.request("GET", "/api/auth", token=None, headers=h)
        assert st == 200, h
    st, _, body = web.request("GET", "/api/status?token=" + urllib.parse.quote(TOKEN), token=None)
    assert st == 200 and json.loads(body)["uids"] == []

    bad = [
        {"Authorization": "Bearer"},
        {"Authorization": "Basic " + TOKEN},
        {"X-Auth-Token": "   "},
        {"X-Auth-Token": TOKEN[:-1]},
        {"Authorization": "Bearer " + TOKEN + "x"},
    ]
    for h in bad:
        st, _, body = web.request("GET", "/api/auth", token=None, headers=h)
        assert st == 401 and body == AUTH_FAIL, h
        web.request("GET", "/api/auth")  # resets the delay between cases


def test_failure_delays_grow_reset_and_limit_parallel_guesses(web):
    def wrong():
        return timed(web, "GET", "/api/status", token="wrong-token")

    def batch(n):
        out = [None] * n
        ts = [threading.Thread(target=lambda i=i: out.__setitem__(i, wrong())) for i in range(n)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        return out

    (r, d) = wrong()
    assert r[0] == 401 and r[2] == AUTH_FAIL
    assert 0.1 <= d < 1.5
    assert all(x[0][0] == 401 for x in batch(3))  # failures 2..4
    (r, d) = wrong()  # the 5th
    assert r[0] == 401 and 0.5 <= d < 2.5
    for _ in range(3):  # 6..17
        assert all(x[0][0] == 401 for x in batch(4))
    assert all(x[0][0] == 401 for x in batch(2))  # 18, 19
    (r, d) = wrong()  # the 20th
    assert r[0] == 401 and 2.0 <= d < 4.5

    # Four wait at once; a fifth from the same address is refused without waiting.
    results = batch(5)
    codes = sorted(x[0][0] for x in results)
    assert codes == [401, 401, 401, 401, 429], codes
    refused = [x for x in results if x[0][0] == 429][0]
    assert refused[0][1]["content-type"] == "text/plain; charset=utf-8"
    assert refused[0][1]["x-content-type-options"] == "nosniff"
    assert refused[1] < min(x[1] for x in results if x[0][0] == 401)

    # One success resets the address.
    assert web.request("GET", "/api/auth")[0] == 200
    (r, d) = wrong()
    assert r[0] == 401 and 0.1 <= d < 1.5


def test_token_change(web):
    st, h, body = web.request("GET", "/api/auth/token")
    assert st == 200 and h["content-type"] == "application/json"
    assert body == ('{"token":"%s"}\n' % TOKEN).encode()

    st, h, body = web.request("POST", "/api/auth/token", {"token": "  abc  "})
    assert st == 400 and body == "管理口令至少需要 8 个字符\n".encode()
    assert h["content-type"] == "text/plain; charset=utf-8"
    st, _, body = web.request("POST", "/api/auth/token", b"{nope")
    assert st == 400 and body.decode().startswith("请求不是合法的 json：")

    new = "管理口令八个字符"
    st, _, body = web.request("POST", "/api/auth/token", {"token": " %s " % new})
    assert st == 200 and body == b"true"
    assert web.request("GET", "/api/auth")[0] == 401  # the old token is dead at once
    enc = urllib.parse.quote(new)
    st, _, body = web.request("GET", "/api/auth/token?token=" + enc, token=None)
    assert st == 200 and json.loads(body) == {"token": new}
    st, _, _ = web.request("GET", "/api/auth", token=None, headers={"X-Auth-Token": new.encode()})
    assert st == 200
    assert json.loads(web.config_text())["authToken"] == new
    web.rec.wait_line("通过 web UI 更换了管理口令（authToken）")
    st, _, logtext = web.request("GET", "/api/log?token=" + enc, token=None)
    assert st == 200 and new.encode() not in logtext and TOKEN.encode() not in logtext
    assert not any(new in l or TOKEN in l for l in web.rec.lines)


def test_body_over_the_cap_is_refused_and_the_connection_closed(web):
    c = web.conn()
    big = b'{"directory":"' + b"x" * (2 << 20) + b'"}'
    st, h, body = web.request("POST", "/api/config", big, conn=c)
    assert st == 400 and body.decode().startswith("请求不是合法的 json：")
    assert h.get("connection") == "close"
    # The server ended the connection after that reply.
    assert c.sock is None or c.sock.recv(1) == b""
    c.close()
    assert json.loads(web.config_text()).get("directory", "") == ""


def test_settings_route(web, tmp_path):
    good = settings_body(web, autoMerge=True, mergeBitrate=1500, recordFormat=" MKV ",
                         recordSubdir=" rec ", mergeSubdir="", notifyUrl=" https://n.example/h ",
                         notifyToken="secret-notify", notifyGroup=" 7 ", notifyLiveOn=True)
    st, _, body = web.request("POST", "/api/config", good)
    assert st == 200 and body == b"true", body
    text = web.config_text()
    cfg = json.loads(text)
    assert list(cfg) == KEYS
    assert text.startswith('{\n    "uids": [],')
    assert cfg["recordFormat"] == "mkv" and cfg["recordSubdir"] == "rec"
    assert cfg["mergeSubdir"] == "merged" and cfg["notifyUrl"] == "https://n.example/h"
    assert cfg["notifyGroup"] == "7" and cfg["mergeBitrate"] == 1500
    assert cfg["authToken"] == TOKEN
    assert (tmp_path / "rec").is_dir()
    web.rec.wait_line(r'通过 web UI 修改了设置：目录 ""、自动合并 true、.*录播子文件夹 "rec"、'
                      r'成片子文件夹 "merged"、ffmpeg 路径 ""、录播格式 "mkv"$')
    web.rec.wait_line(r'推送设置：地址 "https://n.example/h"、群号 "7"、开播 true、下播 false、'
                      r'开始录制 false、合并完成 false$')
    assert not any("secret-notify" in l for l in web.rec.lines)
    st_json = web.get_json("/api/status")
    assert st_json["recordFormat"] == "mkv" and st_json["autoMerge"] is True

    cases = [
        ({"recordSubdir": "record", "mergeSubdir": "record"}, "录播子文件夹和成片子文件夹不能相同"),
        ({"recordSubdir": "a/b"}, "录播子文件夹名不能包含路径分隔符或非法字符：a/b"),
        ({"mergeSubdir": "x?"}, "成片子文件夹名不能包含路径分隔符或非法字符：x?"),
        ({"recordFormat": "avi"}, "录播格式只能是 mp4、flv、ts 或 mkv：avi"),
        ({"directory": str(tmp_path / "missing")},
         "directory 必须是存在的文件夹：" + str(tmp_path / "missing")),
        ({"defaultBitrate": -1}, "defaultBitrate 不能小于 0"),
        ({"mergeBitrate": "high"}, None),
    ]
    before = web.config_text()
    for over, msg in cases:
        st, h, body = web.request("POST", "/api/config", dict(good, **over))
        assert st == 400, over
        text = body.decode()
        if msg is None:
            assert text.startswith("请求不是合法的 json：") and text.endswith("\n")
        else:
            assert text == msg + "\n", over
    assert web.config_text() == before
    # With a separate output folder the two subfolders may share a name.
    st, _, body = web.request("POST", "/api/config", dict(
        good, recordSubdir="same", mergeSubdir="same", mergeOutputDir=str(tmp_path)))
    assert st == 200, body


def test_streamer_routes_and_status(tmp_path, sim, sim_env):
    sim.control.add_streamer(1001, "小<鱼>&")
    sim.control.add_streamer(1002, "二号")
    sim.control.add_streamer(1003, "三号")
    sim.control.go_live(1002, "正在<直播>")
    cfg = base_config(free_port(), defaultBitrate=700, uids=[
        {"uid": 1002, "danmu": False, "record": False, "bitrate": 0},
        {"uid": 1001, "danmu": False, "record": False, "bitrate": 300}])
    w = Web(tmp_path, sim_env, cfg)
    try:
        st, _, raw = w.request("GET", "/api/status")
        assert st == 200 and raw.endswith(b"\n")
        assert "\\u003c鱼\\u003e\\u0026".encode() in raw
        status = json.loads(raw)
        assert "authToken" not in status and "webPort" not in status
        assert [u["uid"] for u in status["uids"]] == [1002, 1001]
        ss = status["streamers"]
        assert [s["uid"] for s in ss] == [1001, 1002]
        live_host = sim.host("live")
        assert ss[0] == {"uid": 1001, "name": "小<鱼>&", "live": False, "danmu": False,
                         "record": False, "bitrate": 300, "danmuActive": False,
                         "recordActive": False, "title": "",
                         "url": "https://%s/live/1001" % live_host, "recordStart": 0,
                         "recordSize": 0, "stopped": False}
        assert ss[1]["live"] is True and ss[1]["title"] == "正在<直播>"
        assert status["mergeBusy"] is False and status["mergeDoneAt"] == 0

        st, _, body = w.request("POST", "/api/streamer", {"uid": 4242, "danmu": True,
                                                          "record": True})
        assert st == 400 and body == "不存在 uid 为4242的用户\n".encode()
        st, _, body = w.request("POST", "/api/streamer", {"uid": 0})
        assert st == 400 and body == "uid 必须大于 0\n".encode()
        st, _, body = w.request("POST", "/api/streamer", {"uid": 1003, "bitrate": -2})
        assert st == 400 and body == "bitrate 不能小于 0\n".encode()

        st, _, body = w.request("POST", "/api/streamer", {"UID": 1003, "danmu": False,
                                                          "record": False})
        assert st == 200 and body == b"true"
        w.rec.wait_line("通过 web UI 设置 uid 1003：弹幕 false、录播 false、码率上限 700")
        saved = json.loads(w.config_text())
        assert {"uid": 1003, "danmu": False, "record": False, "bitrate": 700} in saved["uids"]
        assert list(saved) == KEYS
        assert [s["uid"] for s in w.get_json("/api/status")["streamers"]] == [1001, 1002, 1003]

        st, _, body = w.request("POST", "/api/streamer/control",
                                {"uid": 1003, "target": "all", "action": "jump"})
        assert st == 400 and body == "未知的操作：jump\n".encode()
        st, _, body = w.request("POST", "/api/streamer/control",
                                {"uid": 1003, "target": "danmu", "action": "stop"})
        assert st == 200 and body == b"true"
        w.rec.wait_line(r"通过 web UI 停止 uid 1003 的录制（danmu）")

        st, _, body = w.request("POST", "/api/streamer/remove", {"uid": 1003})
        assert st == 200 and body == b"true"
        w.rec.wait_line("通过 web UI 删除了 uid 1003")
        assert all(u["uid"] != 1003 for u in json.loads(w.config_text())["uids"])
        st, _, body = w.request("POST", "/api/streamer/remove", {"uid": 99})
        assert st == 200 and body == b"true"
    finally:
        w.stop()


def test_log_route_offsets(web):
    st, h, body = web.request("GET", "/api/log")
    assert st == 200 and h["content-type"] == "text/plain; charset=utf-8"
    total = int(h["x-log-offset"])
    assert total >= len(body) and "启动 web UI 服务器".encode() in body
    # From the last offset: only what was logged since (background tasks may log meanwhile).
    st, h, body = web.request("GET", "/api/log?since=%d" % total)
    assert len(body) == int(h["x-log-offset"]) - total
    for since in ("abc", str(total + 100000), "0", "-1"):
        st, h, whole = web.request("GET", "/api/log?since=" + since)
        # nothing was dropped yet: the whole buffer is the whole log
        assert st == 200 and len(whole) == int(h["x-log-offset"]) >= total, since
    # Something new appears after the offset.
    web.request("POST", "/api/streamer/remove", {"uid": 5})
    web.rec.wait_line("通过 web UI 删除了 uid 5")
    st, h, body = web.request("GET", "/api/log?since=%d" % total)
    assert "通过 web UI 删除了 uid 5".encode() in body
    assert int(h["x-log-offset"]) == total + len(body)


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def accepts(host, port):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(fam) as s:
        try:
            s.connect((host, port))
            return True
        except OSError:
            return False


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback here")
def test_web_external_moves_the_listener(web):
    assert not accepts("::1", web.port)  # loopback IPv4 only
    st, _, body = web.request("POST", "/api/config", settings_body(web, webExternal=True))
    assert st == 200 and body == b"true"  # the request that moved it still got its answer
    web.rec.wait_line("外网访问设置已改变，重启 web UI 服务器")
    web.rec.wait_line("停止 web UI 服务器")
    web.rec.wait_line("启动 web UI 服务器，监听 :%d，局域网或外网设备可以通过本机 IP 访问 web UI 界面"
                      % web.port)
    wait_listening(web.port, "::1")
    wait_listening(web.port, "127.0.0.1")
    assert web.request("GET", "/api/auth")[0] == 200
    st, _, _ = web.request("POST", "/api/config", settings_body(web, webExternal=False))
    assert st == 200
    web.rec.wait_line("启动 web UI 服务器，只监听本机 127.0.0.1:%d" % web.port)
    wait_listening(web.port)
    assert not accepts("::1", web.port)


def test_port_taken_is_retried(tmp_path, sim_env):
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen(1)
    port = blocker.getsockname()[1]
    with open(tmp_path / "config.json", "w") as f:
        json.dump(base_config(port), f)
    from recorder import Recorder
    r = Recorder(tmp_path, sim_env).start()
    try:
        r.wait_line(r"\[ERROR\] web UI 服务器出现错误：")
        r.wait_line(r"\[ERROR\] Recovering from panic in startWebUI\(\), the error is:")
        r.wait_line(r"\[ERROR\] web UI 服务器发生错误，尝试重启 web UI 服务器")
        blocker.close()
        r.wait_line("启动 web UI 服务器，只监听本机")
        wait_listening(port)
    finally:
        blocker.close()
        r.proc.kill()
        r.proc.wait()


FFMPEG = "ffmpeg"


def make_video(path, seconds):
    subprocess.run([FFMPEG, "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "color=c=gray:s=160x90:d=%s:r=10" % seconds, "-c:v", "libx264", "-preset",
                    "ultrafast", "-pix_fmt", "yuv420p", str(path)], check=True, timeout=120)


def test_manual_merge_routes(tmp_path, sim, sim_env):
    w = Web(tmp_path, sim_env, base_config(free_port()))
    try:
        saved = tmp_path / "record"
        saved.mkdir(exist_ok=True)
        make_video(saved / "2024-05-01 20-00-00 A.mp4", 2)
        sim.control.add_user(77, "观众")
        url = "https://127.0.0.1:%d/avatar/77_0.jpg" % sim.ports["main"]
        with open(saved / "2024-05-01 20-00-00 A.jsonl", "w", encoding="utf-8") as f:
            f.write(json.dumps({"playResX": 160, "playResY": 90, "fontSize": 20,
                                "startTime": 0}) + "\n")
            f.write(json.dumps({"t": 0.5, "uid": 77, "name": "观众", "avatar": url,
                                "content": "好", "lane": 0, "width": 60},
                               ensure_ascii=False) + "\n")
        req = {"videos": ["2024-05-01 20-00-00 A.mp4"], "danmu": "2024-05-01 20-00-00 A.jsonl",
               "outName": "out"}

        st, _, body = w.request("POST", "/api/merge/info", {"videos": ["x.avi"], "danmu": "a"})
        assert st == 400
        st, _, body = w.request("POST", "/api/merge/info", b"[")
        assert st == 400 and body.decode().startswith("请求不是合法的 json：")
        st, h, body = w.request("POST", "/api/merge/info", req)
        assert st == 200, body
        info = json.loads(body)
        assert info["outName"] == "out.mp4" and info["danmuCount"] == 1
        assert info["offsetNote"] == "视频和弹幕文件名一致，按同一场录制处理"

        # The avatar answers slowly, so the merge is still running at the second start.
        sim.control.fail("avatar", "slow", 6, times=1)
        st, _, body = w.request("POST", "/api/merge", req)
        assert st == 200 and json.loads(body) == {"outName": "out.mp4"}
        st, _, body = w.request("POST", "/api/merge", req)
        assert st == 409
        assert body == "已经有一个手动合并在进行（out.mp4），等它结束再说\n".encode()
        status = w.get_json("/api/status")
        assert status["mergeBusy"] is True and status["mergeOutName"] == "out.mp4"
        w.rec.wait_line("手动合并完成：", timeout=120)
        # busy is cleared just after that line
        end = time.monotonic() + 30
        while (status := w.get_json("/api/status"))["mergeBusy"] and time.monotonic() < end:
            time.sleep(0.05)
        assert status["mergeBusy"] is False and status["mergeErr"] == ""
        assert status["mergeDoneAt"] > 0
        assert (tmp_path / "merged" / "out.mp4").is_file()
    finally:
        w.stop()


def test_program_quit_stops_the_server(web):
    import signal
    # Requests leave worker threads behind; the quit signal must still reach its listener.
    assert web.request("GET", "/api/status")[0] == 200
    web.rec.signal(signal.SIGINT)
    web.rec.wait_line("收到 interrupt 信号，正在退出（再按一次可强制退出）")
    web.rec.wait_line("停止 web UI 服务器")
    assert not accepts("127.0.0.1", web.port)


def test_slow_registry_change_does_not_stall_the_server(tmp_path, sim, sim_env):
    # Adding a streamer asks the site for its name while the registry is locked.
    sim.control.add_streamer(2001, "慢")
    w = Web(tmp_path, sim_env, base_config(free_port()))
    try:
        sim.control.fail("liveInfo", "slow", 10, times=1)
        done = []
        t = threading.Thread(target=lambda: done.append(w.request(
            "POST", "/api/streamer", {"uid": 2001, "danmu": False, "record": False})))
        t.start()
        end = time.monotonic() + 15
        while not sim.control.requests(path="/api/live/info") and time.monotonic() < end:
            time.sleep(0.02)
        assert sim.control.requests(path="/api/live/info"), "the name lookup never started"
        # An API request now waits for the lock; the page must not wait behind it. Both
        # connections are open and idle beforehand, so the API request is read first.
        waiting, page = w.conn(), w.conn()
        for c in (waiting, page):
            assert w.request("GET", "/", token=None, conn=c)[0] == 200
        waiting.request("GET", "/api/status", headers={"X-Auth-Token": TOKEN})
        (st, _, _), took = timed(w, "GET", "/", token=None, conn=page)
        # Stalled, it would come only when the 10 s lookup ends.
        assert st == 200 and took < 5, took
        assert not done
        t.join(30)
        assert done and done[0][0] == 200
        assert waiting.getresponse().status == 200
        waiting.close()
        page.close()
    finally:
        w.stop()
