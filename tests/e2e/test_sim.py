"""Checks of the simulated site itself, over real TLS with its generated CA."""

import gzip
import json
import ssl
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

ENDED = "直播已结束"


def get_json(sim, kind, path, **kw):
    status, headers, body = sim.https(kind, path, **kw)
    assert status == 200
    return json.loads(body)


def channel(sim, count):
    return get_json(sim, "live", "/api/channel/list?count=%d&pcursor=0" % count)["channelListData"]


def form(fields):
    return urllib.parse.urlencode(fields).encode()


FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def visitor(sim):
    """Device id and visitor token the way a client obtains them."""
    status, headers, _ = sim.https("live", "/")
    cookies = [v for k, v in headers if k.lower() == "set-cookie"]
    did = next(c.split(";")[0].split("=", 1)[1] for c in cookies if c.startswith("_did="))
    tok = get_json(sim, "id", "/rest/app/visitor/login", method="POST",
                   body=form({"sid": "zelvo.api.visitor"}),
                   headers=dict(FORM, Cookie="_did=" + did))
    assert tok["result"] == 0
    query = "subBiz=mainApp&kpn=ZELVO_APP&kpf=PC_WEB&userId=%d&did=%s&zelvo.api.visitor_st=%s" % (
        tok["userId"], did, tok["zelvo.api.visitor_st"])
    return did, tok, query


def start_play(sim, query, uid):
    return get_json(sim, "api", "/rest/zt/live/web/startPlay?" + query, method="POST",
                    body=form({"authorId": uid, "pullStreamType": "FLV"}), headers=FORM)


def test_start_line_and_tls(sim):
    assert set(sim.env) == {"ZELVO_LIVE_HOST", "ZELVO_ID_HOST", "ZELVO_API_HOST",
                            "ZELVO_MOBILE_HOST", "ZELVO_MAIN_HOST", "ZELVO_DANMAKU_HOST",
                            "SSL_CERT_FILE"}
    assert len(set(sim.ports.values())) == len(sim.ports)  # one listener per host kind
    # Without the CA the certificate is refused; with it, by IP and by name.
    with pytest.raises(urllib.error.URLError) as e:
        sim.https("live", "/", context=ssl.create_default_context())
    assert isinstance(e.value.reason, ssl.SSLCertVerificationError)
    by_name = "https://localhost:%d/" % sim.ports["live"]
    ctx = ssl.create_default_context(cafile=sim.env["SSL_CERT_FILE"])
    with urllib.request.urlopen(by_name, context=ctx, timeout=30) as r:
        assert r.status == 200


def test_channel_list_paging(sim):
    c = sim.control
    for uid, name in ((11, "甲"), (12, "乙"), (13, "丙")):
        c.add_streamer(uid, name)
    c.add_streamer(14, "not live")
    lid = c.go_live(11, "第一场")
    c.go_live(12, "two")
    c.go_live(13, "three")
    c.set_filler(20)

    d = channel(sim, 10)
    assert d["result"] == 0 and d["pcursor"] != "no_more" and len(d["liveList"]) == 10
    d = channel(sim, 23)
    assert d["pcursor"] == "no_more" and len(d["liveList"]) == 23
    first = d["liveList"][0]
    assert (first["authorId"], first["liveId"], first["title"], first["user"]["name"]) == (
        11, lid, "第一场", "甲")
    assert 14 not in [x["authorId"] for x in d["liveList"]]

    c.fail("channelList", "incompleteBelow", 1000)
    assert channel(sim, 100)["pcursor"] != "no_more"
    assert channel(sim, 1000)["pcursor"] == "no_more"
    c.clear_failures()
    c.fail("channelList", "result", 1, times=1)
    assert channel(sim, 100)["result"] == 1
    assert channel(sim, 100)["result"] == 0  # used up


