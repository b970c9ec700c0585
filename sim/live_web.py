"""The live web host: device id cookie, the channel list of all running lives, one
streamer's live info, and the live room page."""

import html

from aiohttp import web

from answers import html_answer, int_param, json_answer

FILLER_UID_BASE = 9_000_000_000


def _room(user, live):
    return {
        "authorId": user.uid,
        "liveId": live.live_id,
        "title": live.title,
        "caption": live.title,
        "startTime": live.start_ms,
        "user": {"id": user.uid, "name": user.name},
    }


def _filler(i):
    uid = FILLER_UID_BASE + i
    return {
        "authorId": uid,
        "liveId": "filler%d" % i,
        "title": "filler live %d" % i,
        "caption": "filler live %d" % i,
        "startTime": 0,
        "user": {"id": uid, "name": "filler%d" % i},
    }


def make_app(state):
    routes = web.RouteTableDef()

    @routes.get("/")
    async def root(request):
        cookies = []
        if state.take("root", "nodid") is None:
            # Other cookies around it, so a client must pick _did by name.
            cookies = [("clientid", "3"), ("_did", state.new_did()), ("didv", "1")]
        return await html_answer(state, "root", "<!DOCTYPE html><title>Zelvo live</title>",
                                 cookies)

    @routes.get("/api/channel/list")
    async def channel_list(request):
        count = int_param(request.query.get("count"), 1, 1_000_000_000)
        cursor = int_param(request.query.get("pcursor"), 0, 10**18)
        if count is None or cursor is None:
            data = {"result": 1, "error_msg": "bad paging parameters"}
            return await json_answer(state, "channelList", {"channelListData": data}, data)
        lives = state.visible_lives()
        total = len(lives) + state.filler
        end = min(total, cursor + count)
        items = [_room(u, l) for u, l in lives[cursor:end]]
        first_filler = max(cursor - len(lives), 0)
        last_filler = max(end - len(lives), 0)
        items.extend(_filler(i) for i in range(first_filler, last_filler))
        complete = end >= total
        below = state.take("channelList", "incompleteBelow")
        if below is not None and count < int(below):
            complete = False
        data = {
            "result": 0,
            "pcursor": "no_more" if complete else str(end),
            "liveList": items,
            "totalCount": total,
        }
        return await json_answer(state, "channelList", {"channelListData": data}, data)

    @routes.get("/api/live/info")
    async def live_info(request):
        uid = int_param(request.query.get("authorId"), 1, 2**63 - 1)
        user = state.streamer(uid) if uid is not None else None
        if user is None:
            return await json_answer(state, "liveInfo",
                                     {"result": 2, "error_msg": "user not found"})
        obj = {"result": 0, "user": {"id": user.uid, "name": user.name}}
        live = state.visible_live(uid)
        if live is not None:
            obj.update(liveId=live.live_id, title=live.title, caption=live.title,
                       startTime=live.start_ms)
        return await json_answer(state, "liveInfo", obj)

    @routes.get("/live/{uid}")
    async def live_room(request):
        uid = int_param(request.match_info["uid"], 1, 2**63 - 1)
        user = state.streamer(uid) if uid is not None else None
        if user is None:
            raise web.HTTPNotFound(text="no such live room")
        live = state.visible_live(uid)
        title = live.title if live else "not live"
        return await html_answer(state, "liveRoom", "<!DOCTYPE html><title>%s - %s</title>" % (
            html.escape(user.name), html.escape(title)))

    app = web.Application()
    app.add_routes(routes)
    return app
