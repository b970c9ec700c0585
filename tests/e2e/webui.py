"""Starts the recorder with its web UI on a free loopback port and talks HTTP to it."""
import http.client
import json
import os
import socket
import time

from recorder import Recorder

TOKEN = "test-token-0123456789"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def base_config(port, **over):
    cfg = {"uids": [], "webPort": port, "authToken": TOKEN}
    cfg.update(over)
    return cfg


def wait_listening(port, host="127.0.0.1", timeout=15):
    """Waits until the port accepts a connection (the server is up)."""
    end = time.monotonic() + timeout
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    while time.monotonic() < end:
        with socket.socket(fam) as s:
            try:
                s.connect((host, port))
                return
            except OSError:
                time.sleep(0.02)
    raise AssertionError(f"{host}:{port} never accepted")


def flood(port, n, pipelined, source=None):
    """n connections to the port; the first `pipelined` send requests for the page and never
    read. Returns the sockets (the server sheds most of them; closing is left to the caller).
    source: the loopback address to come from."""
    socks = []
    req = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" * 50
    for i in range(n):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(5)
        try:
            if source:
                s.bind((source, 0))
            s.connect(("127.0.0.1", port))
            if i < pipelined:
                s.setblocking(False)
                s.send(req)
        except OSError:
            pass
        socks.append(s)
    return socks


class Web:
    """The running recorder plus an HTTP client for its web UI."""

    def __init__(self, folder, env, config, args=None, split_stderr=False, **popen):
        self.folder = str(folder)
        self.port = config["webPort"]
        with open(os.path.join(self.folder, "config.json"), "w") as f:
            json.dump(config, f, indent=4)
        self.rec = Recorder(folder, env, args=args, split_stderr=split_stderr).start(**popen)
        self.rec.wait_line("启动 web UI 服务器")
        wait_listening(self.port)

    def conn(self, host="127.0.0.1"):
        return http.client.HTTPConnection(host, self.port, timeout=30)

    def request(self, method, path, body=None, token=TOKEN, headers=None, conn=None):
        """One request; returns (status, headers dict with lower-case names, body bytes)."""
        h = dict(headers or {})
        if token is not None:
            h["Authorization"] = "Bearer " + token
        data = body
        if body is not None and not isinstance(body, (bytes, str)):
            data = json.dumps(body)
            h.setdefault("Content-Type", "application/json")
        own = conn is None
        c = conn or self.conn()
        try:
            c.request(method, path, body=data, headers=h)
            r = c.getresponse()
            out = r.read()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, out
        finally:
            if own:
                c.close()

    def get_json(self, path):
        st, _, body = self.request("GET", path)
        assert st == 200, body
        return json.loads(body)

    def config_text(self):
        with open(os.path.join(self.folder, "config.json")) as f:
            return f.read()

    def stop(self):
        if self.rec.proc.poll() is None:
            self.rec.proc.kill()
            self.rec.proc.wait()
