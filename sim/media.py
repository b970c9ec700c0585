"""Seam for the live video streams (FLV over HTTPS). Start-play answers point at
https://127.0.0.1:<media port>/flv/<liveId>/<quality>.flv; until the streams are produced
here, those URLs answer 501."""

from aiohttp import web


def make_app(state):
    async def not_yet(request):
        return web.Response(status=501, text="live streams not available in this build")

    app = web.Application()
    app.router.add_route("*", "/{tail:.*}", not_yet)
    return app
