"""The control API (plain HTTP, JSON) that tests use to drive the site.

  GET    /state                       streamers, lives, filler count, switches
  POST   /streamers {uid, name, avatar?}        add or update a streamer
  DELETE /streamers/{uid}                       remove a streamer (and its live)
  POST   /users {uid, name, avatar?}            a user who is not a streamer (commenters)
  POST   /users/{uid}/avatar {avatar?}          change the avatar (new URL)
  POST   /streamers/{uid}/live {title, liveId?} go live; answers {liveId}
  POST   /streamers/{uid}/title {title}
  POST   /streamers/{uid}/drop {seconds}        hidden from list, info and pages for a while
  POST   /streamers/{uid}/end                   end the live
  POST   /streamers/{uid}/streamdrop            abort its stream connections (the live stays on)
  POST   /streamers/{uid}/streamrefuse {seconds}  its stream URLs answer 503 for a while
  POST   /streamers/{uid}/streamstall {seconds}   its stream connections stay open, silent
  GET    /streamers/{uid}/streams               {liveId, open, served} of its stream connections
  POST   /filler {count}                        anonymous lives in the channel list
  GET    /failures   POST /failures {route, kind, value?, times?}   DELETE /failures?route=&kind=
  GET    /requests?since=&host=&path=           the request log;  DELETE /requests
  /danmaku/...                                  the danmaku service (see danmaku.py)
"""

import json
import time

from aiohttp import web

import danmaku
from answers import int_param
from state import MAX_FILLER_LIVES

AVATAR_KINDS = {"jpeg", "png", "webp", "broken", "missing", "none"}


def _bad(text):
    return web.json_response({"error": text}, status=400)


async def _body(request):
    try:
        obj = await request.json()
    except (json.JSONDecodeError, UnicodeDecodeError):
        raise web.HTTPBadRequest(text="body must be JSON")
    if not isinstance(obj, dict):
        raise web.HTTPBadRequest(text="body must be a JSON object")
    return obj


def _uid(value):
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        return None
    return int_param(str(value), 1, 2**63 - 1)


