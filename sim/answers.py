"""Shared pieces of the site's hosts: the request log and answers shaped by the failure
switches of the control API.

Switch kinds every JSON route understands (route "*" applies to all routes):
  slow      value = seconds to wait before answering
  result    value = the "result" to send instead of the real one
  missing   the answer has no "result"
  badjson   the body is not JSON at all
  gzip      the body is gzip-compressed, with Content-Encoding: gzip
  fakegzip  Content-Encoding: gzip on a body that is not compressed
  status    value = the HTTP status to send (the body stays the same)
"""

import asyncio
import gzip
import json

from aiohttp import web


def logging_middleware(state, host):
    @web.middleware
    async def log_request(request, handler):
        body = await request.read()
        state.record(host, request, body)
        return await handler(request)

    return log_request


def dumps(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


async def delay(state, route):
    seconds = state.take(route, "slow")
    if seconds:
        await asyncio.sleep(min(float(seconds), 600.0))


def encoded(state, route, body, content_type):
    headers = {"Content-Type": content_type}
    if state.take(route, "gzip") is not None:
        body = gzip.compress(body)
        headers["Content-Encoding"] = "gzip"
    elif state.take(route, "fakegzip") is not None:
        headers["Content-Encoding"] = "gzip"
    status = state.take(route, "status")
    return web.Response(body=body, status=int(status) if status else 200, headers=headers)


async def json_answer(state, route, obj, holder=None):
    """Sends obj; holder is the dict in obj that carries "result" (obj itself by default)."""
    await delay(state, route)
    holder = obj if holder is None else holder
    value = state.take(route, "result")
    if value is not None:
        holder["result"] = value
    if state.take(route, "missing") is not None:
        holder.pop("result", None)
    if state.take(route, "badjson") is not None:
        body = b"<html><body>server busy</body></html>"
    else:
        body = dumps(obj).encode()
    return encoded(state, route, body, "application/json;charset=UTF-8")


async def html_answer(state, route, text, cookies=()):
    await delay(state, route)
    resp = encoded(state, route, text.encode(), "text/html;charset=UTF-8")
    for name, value in cookies:
        resp.set_cookie(name, value, path="/", max_age=365 * 86400)
    return resp


def int_param(value, lo, hi):
    """A decimal integer within [lo, hi], or None."""
    if value is None or not value.isascii() or not value.lstrip("-").isdigit() or len(value) > 19:
        return None
    n = int(value)
    return n if lo <= n <= hi else None
