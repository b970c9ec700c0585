"""Seam for the danmaku endpoint (WSS "/" on its own port). The session protocol is not
served yet: until it is, every request is answered 501, so a client fails fast and clearly.
Replace make_app with the endpoint; zelvosim.py already gives it a TLS listener and the
ZELVO_DANMAKU_HOST value."""

from aiohttp import web


def make_app(state):
    async def not_yet(request):
        return web.Response(status=501, text="danmaku endpoint not available in this build")

    app = web.Application()
    app.router.add_route("*", "/{tail:.*}", not_yet)
    return app
