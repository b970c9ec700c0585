"""The simulated site's live streams, as the recording scenarios rely on them."""
import json
import subprocess
import urllib.request

import pytest

from simsite import SimSite

UID = 2002


def stream_path(sim, quality):
    st = sim.control.state()
    live = next(u["live"] for u in st["users"] if u["uid"] == UID)
    return "/flv/%s/%s.flv" % (live["liveId"], quality)


def test_streams_answer_while_live_refuse_on_request_and_end_with_the_live(sim):
    sim.control.add_streamer(UID, "测")
    sim.control.go_live(UID, "t")
    high = stream_path(sim, "high")
    assert sim.https("media", "/flv/nosuchlive/high.flv")[0] == 404
    assert sim.https("media", stream_path(sim, "ultra"))[0] == 404

    sim.control.call("POST", "/streamers/%d/streamrefuse" % UID, {"seconds": 3600})
    assert sim.https("media", high)[0] == 503
    sim.control.call("POST", "/streamers/%d/streamrefuse" % UID, {"seconds": 0})

    standard = stream_path(sim, "standard")
    req = urllib.request.Request(sim.url("media", standard))
    with urllib.request.urlopen(req, timeout=30, context=sim._tls) as r:
        assert r.headers["Content-Type"] == "video/x-flv"
        assert r.read(3) == b"FLV"
        st = sim.control.call("GET", "/streamers/%d/streams" % UID)
        assert (st["open"], st["served"]) == (1, 1)
        sim.control.end(UID)
        assert len(r.read()) > 0  # the rest of the body, which ends with the live
    assert sim.https("media", standard)[0] == 404


def picture_of(sim, quality, tmp_path):
    """Width and height of a live's stream at a quality, from its first bytes."""
    req = urllib.request.Request(sim.url("media", stream_path(sim, quality)))
    with urllib.request.urlopen(req, timeout=30, context=sim._tls) as r:
        head = r.read(256 * 1024)
    clip = tmp_path / ("%s.flv" % quality)
    clip.write_bytes(head)
    p = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                        "stream=width,height", "-of", "json", str(clip)], capture_output=True,
                       timeout=30)
    s = json.loads(p.stdout)["streams"][0]
    return s["width"], s["height"]


@pytest.mark.parametrize("hd, top, distinct", [(False, (320, 180), False),
                                               (True, (1280, 720), True)])
def test_hd_option_streams_720p_and_gives_each_user_an_avatar_of_its_own(tmp_path, hd, top,
                                                                          distinct):
    state = tmp_path / "sim"
    state.mkdir()
    sim = SimSite(state, args=["--hd"] if hd else [])
    try:
        sim.control.add_streamer(UID, "测")
        sim.control.go_live(UID, "t")
        assert picture_of(sim, "blue_ray", tmp_path) == top
        pictures = []
        for uid in (3001, 3002):
            sim.control.add_user(uid, "观众%d" % uid, avatar="jpeg")
            status, _, body = sim.https("main", "/avatar/%d_0.jpg" % uid)
            assert status == 200 and body.startswith(b"\xff\xd8\xff")
            pictures.append(body)
        assert (pictures[0] != pictures[1]) == distinct
    finally:
        sim.stop()
