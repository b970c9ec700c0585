"""The identity host: visitor tokens, and tokens for a logged-in browser's cookies.

Route switch kinds besides the common ones: noFields (result 0 without the token fields)."""

from aiohttp import web

from answers import json_answer

VISITOR_SID = "zelvo.api.visitor"
LOGIN_SID = "zelvo.midground.api"


def make_app(state):
    routes = web.RouteTableDef()

    @routes.post("/rest/app/visitor/login")
    async def visitor_login(request):
        form = await request.post()
        did = request.cookies.get("_did", "")
        if form.get("sid") != VISITOR_SID or not did:
            return await json_answer(state, "visitorLogin",
                                     {"result": 50, "error_msg": "bad visitor request"})
        obj = {"result": 0}
        if state.take("visitorLogin", "noFields") is None:
            uid, v = state.new_visitor(did, login=False)
            obj.update({"userId": uid, "zelvoSecurity": v["security"],
                        "zelvo.api.visitor_st": v["token"], "isNewUser": True})
        return await json_answer(state, "visitorLogin", obj)

    @routes.post("/rest/web/token/get")
    async def token_get(request):
        form = await request.post()
        if form.get("sid") != LOGIN_SID or not request.cookies:
            return await json_answer(state, "tokenGet",
                                     {"result": 50, "error_msg": "not logged in"})
        obj = {"result": 0}
        if state.take("tokenGet", "noFields") is None:
            # A login token is tied to the account, not to one device id.
            uid, v = state.new_visitor(None, login=True)
            obj.update({"userId": uid, "ssecurity": v["security"],
                        "zelvo.midground.api_st": v["token"]})
        return await json_answer(state, "tokenGet", obj)

    app = web.Application()
    app.add_routes(routes)
    return app
