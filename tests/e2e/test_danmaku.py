"""One library danmaku session against the simulated danmaku service: the packets the
service receives and what the library hands out."""

import time

import pytest

from danmudriver import Driver

UID = 4242
PUSH_ACK = "Push.ZtLiveInteractive.Message"


def user(uid, name):
    return {"userId": uid, "nickname": name,
            "avatar": [{"cdn": "sim", "url": "https://a/%d" % uid}]}


def comment(text, ms, uid=7, name="观众"):
    return {"content": text, "sendTimeMs": ms, "userInfo": user(uid, name)}


class Room:
    """A live room of the sim with one driver session in it."""

    def __init__(self, sim, env, config=None, tickets=None, args=()):
        self.sim = sim
        self.c = sim.control
        self.c.add_streamer(UID, "主播")
        self.c.go_live(UID, "弹幕测试")
        self.c.call("POST", "/danmaku/config",
                    dict({"heartbeatIntervalMs": 1000, "idlePushMs": 0}, **(config or {})))
        if tickets is not None:
            self.c.call("POST", "/danmaku/tickets", {"uid": UID, "count": tickets})
        self.d = Driver(env, UID, *args)
        self.d.next("ready")

    def packets(self):
        return self.c.call("GET", "/danmaku/packets")

    def wait_packets(self, pred, timeout=30, what="packets"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.packets()
            if pred(got):
                return got
            time.sleep(0.05)
        raise AssertionError("service never saw %s; got %s\nstderr:\n%s"
                             % (what, [p["command"] + "/" + p.get("cmdType", "") for p in got],
                                self.d.stderr()[-3000:]))

    def entered(self, count=1):
        return self.wait_packets(lambda ps: len(enter_rooms(ps)) >= count, what="enter-room")

    def push(self, body):
        return self.c.call("POST", "/danmaku/push", body)

    def acks(self):
        return [p for p in self.packets() if p["command"] == PUSH_ACK]


def enter_rooms(ps):
    return [p for p in ps if p.get("cmdType") == "ZtLiveCsEnterRoom"]


def heartbeats(ps):
    return [p for p in ps if p.get("cmdType") == "ZtLiveCsHeartbeat"]


def commands(ps):
    return [p.get("cmdType") or p["command"] for p in ps]


@pytest.fixture
def room(sim, sim_env, request):
    rooms = []

    def make(**kw):
        r = Room(sim, sim_env, **kw)
        rooms.append(r)
        return r

    yield make
    for r in rooms:
        r.d.kill()


def test_register_enter_heartbeats_keepalives_and_cancel(room):
    r = room(config={"heartbeatIntervalMs": 200})
    ps = r.wait_packets(lambda ps: any(h["sequence"] == 14 for h in heartbeats(ps)),
                        what="heartbeat 14")
    first = ps[:3]
    assert [p["command"] for p in first] == ["Basic.Register", "Basic.KeepAlive",
                                             "Global.ZtLiveInteractive.CsCmd"]
    assert [p["seqId"] for p in first] == [1, 2, 3]
    assert first[0]["mode"] == 1 and first[0]["tokenOk"] and first[1]["mode"] == 2
    enter = first[2]
    assert enter["cmdType"] == "ZtLiveCsEnterRoom" and enter["enterRoomAttach"]
    assert enter["clientLiveSdkVersion"] == "pomi-zelvo-live-link"

    hbs = heartbeats(ps)
    assert [h["sequence"] for h in hbs[:15]] == list(range(15))
    for k, h in enumerate(hbs[:15]):
        # a ticker never fires early: heartbeat k leaves no sooner than (k+1) intervals
        assert h["time"] - enter["time"] >= (k + 1) * 0.2 - 0.02
    # after each heartbeat, the next packet that is not a push ack
    link = [p for p in ps if p["command"] != PUSH_ACK]
    after = {}
    for i, p in enumerate(link[:-1]):
        if p.get("cmdType") == "ZtLiveCsHeartbeat":
            after[p["sequence"]] = link[i + 1]["command"]
    keepalive_after = sorted(s for s, c in after.items() if c == "Basic.KeepAlive")
    assert [s for s in keepalive_after if s <= 13] == [3, 8, 13]

    r.d.cancel()
    result, closed = r.d.finish()
    assert result["got"] and result["error"] is None
    assert not closed["extra"] and closed["closed"]
    ps = r.wait_packets(lambda ps: ps[-1]["command"] == "(closed)", what="the close")
    assert "ZtLiveCsUserExit" not in commands(ps) and "Basic.Unregister" not in commands(ps)


def test_heartbeat_interval_zero_means_ten_seconds(room):
    # the room pushes display info every second, so the 10 s read limit is not reached
    r = room(config={"heartbeatIntervalMs": 0, "idlePushMs": 1000})
    ps = r.wait_packets(lambda ps: heartbeats(ps), timeout=40, what="a heartbeat")
    gap = heartbeats(ps)[0]["time"] - enter_rooms(ps)[0]["time"]
    assert gap >= 9.98, gap
    r.d.cancel()
    assert r.d.finish()[0]["error"] is None


def test_pushes_acknowledged_decoded_and_sorted(room):
    r = room()
    r.entered()
    pushes = [
        # one signal, two items: comment at 200 and a like at 100 -> like first
        {"kind": "action", "items": [
            {"signalType": "CommonActionSignalComment", "payloads": [comment("后", 200)]},
            {"signalType": "CommonActionSignalLike",
             "payloads": [{"userInfo": user(8, "赞"), "sendTimeMs": 100}]}]},
        {"kind": "action", "gzip": True, "items": [
            {"signalType": "CommonActionSignalComment",
             "payloads": [comment("压缩 %d" % i, 300 + i) for i in range(3)]}]},
        {"kind": "unknownType", "type": "ZtLiveScSomethingNew"},
        {"kind": "action", "items": [{"signalType": "CommonActionSignalBrandNew",
                                      "payloads": [{"raw": "CAE="}]}]},
        {"kind": "status", "type": 2},  # a new live opened: the session goes on
        {"kind": "action", "items": [
            {"signalType": "CommonActionSignalComment", "payloads": [comment("最后", 400)]}]},
    ]
    for p in pushes:
        assert r.push(p)["connections"] == 1
    got = r.d.danmu(6)
    kinds = [(g["kind"], g["json"].get("content")) for g in got]
    assert kinds == [("Like", None), ("Comment", "后"), ("Comment", "压缩 0"),
                     ("Comment", "压缩 1"), ("Comment", "压缩 2"), ("Comment", "最后")]
    assert got[0]["json"]["sendTime"] == 100 and got[0]["json"]["userInfo"]["nickname"] == "赞"
    c = got[1]["json"]["danmuInfo"]
    assert c["sendTime"] == 200 and c["userInfo"]["userID"] == 7
    assert c["userInfo"]["avatar"] == "https://a/7"
    r.wait_packets(lambda ps: len([p for p in ps if p["command"] == PUSH_ACK]) == len(pushes),
                   what="one ack per push")
    r.d.wait_stderr("未知的message.MessageType：ZtLiveScSomethingNew")
    r.d.wait_stderr("未知的Action Signal item.SignalType：CommonActionSignalBrandNew")
    r.d.cancel()
    assert r.d.finish()[0]["error"] is None


def test_comments_of_many_packets_arrive_in_order(room):
    r = room()
    r.entered()
    # 100 comments per signal make packets well over the 4096-byte receive buffers
    r.c.call("POST", "/danmaku/comments", {"count": 3000, "perSignal": 100, "startMs": 1000})
    r.c.call("POST", "/danmaku/comments", {"count": 500, "perSignal": 1, "startMs": 5000})
    got = r.d.danmu(3500, timeout=60)
    texts = [g["json"]["content"] for g in got]
    assert texts == ["弹幕 %d" % i for i in range(3000)] + ["弹幕 %d" % i for i in range(500)]
    r.d.cancel()
    assert r.d.finish()[0]["error"] is None


def test_live_closed_stops_in_order(room):
    r = room()
    r.entered()
    r.push({"kind": "status", "type": 1})
    result, closed = r.d.finish()
    assert result["error"] is None and closed["closed"]
    ps = r.wait_packets(lambda ps: ps[-1]["command"] == "(closed)", what="the close")
    tail = [c for c in commands(ps)
            if c not in (PUSH_ACK, "ZtLiveCsHeartbeat", "Basic.KeepAlive")]
    assert tail[-3:] == ["ZtLiveCsUserExit", "Basic.Unregister", "(closed)"]
    assert ps[-1]["closeCode"] == 1000


@pytest.mark.parametrize("push,error,stops", [
    ({"kind": "unregister"}, "接收到 Unregister 信号", False),
    ({"kind": "error", "code": 10018, "msg": "not registered",
      "data": "账号已在别处登录 (10018)"},
     "账号已在别处登录 (10018)", True),
])
def test_service_ends_the_session_with_its_reason(room, push, error, stops):
    r = room()
    r.entered()
    r.push(push)
    result, closed = r.d.finish()
    assert result["error"] == error and not closed["extra"]
    ps = r.wait_packets(lambda ps: ps[-1]["command"] == "(closed)", what="the close")
    assert ("Basic.Unregister" in commands(ps)) == stops
    assert ("ZtLiveCsUserExit" in commands(ps)) == stops


def test_other_error_codes_are_logged_and_the_session_goes_on(room):
    r = room()
    r.entered()
    r.push({"kind": "error", "code": 500, "msg": "busy", "data": "稍后再试"})
    r.push({"kind": "action", "items": [
        {"signalType": "CommonActionSignalComment", "payloads": [comment("还在", 1)]}]})
    assert r.d.danmu(1)[0]["json"]["content"] == "还在"
    r.d.wait_stderr("DownstreamPayload error: 500 busy")
    r.d.wait_stderr("接收弹幕出现错误：稍后再试")
    r.d.cancel()
    assert r.d.finish()[0]["error"] is None


def test_ticket_invalid_moves_to_the_next_ticket_and_wraps(room):
    r = room(tickets=3)
    r.entered()
    for n in (2, 3, 4):
        r.push({"kind": "ticketInvalid"})
        r.entered(n)
    tickets = [p["ticket"] for p in enter_rooms(r.packets())]
    assert len(set(tickets[:3])) == 3
    assert tickets[3] == tickets[0]  # index 2 -> 0
    r.d.cancel()
    assert r.d.finish()[0]["error"] is None


def test_silence_ends_the_session_with_a_timeout(room):
    r = room()
    r.entered()
    r.c.call("POST", "/danmaku/config", {"silent": True})
    t0 = time.monotonic()
    result, closed = r.d.finish(timeout=40)
    assert time.monotonic() - t0 >= 9
    assert result["error"] and "timeout" in result["error"]
    assert "接收弹幕数据出现错误：" in r.d.stderr()
    assert "停止获取 uid 为 %d 的主播的直播弹幕" % UID in r.d.stderr()


def test_dropped_connection_ends_the_session_once(room):
    r = room()
    r.entered()
    r.push({"kind": "drop"})
    # cut between frames, the stream just ends: one empty result, GetDanmu has returned
    result, closed = r.d.finish()
    assert result["got"] and result["error"] is None
    assert not closed["extra"] and closed["closed"]


def test_dial_failure_is_the_result_and_the_queue_is_disposed(sim, sim_env):
    sim.control.add_streamer(UID, "主播")
    sim.control.go_live(UID, "弹幕测试")
    env = dict(sim_env, ZELVO_DANMAKU_HOST=sim.host("main"))  # TLS, but no WebSocket there
    d = Driver(env, UID)
    try:
        d.next("ready")
        result, closed = d.finish()  # finish reads stderr to the end
        assert result["error"] and not closed["extra"] and closed["closed"]
        assert not [e for e in d.seen if e["event"] == "danmu"]
        recovering = "Recovering from panic in clientStart(), the error is:  "
        assert recovering + result["error"] in d.stderr()
        assert "停止获取弹幕" in d.stderr()
    finally:
        d.kill()


def test_new_zelvo_live_fails_for_a_streamer_not_live(sim, sim_env):
    sim.control.add_streamer(UID, "主播")  # no live: start-play refuses
    d = Driver(sim_env, UID)
    try:
        e = d.next("newError")
        assert e["error"].startswith("NewZelvoLive() error: 初始化失败：")
        assert d.wait_exit() == 2
        cause = e["error"][len("NewZelvoLive() error: 初始化失败："):]
        assert "初始化失败：" + cause in d.stderr()
        assert not sim.control.call("GET", "/danmaku/connections")
    finally:
        d.kill()
