#!/usr/bin/python3
"""The simulated Zelvo site on loopback: one TLS listener per host kind, signed by a CA made
in the state folder, and a plain-HTTP control API. On start it prints one JSON line with the
ports, the CA file and the environment a client needs."""

import argparse
import asyncio
import json
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from aiohttp import web  # noqa: E402

import control  # noqa: E402
import danmaku  # noqa: E402
import identity  # noqa: E402
import live_api  # noqa: E402
import live_web  # noqa: E402
import main_web  # noqa: E402
import media  # noqa: E402
import mobile_web  # noqa: E402
from answers import logging_middleware  # noqa: E402
from images import Avatars  # noqa: E402
from state import SiteState  # noqa: E402
from tlsca import ensure_pki, server_context  # noqa: E402

LOOPBACK = "127.0.0.1"

# host kind -> (environment variable or None, app factory(state, avatars, hd))
HOSTS = {
    "live": ("ZELVO_LIVE_HOST", lambda st, av, hd: live_web.make_app(st)),
    "id": ("ZELVO_ID_HOST", lambda st, av, hd: identity.make_app(st)),
    "api": ("ZELVO_API_HOST", lambda st, av, hd: live_api.make_app(st)),
    "mobile": ("ZELVO_MOBILE_HOST", lambda st, av, hd: mobile_web.make_app(st)),
    "main": ("ZELVO_MAIN_HOST", lambda st, av, hd: main_web.make_app(st, av)),
    "danmaku": ("ZELVO_DANMAKU_HOST", lambda st, av, hd: danmaku.make_app(st)),
    "media": (None, lambda st, av, hd: media.make_app(st, hd)),
}


async def _listen(app, port, ssl_context=None):
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, LOOPBACK, port, ssl_context=ssl_context)
    await site.start()
    return runner, runner.addresses[0][1]


async def serve(state_dir, control_port, hd):
    os.makedirs(state_dir, exist_ok=True)
    ca, cert, key = ensure_pki(state_dir)
    tls = server_context(cert, key)
    state = SiteState()
    avatars = Avatars(state_dir, distinct=hd)

    runners = []
    for kind, (_, factory) in HOSTS.items():
        app = factory(state, avatars, hd)
        app.middlewares.append(logging_middleware(state, kind))
        runner, port = await _listen(app, 0, tls)
        runners.append(runner)
        state.ports[kind] = port

    env = {var: "%s:%d" % (LOOPBACK, state.ports[kind])
           for kind, (var, _) in HOSTS.items() if var}
    env["SSL_CERT_FILE"] = ca
    info = {"ports": dict(state.ports), "ca": ca, "env": env}
    runner, port = await _listen(control.make_app(state, info), control_port)
    runners.append(runner)
    info["ports"]["control"] = port
    info["control"] = "http://%s:%d" % (LOOPBACK, port)

    print(json.dumps(info), flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    for r in reversed(runners):
        await r.cleanup()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description="Simulated Zelvo site on loopback")
    p.add_argument("--state-dir", default=os.path.join(here, ".state"),
                   help="folder for the CA, certificates and generated pictures")
    p.add_argument("--control-port", type=int, default=0, help="0 = any free port")
    p.add_argument("--hd", action="store_true",
                   help="lives as a real site streams them (up to 1280x720, 25 fps) and an "
                        "avatar picture of its own for every user; the tests keep them small")
    args = p.parse_args()
    asyncio.run(serve(args.state_dir, args.control_port, args.hd))


if __name__ == "__main__":
    main()
