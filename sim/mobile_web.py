"""The mobile web host: a streamer's live page, which says so when the live has ended."""

import html

from aiohttp import web

from answers import html_answer, int_param

ENDED_TIP = "直播已结束"


def make_app(state):
    routes = web.RouteTableDef()

    @routes.get("/live/detail/{uid}")
    async def detail(request):
        uid = int_param(request.match_info["uid"], 1, 2**63 - 1)
        user = state.streamer(uid) if uid is not None else None
        live = state.visible_live(uid) if user is not None else None
        tip = state.take("mobilePage", "tipText")
        if tip is None and live is None:
            tip = ENDED_TIP
        name = html.escape(user.name) if user else ""
        parts = ['<!DOCTYPE html><html><head><meta charset="utf-8"><title>%s</title></head>'
                 '<body><div class="live-detail"><h1 class="name">%s</h1>' % (name, name)]
        if live is not None:
            parts.append('<p class="title">%s</p><div class="player"></div>'
                         % html.escape(live.title))
        if tip is not None:
            parts.append('<p class="closed-tip">%s</p>' % html.escape(str(tip)))
        parts.append("</div></body></html>")
        return await html_answer(state, "mobilePage", "".join(parts))

    app = web.Application()
    app.add_routes(routes)
    return app
