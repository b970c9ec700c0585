#!/usr/bin/python3
"""Loopback WebSocket server for the fastws interoperability tests.

Runs the websockets package's server on 127.0.0.1 (optionally TLS), prints "PORT <n>"
once listening, and one line per event the tests check. The request path picks the
behaviour:
  /echo        echo every message with its type
  /fragments   send a text and a binary message in fragments, a ping between fragments
  /ping        ping the client, then say whether the pong came back
  /close       after one message from the client, close with 4001 "going away now"
  /noclose     stop reading: the client's close frame is never answered
  /report      echo, and print the close code and reason the client sent
Exits when its standard input closes, so a crashed test leaves nothing behind.
"""

import argparse
import asyncio
import ssl
import sys

import websockets


def say(*parts):
    print(*parts, flush=True)


async def handler(ws, path):
    if path == "/echo" or path == "/report":
        try:
            async for msg in ws:
                await ws.send(msg)
        except websockets.ConnectionClosed:
            pass
        if path == "/report":
            await ws.wait_closed()
            say("CLOSED", ws.close_code, ws.close_reason)
    elif path == "/fragments":
        async def text_parts():
            yield "hello, "
            pong = await ws.ping(b"mid")
            say("PINGED")
            yield "fragmented "
            yield "world"
            await asyncio.wait_for(pong, 5)
            say("PONG mid")

        await ws.send(text_parts())
        await ws.send([b"\x00\x01", b"", b"\x02\x03\xff"])
        await ws.wait_closed()
    elif path == "/ping":
        pong = await ws.ping(b"are you there")
        try:
            await asyncio.wait_for(pong, 5)
            await ws.send("pong received")
        except asyncio.TimeoutError:
            await ws.send("no pong")
        await ws.wait_closed()
    elif path == "/close":
        await ws.recv()
        await ws.close(4001, "going away now")
        say("CLOSED", ws.close_code, ws.close_reason)
    elif path == "/noclose":
        ws.transport.pause_reading()
        say("PAUSED")
        await asyncio.sleep(60)
    else:
        await ws.close(1008, "unknown path")


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, max_size=None,
                                ping_interval=None, compression=None) as server:
        port = server.sockets[0].getsockname()[1]
        say("PORT", port)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    asyncio.run(main())
