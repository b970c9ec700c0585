"""The live API host: start-play (tickets and the stream list of a live) and the gift
catalogue of a live room.

Route switch kinds besides the common ones:
  startPlay: emptyPlayRes, badPlayRes, noRepresentation, ticketsNotArray, panoramicText
  giftList:  nonObjectGift, unknownKey, notArray
"""

import json
import secrets

from aiohttp import web

from answers import int_param, json_answer

# (qualityType, name, bitrate in Kbps), lowest quality first, as the site lists them.
QUALITIES = [
    ("STANDARD", "标清", 1000),
    ("HIGH", "高清", 2000),
    ("SUPER", "超清", 4000),
    ("BLUE_RAY", "蓝光 8M", 8000),
]

GIFTS = [
    {"giftId": 1, "giftName": "荧光棒", "arLiveName": "", "payWalletType": 1, "giftPrice": 1,
     "webpPicList": [{"url": "https://127.0.0.1/gift/1.webp"}],
     "pngPicList": [{"url": "https://127.0.0.1/gift/1.png"}],
     "smallPngPicList": [{"url": "https://127.0.0.1/gift/1s.png"}],
     "allowBatchSendSizeList": [1, 10, 66], "canCombo": True, "canDraw": False,
     "magicFaceId": 0, "vupArId": 0, "description": "", "redpackPrice": 0,
     "cornerMarkerText": ""},
    {"giftId": 2, "giftName": "棒棒糖", "arLiveName": "lollipop", "payWalletType": 1,
     "giftPrice": 10, "webpPicList": [], "pngPicList": [{"url": "https://127.0.0.1/gift/2.png"}],
     "smallPngPicList": [], "allowBatchSendSizeList": [1], "canCombo": False, "canDraw": True,
     "magicFaceId": 7, "vupArId": 0, "description": "甜", "redpackPrice": 0,
     "cornerMarkerText": "新"},
]


def _play_res(state, live):
    media = state.ports.get("media", 0)
    reps = [{
        "id": i,
        "url": "https://127.0.0.1:%d/flv/%s/%s.flv" % (media, live.live_id, q.lower()),
        "bitrate": rate,
        "qualityType": q,
        "name": name,
        "level": len(QUALITIES) - i,
    } for i, (q, name, rate) in enumerate(QUALITIES)]
    return {
        "streamName": "sim_" + live.live_id,
        "liveAdaptiveManifest": [{
            "freeTrafficCdn": False,
            "adaptationSet": {"gopDuration": 2000, "representation": reps},
        }],
    }


def make_app(state):
    routes = web.RouteTableDef()

    async def refused(route):
        return await json_answer(state, route, {"result": 109, "error_msg": "token invalid"})

    @routes.post("/rest/zt/live/web/startPlay")
    async def start_play(request):
        form = await request.post()
        if not state.check_visitor(request.query):
            return await refused("startPlay")
        uid = int_param(form.get("authorId"), 1, 2**63 - 1)
        live = state.visible_live(uid) if uid is not None else None
        if live is None or form.get("pullStreamType") != "FLV":
            return await json_answer(state, "startPlay",
                                     {"result": 671, "error_msg": "live not started"})
        play_res = _play_res(state, live)
        if state.take("startPlay", "noRepresentation") is not None:
            play_res["liveAdaptiveManifest"][0]["adaptationSet"].pop("representation")
        play_text = json.dumps(play_res, ensure_ascii=False)
        if state.take("startPlay", "emptyPlayRes") is not None:
            play_text = ""
        elif state.take("startPlay", "badPlayRes") is not None:
            play_text = play_text[: len(play_text) // 2]
        count = getattr(state, "ticket_counts", {}).get(uid, 2)
        tickets = ["sim-ticket-%s" % secrets.token_hex(8) for _ in range(count)]
        # The danmaku service accepts the tickets handed out here (the latest few).
        live.tickets = (getattr(live, "tickets", []) + tickets)[-64:]
        data = {
            "liveId": live.live_id,
            "enterRoomAttach": secrets.token_urlsafe(24),
            "availableTickets": tickets,
            "caption": live.title,
            "liveStartTime": live.start_ms,
            "panoramic": False,
            "videoPlayRes": play_text,
        }
        if state.take("startPlay", "ticketsNotArray") is not None:
            data["availableTickets"] = tickets[0]
        if state.take("startPlay", "panoramicText") is not None:
            data["panoramic"] = "true"
        return await json_answer(state, "startPlay", {"result": 1, "data": data})

    @routes.post("/rest/zt/live/web/gift/list")
    async def gift_list(request):
        form = await request.post()
        if not state.check_visitor(request.query):
            return await refused("giftList")
        if not form.get("liveId") or not form.get("visitorId"):
            return await json_answer(state, "giftList",
                                     {"result": 2, "error_msg": "missing liveId"})
        gifts = [dict(g) for g in GIFTS]
        if state.take("giftList", "unknownKey") is not None:
            gifts[0]["promotion"] = {"tag": "hot"}
        if state.take("giftList", "nonObjectGift") is not None:
            gifts.append("not an object")
        gift_list_value = gifts
        if state.take("giftList", "notArray") is not None:
            gift_list_value = {"gifts": gifts}
        return await json_answer(state, "giftList",
                                 {"result": 1, "data": {"giftList": gift_list_value}})

    app = web.Application()
    app.add_routes(routes)
    return app