def make_app(state, info):
    routes = web.RouteTableDef()

    def streamer_or_404(request):
        uid = _uid(request.match_info["uid"])
        user = state.streamer(uid) if uid is not None else None
        if user is None:
            raise web.HTTPNotFound(text="no such streamer")
        return user

    @routes.get("/info")
    async def get_info(request):
        return web.json_response(info)

    @routes.get("/state")
    async def get_state(request):
        out = []
        for uid in sorted(state.users):
            u = state.users[uid]
            live = None
            if u.live is not None:
                live = {"liveId": u.live.live_id, "title": u.live.title,
                        "visible": u.live.visible()}
            out.append({"uid": uid, "name": u.name, "avatar": u.avatar,
                        "streamer": uid in state.streamers, "live": live})
        return web.json_response({"users": out, "filler": state.filler,
                                  "failures": state.failures_json()})

    async def add(request, streamer):
        body = await _body(request)
        uid = _uid(body.get("uid"))
        name = body.get("name")
        avatar = body.get("avatar", "jpeg")
        if uid is None or not isinstance(name, str) or avatar not in AVATAR_KINDS:
            return _bad("need uid (positive integer), name (text), avatar in %s"
                        % sorted(AVATAR_KINDS))
        state.add_user(uid, name, avatar, streamer=streamer)
        return web.json_response(True)

    @routes.post("/streamers")
    async def add_streamer(request):
        return await add(request, True)

    @routes.post("/users")
    async def add_user(request):
        return await add(request, False)

    @routes.post("/users/{uid}/avatar")
    async def change_avatar(request):
        uid = _uid(request.match_info["uid"])
        user = state.users.get(uid) if uid is not None else None
        if user is None:
            raise web.HTTPNotFound(text="no such user")
        body = await _body(request)
        avatar = body.get("avatar", user.avatar)
        if avatar not in AVATAR_KINDS:
            return _bad("bad avatar kind")
        user.avatar = avatar
        user.avatar_rev += 1
        return web.json_response(True)

    @routes.delete("/streamers/{uid}")
    async def remove_streamer(request):
        uid = _uid(request.match_info["uid"])
        if uid is None or not state.remove_user(uid):
            raise web.HTTPNotFound(text="no such streamer")
        return web.json_response(True)

    @routes.post("/streamers/{uid}/live")
    async def go_live(request):
        user = streamer_or_404(request)
        body = await _body(request)
        title = body.get("title", "")
        live_id = body.get("liveId")
        if not isinstance(title, str) or (live_id is not None and not isinstance(live_id, str)):
            return _bad("title and liveId are texts")
        live = state.go_live(user.uid, title, live_id)
        return web.json_response({"liveId": live.live_id})

    @routes.post("/streamers/{uid}/title")
    async def set_title(request):
        user = streamer_or_404(request)
        body = await _body(request)
        if user.live is None or not isinstance(body.get("title"), str):
            return _bad("streamer not live, or no title")
        user.live.title = body["title"]
        return web.json_response(True)

    @routes.post("/streamers/{uid}/drop")
    async def drop(request):
        user = streamer_or_404(request)
        body = await _body(request)
        seconds = body.get("seconds")
        if user.live is None or not isinstance(seconds, (int, float)) or not 0 <= seconds <= 86400:
            return _bad("streamer not live, or seconds not in [0, 86400]")
        user.live.dropped_until = time.monotonic() + seconds
        return web.json_response(True)

    @routes.post("/streamers/{uid}/end")
    async def end(request):
        user = streamer_or_404(request)
        user.live = None
        return web.json_response(True)

    def live_or_400(request):
        user = streamer_or_404(request)
        if user.live is None:
            raise web.HTTPBadRequest(text="streamer not live")
        return user.live

    @routes.post("/streamers/{uid}/streamdrop")
    async def stream_drop(request):
        live = live_or_400(request)
        dropped = len(live.stream_conns)
        for transport in list(live.stream_conns):
            transport.abort()
        return web.json_response({"dropped": dropped})

    async def live_and_seconds(request):
        live = live_or_400(request)
        seconds = (await _body(request)).get("seconds")
        if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) \
                or not 0 <= seconds <= 86400:
            raise web.HTTPBadRequest(text=json.dumps({"error": "seconds not in [0, 86400]"}),
                                     content_type="application/json")
        return live, seconds

    @routes.post("/streamers/{uid}/streamrefuse")
    async def stream_refuse(request):
        live, seconds = await live_and_seconds(request)
        live.stream_refused_until = time.monotonic() + seconds
        return web.json_response(True)

    @routes.post("/streamers/{uid}/streamstall")
    async def stream_stall(request):
        live, seconds = await live_and_seconds(request)
        live.stream_stalled_until = time.monotonic() + seconds
        return web.json_response(True)

    @routes.get("/streamers/{uid}/streams")
    async def streams(request):
        live = live_or_400(request)
        return web.json_response({"liveId": live.live_id, "open": len(live.stream_conns),
                                  "served": live.stream_served})

    @routes.post("/filler")
    async def filler(request):
        body = await _body(request)
        count = body.get("count")
        if isinstance(count, bool) or not isinstance(count, int) or not 0 <= count <= MAX_FILLER_LIVES:
            return _bad("count in [0, %d]" % MAX_FILLER_LIVES)
        state.filler = count
        return web.json_response(True)

    @routes.get("/failures")
    async def get_failures(request):
        return web.json_response(state.failures_json())

    @routes.post("/failures")
    async def set_failure(request):
        body = await _body(request)
        route, kind = body.get("route"), body.get("kind")
        times = body.get("times")
        if not isinstance(route, str) or not isinstance(kind, str):
            return _bad("need route and kind")
        if times is not None and (isinstance(times, bool) or not isinstance(times, int)
                                  or times < 1):
            return _bad("times is a positive integer or absent")
        state.set_failure(route, kind, body.get("value", True), times)
        return web.json_response(True)

    @routes.delete("/failures")
    async def clear_failures(request):
        state.clear_failures(request.query.get("route"), request.query.get("kind"))
        return web.json_response(True)

    @routes.get("/requests")
    async def get_requests(request):
        since = int_param(request.query.get("since", "0"), 0, 2**63 - 1) or 0
        return web.json_response(state.requests(since, request.query.get("host"),
                                                request.query.get("path")))

    @routes.delete("/requests")
    async def clear_requests(request):
        state.log.clear()
        return web.json_response(True)

    app = web.Application()
    app.add_routes(routes)
    danmaku.add_control_routes(app, state)
    return app
