"""The main web host: user info with the avatar URL, and the avatar pictures themselves.

Route switch kinds besides the common ones: userInfo noProfile, userInfo paddedUrl (the
headUrl with white space around it)."""

import asyncio

from aiohttp import web

from answers import delay, int_param, json_answer

EXT = {"jpeg": "jpg", "png": "png", "webp": "webp", "broken": "jpg", "missing": "jpg"}


def avatar_url(state, user):
    if user.avatar not in EXT:
        return ""
    return "https://127.0.0.1:%d/avatar/%d_%d.%s" % (
        state.ports.get("main", 0), user.uid, user.avatar_rev, EXT[user.avatar])


def make_app(state, avatars):
    routes = web.RouteTableDef()

    @routes.get("/rest/pc-direct/user/userInfo")
    async def user_info(request):
        uid = int_param(request.query.get("userId"), 1, 2**63 - 1)
        user = state.users.get(uid) if uid is not None else None
        if user is None:
            return await json_answer(state, "userInfo",
                                     {"result": 2, "error_msg": "user not found"})
        url = avatar_url(state, user)
        if state.take("userInfo", "paddedUrl") is not None:
            url = "  %s \n" % url
        obj = {"result": 0, "profile": {"user_id": user.uid, "user_name": user.name,
                                        "headUrl": url}}
        if state.take("userInfo", "noProfile") is not None:
            del obj["profile"]
        return await json_answer(state, "userInfo", obj)

    @routes.get("/avatar/{file}")
    async def avatar(request):
        await delay(state, "avatar")
        stem = request.match_info["file"].split(".", 1)[0]
        uid_text, _, rev_text = stem.partition("_")
        uid = int_param(uid_text, 1, 2**63 - 1)
        user = state.users.get(uid) if uid is not None else None
        if user is None or str(user.avatar_rev) != rev_text:
            raise web.HTTPNotFound(text="no such avatar")
        # A user's own card may be made with ffmpeg first: not on the event loop.
        picture = await asyncio.get_running_loop().run_in_executor(
            None, avatars.get, user.avatar, user.uid)
        if picture is None or state.take("avatar", "status") is not None:
            raise web.HTTPNotFound(text="no such avatar")
        body, content_type = picture
        return web.Response(body=body, content_type=content_type)

    app = web.Application()
    app.add_routes(routes)
    return app
