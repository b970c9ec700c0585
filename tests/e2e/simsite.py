"""Starts the simulated site for a test and talks to its control API."""

import json
import os
import selectors
import ssl
import subprocess
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIM = os.path.join(ROOT, "sim", "zelvosim.py")
PYTHON = "/usr/bin/python3"


class SimError(Exception):
    pass


class Control:
    """Small JSON client for the sim's control API."""

    def __init__(self, base):
        self.base = base

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=30) as resp:
                return json.loads(resp.read() or b"null")
        except urllib.error.HTTPError as e:
            raise SimError("%s %s: %d %s" % (method, path, e.code, e.read().decode()))

    def state(self):
        return self.call("GET", "/state")

    def add_streamer(self, uid, name, avatar="jpeg"):
        return self.call("POST", "/streamers", {"uid": uid, "name": name, "avatar": avatar})

    def remove_streamer(self, uid):
        return self.call("DELETE", "/streamers/%d" % uid)

    def add_user(self, uid, name, avatar="jpeg"):
        return self.call("POST", "/users", {"uid": uid, "name": name, "avatar": avatar})

    def change_avatar(self, uid, avatar=None):
        return self.call("POST", "/users/%d/avatar" % uid, {} if avatar is None else {"avatar": avatar})

    def go_live(self, uid, title, live_id=None):
        body = {"title": title}
        if live_id is not None:
            body["liveId"] = live_id
        return self.call("POST", "/streamers/%d/live" % uid, body)["liveId"]

    def set_title(self, uid, title):
        return self.call("POST", "/streamers/%d/title" % uid, {"title": title})

    def drop(self, uid, seconds):
        return self.call("POST", "/streamers/%d/drop" % uid, {"seconds": seconds})

    def end(self, uid):
        return self.call("POST", "/streamers/%d/end" % uid)

    def set_filler(self, count):
        return self.call("POST", "/filler", {"count": count})

    def fail(self, route, kind, value=True, times=None):
        body = {"route": route, "kind": kind, "value": value}
        if times is not None:
            body["times"] = times
        return self.call("POST", "/failures", body)

    def clear_failures(self, route=None, kind=None):
        q = "&".join("%s=%s" % (k, v) for k, v in (("route", route), ("kind", kind)) if v)
        return self.call("DELETE", "/failures" + ("?" + q if q else ""))

    def requests(self, since=0, host=None, path=None):
        q = "since=%d" % since
        if host:
            q += "&host=" + host
        if path:
            q += "&path=" + urllib.request.quote(path)
        return self.call("GET", "/requests?" + q)

    def clear_requests(self):
        return self.call("DELETE", "/requests")


class SimSite:
    """One running sim: .env (ZELVO_*_HOST and SSL_CERT_FILE), .ports, .ca, .control."""

    def __init__(self, state_dir, start_timeout=60, args=()):
        self.state_dir = str(state_dir)
        self.stderr = open(os.path.join(self.state_dir, "sim.stderr"), "wb")
        self.proc = subprocess.Popen([PYTHON, SIM, "--state-dir", self.state_dir, *args],
                                     stdout=subprocess.PIPE, stderr=self.stderr,
                                     stdin=subprocess.DEVNULL)
        try:
            line = self._first_line(start_timeout)
            self.info = json.loads(line)
        except Exception:
            self.stop()
            raise
        self.ports = self.info["ports"]
        self.ca = self.info["ca"]
        self.env = dict(self.info["env"])
        self.control = Control(self.info["control"])
        self._tls = ssl.create_default_context(cafile=self.ca)

    def _first_line(self, timeout):
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + timeout
        buf = b""
        while b"\n" not in buf:
            left = deadline - time.monotonic()
            if left <= 0 or not sel.select(left):
                raise SimError("sim did not start in %ds" % timeout)
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise SimError("sim exited: %s" % self._stderr_text())
            buf += chunk
        return buf.split(b"\n", 1)[0].decode()

    def _stderr_text(self):
        self.stderr.flush()
        with open(self.stderr.name, "rb") as f:
            return f.read().decode(errors="replace")[-4000:]

    def host(self, kind):
        return "127.0.0.1:%d" % self.ports[kind]

    def url(self, kind, path):
        return "https://%s%s" % (self.host(kind), path)

    def https(self, kind, path, method="GET", body=None, headers=None, context=None):
        """One request over TLS, trusting the sim's CA: (status, headers list, raw body)."""
        req = urllib.request.Request(self.url(kind, path), data=body, method=method,
                                     headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=30, context=context or self._tls) as r:
                return r.status, r.getheaders(), r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers.items(), e.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()
        self.stderr.close()