def test_drop_out_and_end(sim):
    c = sim.control
    c.add_streamer(21, "主播")
    lid = c.go_live(21, "title A")
    c.set_title(21, "title B")

    def visible(settled=True):
        listed = [x for x in channel(sim, 10000)["liveList"] if x["authorId"] == 21]
        info = get_json(sim, "live", "/api/live/info?authorId=21")
        page = sim.https("mobile", "/live/detail/21")[2].decode()
        assert info["result"] == 0 and info["user"]["name"] == "主播"
        shown = [bool(listed), "liveId" in info, ENDED not in page]
        if not settled and len(set(shown)) != 1:
            return False  # the drop ended between the three requests; ask again
        assert len(set(shown)) == 1, shown  # list, info and page agree
        if listed:
            assert listed[0]["liveId"] == info["liveId"] == lid
            assert info["title"] == "title B"
        else:
            assert '<p class="closed-tip">%s</p>' % ENDED in page
        return shown[0]

    assert visible()
    c.drop(21, 1.5)
    assert not visible()
    deadline = time.monotonic() + 20
    while not visible(settled=False):
        assert time.monotonic() < deadline
        time.sleep(0.2)
    c.end(21)
    assert not visible()
    assert get_json(sim, "live", "/api/live/info?authorId=999")["result"] != 0


def test_answer_shaping(sim):
    c = sim.control
    path = "/api/live/info?authorId=31"
    c.add_streamer(31, "x")
    plain = sim.https("live", path)[2]

    c.fail("liveInfo", "gzip", times=1)
    _, headers, body = sim.https("live", path)
    assert dict(headers).get("Content-Encoding") == "gzip"
    assert gzip.decompress(body) == plain

    c.fail("*", "fakegzip", times=1)  # any route
    _, headers, body = sim.https("live", path)
    assert dict(headers).get("Content-Encoding") == "gzip" and body == plain
    _, headers, body = sim.https("live", path)
    assert "Content-Encoding" not in dict(headers) and body == plain

    c.fail("liveInfo", "missing", times=1)
    assert "result" not in get_json(sim, "live", path)
    c.fail("liveInfo", "badjson", times=1)
    with pytest.raises(json.JSONDecodeError):
        json.loads(sim.https("live", path)[2])

    c.fail("liveInfo", "slow", 1.0, times=1)
    t0 = time.monotonic()
    assert sim.https("live", path)[2] == plain
    assert time.monotonic() - t0 >= 0.9


def test_tokens_start_play_and_gifts(sim):
    c = sim.control
    c.add_streamer(41, "s")
    lid = c.go_live(41, "标题")
    did, tok, query = visitor(sim)
    assert did.startswith("web_") and tok["zelvoSecurity"]

    ans = start_play(sim, query, 41)
    assert ans["result"] == 1
    data = ans["data"]
    assert data["liveId"] == lid and data["caption"] == "标题" and data["panoramic"] is False
    assert isinstance(data["availableTickets"], list) and data["availableTickets"]
    res = json.loads(data["videoPlayRes"])
    reps = res["liveAdaptiveManifest"][0]["adaptationSet"]["representation"]
    assert [r["bitrate"] for r in reps] == sorted(r["bitrate"] for r in reps)  # lowest first
    assert all(r["url"].startswith("https://127.0.0.1:") and r["qualityType"] and r["name"]
               for r in reps)

    gifts = get_json(sim, "api", "/rest/zt/live/web/gift/list?" + query, method="POST",
                     body=form({"visitorId": tok["userId"], "liveId": lid}), headers=FORM)
    assert gifts["result"] == 1 and gifts["data"]["giftList"][0]["giftId"] == 1

    # A token the site never issued, and a streamer who is not live, are refused.
    assert start_play(sim, query.replace(tok["zelvo.api.visitor_st"], "forged"), 41)["result"] != 1
    c.end(41)
    assert start_play(sim, query, 41)["result"] != 1

    # Logging in needs the browser's cookies.
    ans = get_json(sim, "id", "/rest/web/token/get", method="POST",
                   body=form({"sid": "zelvo.midground.api"}), headers=FORM)
    assert ans["result"] != 0
    ans = get_json(sim, "id", "/rest/web/token/get", method="POST",
                   body=form({"sid": "zelvo.midground.api"}),
                   headers=dict(FORM, Cookie="userId=5; passToken=abc"))
    assert ans["result"] == 0 and ans["ssecurity"] and ans["zelvo.midground.api_st"]


