"""What the simulated site knows: streamers, their lives, visitors, failure switches and the
log of requests it received. One instance, used from the single asyncio loop."""

import base64
import collections
import itertools
import secrets
import time

# Bounds on what the control API may ask for, so a test slip cannot eat the machine.
MAX_FILLER_LIVES = 2_000_000
MAX_LOG_ENTRIES = 20_000
MAX_LOGGED_BODY = 64 * 1024


class Live:
    def __init__(self, live_id, title):
        self.live_id = live_id
        self.title = title
        self.start_ms = int(time.time() * 1000)
        self.dropped_until = 0.0  # monotonic time; while in the future the live is hidden
        self.stream_refused_until = 0.0  # monotonic time; while in the future streams answer 503
        self.stream_stalled_until = 0.0  # monotonic time; while in the future streams send nothing
        self.stream_conns = set()  # transports of the open stream connections (media.py)
        self.stream_served = 0     # stream connections accepted so far

    def visible(self):
        return time.monotonic() >= self.dropped_until


class User:
    """A site user; streamers are users with a live room."""

    def __init__(self, uid, name, avatar="jpeg"):
        self.uid = uid
        self.name = name
        # jpeg, png, webp (undecodable for a JPEG/PNG reader), missing (URL answers 404),
        # none (empty headUrl)
        self.avatar = avatar
        self.avatar_rev = 0  # bumping it changes the avatar URL
        self.live = None


class Failure:
    def __init__(self, value, times):
        self.value = value
        self.times = times  # None = until cleared


class SiteState:
    def __init__(self):
        self.users = {}          # uid -> User (streamers and other users)
        self.streamers = set()   # uids with a live room the list and pages know
        self.filler = 0          # extra anonymous lives in the channel list
        self.failures = {}       # (route, kind) -> Failure
        self.log = collections.deque(maxlen=MAX_LOG_ENTRIES)
        self._seq = itertools.count(1)
        self._live_seq = itertools.count(1)
        self.dids = set()
        self.visitors = {}       # userId -> {"security", "token", "did", "login"}
        self._visitor_seq = itertools.count(100000001)
        self.ports = {}          # host kind -> port, filled at start

    # ---- streamers and lives ----

    def add_user(self, uid, name, avatar="jpeg", streamer=True):
        user = self.users.get(uid)
        if user is None:
            user = self.users[uid] = User(uid, name, avatar)
        else:
            user.name, user.avatar = name, avatar
        if streamer:
            self.streamers.add(uid)
        return user

    def remove_user(self, uid):
        self.streamers.discard(uid)
        return self.users.pop(uid, None) is not None

    def streamer(self, uid):
        return self.users.get(uid) if uid in self.streamers else None

    def go_live(self, uid, title, live_id=None):
        user = self.streamer(uid)
        if user is None:
            return None
        if not live_id:
            live_id = "sim%08d%s" % (next(self._live_seq), secrets.token_hex(4))
        user.live = Live(live_id, title)
        return user.live

    def visible_live(self, uid):
        """The live of uid as the site shows it right now, or None."""
        user = self.streamer(uid)
        if user is None or user.live is None or not user.live.visible():
            return None
        return user.live

    def visible_lives(self):
        out = []
        for uid in sorted(self.streamers):
            live = self.visible_live(uid)
            if live is not None:
                out.append((self.users[uid], live))
        return out

    def live_count(self):
        return len(self.visible_lives()) + self.filler

    # ---- failure switches ----

    def set_failure(self, route, kind, value=True, times=None):
        self.failures[(route, kind)] = Failure(value, times)

    def clear_failures(self, route=None, kind=None):
        for key in list(self.failures):
            if (route is None or key[0] == route) and (kind is None or key[1] == kind):
                del self.failures[key]

    def take(self, route, kind):
        """The switch's value when (route or "*", kind) is set, consuming one use; else None."""
        for key in ((route, kind), ("*", kind)):
            f = self.failures.get(key)
            if f is None:
                continue
            if f.times is not None:
                f.times -= 1
                if f.times <= 0:
                    del self.failures[key]
            return f.value
        return None

    def failures_json(self):
        return [{"route": r, "kind": k, "value": f.value, "times": f.times}
                for (r, k), f in self.failures.items()]

    # ---- identities ----

    def new_did(self):
        did = "web_" + secrets.token_hex(16)
        self.dids.add(did)
        return did

    def new_visitor(self, did, login):
        uid = next(self._visitor_seq)
        v = {
            "security": base64.b64encode(secrets.token_bytes(16)).decode(),
            "token": "ChR" + secrets.token_urlsafe(48),
            "did": did,
            "login": login,
        }
        self.visitors[uid] = v
        return uid, v

    def check_visitor(self, query):
        """Whether the live API query names a token this site issued."""
        try:
            uid = int(query.get("userId", ""))
        except ValueError:
            return False
        v = self.visitors.get(uid)
        if v is None:
            return False
        key = "zelvo.midground.api_st" if v["login"] else "zelvo.api.visitor_st"
        return query.get(key) == v["token"] and query.get("did") == v["did"]

    # ---- request log ----

    def record(self, host, request, body):
        self.log.append({
            "seq": next(self._seq),
            "time": time.time(),
            "host": host,
            "method": request.method,
            "path": request.path,
            "query": request.query_string,
            "headers": [[k, v] for k, v in request.headers.items()],
            "cookies": dict(request.cookies),
            "body": body[:MAX_LOGGED_BODY].decode("utf-8", "replace"),
        })

    def requests(self, since=0, host=None, path=None):
        return [e for e in self.log
                if e["seq"] > since and (host is None or e["host"] == host)
                and (path is None or e["path"] == path)]
