"""The simulated site's live streams, as the recording scenarios rely on them."""
import urllib.request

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