@pytest.mark.parametrize("kind, check", [
    ("emptyPlayRes", lambda d: d["videoPlayRes"] == ""),
    ("noRepresentation", lambda d: "representation" not in
        json.loads(d["videoPlayRes"])["liveAdaptiveManifest"][0]["adaptationSet"]),
    ("ticketsNotArray", lambda d: isinstance(d["availableTickets"], str)),
    ("panoramicText", lambda d: d["panoramic"] == "true"),
])
def test_start_play_failure_branches(sim, kind, check):
    sim.control.add_streamer(51, "s")
    sim.control.go_live(51, "t")
    _, _, query = visitor(sim)
    sim.control.fail("startPlay", kind, times=1)
    ans = start_play(sim, query, 51)
    assert ans["result"] == 1 and check(ans["data"])
    assert not check(start_play(sim, query, 51)["data"])


def test_device_id_and_visitor_failures(sim):
    sim.control.fail("root", "nodid", times=1)
    _, headers, _ = sim.https("live", "/")
    assert not any(v.startswith("_did=") for k, v in headers if k.lower() == "set-cookie")
    sim.control.fail("visitorLogin", "noFields", times=1)
    _, headers, _ = sim.https("live", "/")
    did = [v.split(";")[0][5:] for k, v in headers if v.startswith("_did=")][0]
    ans = get_json(sim, "id", "/rest/app/visitor/login", method="POST",
                   body=form({"sid": "zelvo.api.visitor"}), headers=dict(FORM, Cookie="_did=" + did))
    assert ans == {"result": 0}
    ans = get_json(sim, "id", "/rest/app/visitor/login", method="POST",
                   body=form({"sid": "zelvo.api.visitor"}), headers=FORM)  # no device id
    assert ans["result"] != 0


@pytest.mark.parametrize("avatar, magic", [
    ("jpeg", b"\xff\xd8\xff"), ("png", b"\x89PNG"), ("webp", b"RIFF"), ("missing", None),
])
def test_user_info_and_avatars(sim, avatar, magic):
    sim.control.add_user(61, "评论者", avatar)
    ans = get_json(sim, "main", "/rest/pc-direct/user/userInfo?userId=61")
    assert ans["result"] == 0
    url = ans["profile"]["headUrl"]
    assert url.startswith("https://" + sim.host("main") + "/")
    status, _, body = sim.https("main", urllib.parse.urlparse(url).path)
    if magic is None:
        assert status == 404
    else:
        assert status == 200 and body.startswith(magic)
    # A new avatar gets a new URL; the old one is gone.
    sim.control.change_avatar(61)
    new = get_json(sim, "main", "/rest/pc-direct/user/userInfo?userId=61")["profile"]["headUrl"]
    assert new != url and sim.https("main", urllib.parse.urlparse(url).path)[0] == 404


def test_user_info_edge_answers(sim):
    sim.control.add_user(62, "无头像", "none")
    assert get_json(sim, "main", "/rest/pc-direct/user/userInfo?userId=62")["profile"]["headUrl"] == ""
    assert get_json(sim, "main", "/rest/pc-direct/user/userInfo?userId=63")["result"] != 0
    assert get_json(sim, "main", "/rest/pc-direct/user/userInfo?userId=abc")["result"] != 0


def test_request_log_shows_what_was_sent(sim):
    sim.control.clear_requests()
    sim.https("mobile", "/live/detail/7", headers={"User-Agent": "UA-test", "Cookie": "_did=D1; a=b"})
    sim.https("id", "/rest/app/visitor/login", method="POST",
              body=form({"sid": "zelvo.api.visitor"}), headers=FORM)
    log = sim.control.requests()
    assert [(e["host"], e["method"], e["path"]) for e in log] == [
        ("mobile", "GET", "/live/detail/7"), ("id", "POST", "/rest/app/visitor/login")]
    assert ["User-Agent", "UA-test"] in log[0]["headers"]
    assert log[0]["cookies"] == {"_did": "D1", "a": "b"}
    assert log[1]["body"] == "sid=zelvo.api.visitor"
    assert sim.control.requests(since=log[0]["seq"], host="id") == [log[1]]


def test_control_api_rejects_bad_input(sim):
    from simsite import SimError
    for call in (lambda: sim.control.add_streamer(0, "x"),
                 lambda: sim.control.add_streamer(1, "x", avatar="gif"),
                 lambda: sim.control.set_filler(10**9),
                 lambda: sim.control.drop(99, 1),
                 lambda: sim.control.call("POST", "/streamers", None)):
        with pytest.raises(SimError):
            call()
