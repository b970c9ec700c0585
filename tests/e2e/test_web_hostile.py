"""The web UI against hostile clients over real HTTP: a connection flood under the common
open-file limit, parallel token guessers, FIFOs named by requests, saves in a row that move
the listener, a restart and a quit with every worker busy, and the mode of config.json."""
import http.client
import json
import os
import resource
import signal
import socket
import stat
import threading
import time

import pytest

from webui import TOKEN, Web, base_config, flood, free_port

UID, NAME = 6100, "洪水"


def listeners(port):
    """Sockets listening on the port, from the kernel's tables."""
    n = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                local, state = line.split()[1], line.split()[3]
                if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                    n += 1
    return n


def ask(port, path, token=TOKEN, source=None, timeout=10, method="GET", body=None):
    """One request on a fresh connection; (status, body)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout,
                                   source_address=(source, 0) if source else None)
    try:
        h = {"X-Auth-Token": token} if token else {}
        if body is not None:
            body = json.dumps(body)
            h["Content-Type"] = "application/json"
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


SETTINGS = ["directory", "autoMerge", "mergeDelVideo", "mergeDelDanmu", "mergeOutputDir",
            "mergeBitrate", "defaultBitrate", "webExternal", "recordSubdir", "mergeSubdir",
            "ffmpegPath", "recordFormat", "notifyUrl", "notifyToken", "notifyGroup",
            "notifyLiveOn", "notifyLiveOff", "notifyRecordStart", "notifyMergeDone"]


def settings_of(port):
    """The settings form as the page sends it, from the status document."""
    st, body = ask(port, "/api/status")
    assert st == 200
    return {k: json.loads(body)[k] for k in SETTINGS}


def limit_files():
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))


@pytest.fixture
def many_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 4096:
        pytest.skip("the flood needs 4096 open files in the test")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else 65536, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_flood_under_1024_files_leaves_the_user_and_the_recorder_working(tmp_path, sim_env,
                                                                         sim, many_files):
    sim.control.add_streamer(UID, NAME)
    sim.control.go_live(UID, "洪水里的直播")
    w = Web(tmp_path, sim_env,
            base_config(free_port(), uids=[{"uid": UID, "danmu": False, "record": True}]),
            preexec_fn=limit_files)
    try:
        w.rec.wait_line("本次录制的视频保存在", 30)
        socks = flood(w.port, 1500, 1200)
        try:
            # The user's login probe gets its answer inside the client's 10 s.
            assert ask(w.port, "/api/auth") == (200, b"true")
            st, body = ask(w.port, "/api/status")
            assert st == 200 and json.loads(body)["uids"]
            # The recorder still has files: a dropped stream is followed by a new ffmpeg.
            runs = w.rec.count("本次录制的视频保存在")
            end = time.monotonic() + 20  # ffmpeg may still be connecting to the stream
            while sim.control.call("POST", "/streamers/%d/streamdrop" % UID)["dropped"] == 0:
                assert time.monotonic() < end, "ffmpeg never read the stream"
                time.sleep(0.1)
            w.rec.wait_line("本次录制的视频保存在", 40)
            assert w.rec.count("本次录制的视频保存在") == runs + 1
            assert not w.rec.count("Too many open files")
            with open("/proc/%d/limits" % w.rec.proc.pid) as f:
                assert any(l.startswith("Max open files") and l.split()[3] == "1024"
                           for l in f)
            assert len(os.listdir("/proc/%d/fd" % w.rec.proc.pid)) < 600
        finally:
            for s in socks:
                s.close()
    finally:
        w.stop()


def test_parallel_guessers_get_few_tokens_judged_and_the_right_one_waits(tmp_path, sim_env, sim):
    w = Web(tmp_path, sim_env, base_config(free_port()))
    try:
        judged, refused = [], []
        stop = threading.Event()

        def guess(i):
            c = http.client.HTTPConnection("127.0.0.1", w.port, timeout=10)
            n = 0
            while not stop.is_set():
                n += 1
                c.request("GET", "/api/auth", headers={"X-Auth-Token": "guess-%d-%d" % (i, n)})
                r = c.getresponse()
                r.read()
                (judged if r.status == 401 else refused).append(r.status)
                if r.will_close:
                    c.close()
                    c = http.client.HTTPConnection("127.0.0.1", w.port, timeout=10)
            c.close()

        threads = [threading.Thread(target=guess, args=(i,)) for i in range(8)]
        t0 = time.monotonic()
        for t in threads:
            t.start()
        time.sleep(1)
        # Inside the flood the right token is not even looked at.
        right = ask(w.port, "/api/auth")
        # Another address is not affected.
        other = ask(w.port, "/api/auth", source="127.0.0.2")
        time.sleep(2)
        stop.set()
        for t in threads:
            t.join()
        took = time.monotonic() - t0
        assert right[0] == 429 and right[1] == "口令错误的请求太多，请稍后再试\n".encode()
        assert other == (200, b"true")
        assert set(refused) == {429} and len(refused) > len(judged)
        # Four waits at a time, at most 2 s each once the count is up: a few a second.
        assert len(judged) <= 4 + 4 * took, (len(judged), took)
    finally:
        w.stop()


def test_fifo_previews_hold_no_worker_and_the_user_is_answered(tmp_path, sim_env, sim):
    rec = tmp_path / "record"
    rec.mkdir()
    (rec / "a.mp4").write_bytes(b"not really a video")
    os.mkfifo(rec / "trap.jsonl")
    os.mkfifo(rec / "trap.mp4")
    w = Web(tmp_path, sim_env, base_config(free_port()))
    try:
        out = []

        def preview(body):
            out.append(ask(w.port, "/api/merge/info", method="POST", body=body))

        bodies = [{"videos": ["a.mp4"], "danmu": "trap.jsonl"}] * 4 + \
                 [{"videos": ["trap.mp4"], "danmu": "trap.jsonl"}] * 4 + \
                 [{"videos": ["a.mp4"], "danmu": str(rec / "trap.jsonl")}]
        threads = [threading.Thread(target=preview, args=(b,)) for b in bodies]
        for t in threads:
            t.start()
        for t in threads:
            t.join(15)
        assert len(out) == len(bodies)
        for st, body in out:
            assert st == 400 and body.decode().startswith("找不到文件："), body
        assert ask(w.port, "/api/status")[0] == 200
        assert ask(w.port, "/api/file?name=trap.jsonl") == (404, "文件不存在\n".encode())
    finally:
        w.stop()


def test_saves_in_a_row_end_on_the_last_value_with_one_listener(tmp_path, sim_env, sim):
    w = Web(tmp_path, sim_env, base_config(free_port()))
    try:
        base = settings_of(w.port)
        results = []

        def save(on):
            try:
                results.append(ask(w.port, "/api/config", method="POST",
                                   body=dict(base, webExternal=on))[0])
            except OSError as e:  # the server went away under it: retried by the page
                results.append(repr(e))

        threads = [threading.Thread(target=save, args=(i % 2 == 0,)) for i in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        # Settle: the server started after the last change, then one retry period more.
        with open(os.path.join(w.folder, "config.json")) as f:
            last = json.load(f)["webExternal"]
        want = "启动 web UI 服务器，监听 :" if last else "启动 web UI 服务器，只监听本机 "
        end = time.monotonic() + 15
        while True:
            starts = [l for l in w.rec.lines if "启动 web UI 服务器" in l]
            if want in starts[-1] and listeners(w.port) == 1:
                break
            assert time.monotonic() < end, starts
            time.sleep(0.05)
        time.sleep(2.5)
        assert results.count(200) >= 1, results
        assert listeners(w.port) == 1
        assert want in [l for l in w.rec.lines if "启动 web UI 服务器" in l][-1]
        assert not w.rec.count("web UI 服务器出现错误"), w.rec.lines
        assert not w.rec.count("address already in use|Address already in use")
        assert ask(w.port, "/api/auth") == (200, b"true")
    finally:
        w.stop()


class Hanging:
    """A notification receiver that takes requests and never answers."""

    def __init__(self):
        self.srv = socket.socket()
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(64)
        self.url = "http://127.0.0.1:%d/hook" % self.srv.getsockname()[1]
        self.conns = []
        self.cond = threading.Condition()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.srv.accept()
            except OSError:
                return
            with self.cond:
                self.conns.append(c)
                self.cond.notify_all()

    def wait(self, n, timeout=20):
        with self.cond:
            assert self.cond.wait_for(lambda: len(self.conns) >= n, timeout), len(self.conns)

    def close(self):
        self.srv.close()
        for c in self.conns:
            c.close()


def test_restart_and_quit_with_every_worker_busy(tmp_path, sim_env, sim):
    rx = Hanging()
    w = Web(tmp_path, sim_env, base_config(free_port()), split_stderr=True)
    try:
        def hang():
            try:
                ask(w.port, "/api/notify/test", method="POST", body={"url": rx.url}, timeout=30)
            except OSError:
                pass

        # Seven workers wait on the receiver; the eighth saves webExternal and restarts the
        # server, which is gone (past its 5 s grace) before the seven get their time-out.
        busy = [threading.Thread(target=hang) for _ in range(7)]
        for t in busy:
            t.start()
        rx.wait(7)
        cfg = settings_of(w.port)
        cfg["webExternal"] = True
        assert ask(w.port, "/api/config", method="POST", body=cfg, timeout=30) == (200, b"true")
        w.rec.wait_line("web UI 服务器关闭错误", 15)
        w.rec.wait_line("启动 web UI 服务器，监听 :", 15)
        # The old jobs end on their receiver's time-out and reply into the stopped server.
        w.rec.wait_line("推送测试通知失败", 20)
        for t in busy:
            t.join(30)
        # Busy again on the new server, then the program quits.
        busy = [threading.Thread(target=hang) for _ in range(8)]
        for t in busy:
            t.start()
        rx.wait(15)
        w.rec.signal(signal.SIGINT)
        w.rec.wait_line("停止 web UI 服务器", 15)
        assert w.rec.wait_exit(40) == 0
        for t in busy:
            t.join(30)
        err = "\n".join(w.rec.err_lines)
        assert "AddressSanitizer" not in err and "runtime error" not in err, err
    finally:
        rx.close()
        w.stop()


def test_config_json_is_written_for_its_owner_only(tmp_path, sim_env, sim):
    w = Web(tmp_path, sim_env, base_config(free_port()))
    try:
        path = os.path.join(w.folder, "config.json")
        os.chmod(path, 0o644)
        st, _ = ask(w.port, "/api/auth/token", method="POST", body={"token": "new-token-0001"})
        assert st == 200
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
        with open(path) as f:
            assert json.load(f)["authToken"] == "new-token-0001"
        os.chmod(path, 0o400)
        st, _ = ask(w.port, "/api/auth/token", method="POST", body={"token": "new-token-0002"},
                    token="new-token-0001")
        assert st == 200
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o400
    finally:
        w.stop()
