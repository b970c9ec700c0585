"""The danmaku service: WSS "/" on its own port, one binary WebSocket message per packet.

Packet: u32 BE magic 0xABCD0001, u32 BE header length H, u32 BE payload length P, the
PacketHeader, then the payload (mode 0 plain; mode 1/2 a 16-byte IV and AES-CBC with PKCS#7).
Mode 1 uses the visitor's security key (the register exchange), mode 2 the session key this
service hands out in its register answer.

What a connection does: Basic.Register (checked against the visitor token) is answered with a
session key and an instance id; enter-room (ticket and live checked) with the heartbeat
interval; heartbeats and user exit with their acks. Entered connections get a display-info
state signal every `idlePushMs`, as a busy room would. Every packet received is logged.

Control routes (added to the control API by add_control_routes):
  GET  /danmaku/packets?since=N       packets received, oldest first
  GET  /danmaku/connections           {id, uid, liveId, entered, open}
  POST /danmaku/config {heartbeatIntervalMs?, idlePushMs?, silent?}
  POST /danmaku/tickets {uid, count}  how many tickets the next start-play of uid hands out
  POST /danmaku/push {...}            one downstream message to every entered connection:
       {"kind": "action"|"state"|"notify", "gzip"?,
        "items": [{"signalType", "payloads": [obj | {"raw": base64}]}]}
       {"kind": "status", "type": n}  {"kind": "ticketInvalid"}
       {"kind": "unknownType", "type": text}  {"kind": "unregister"}
       {"kind": "error", "code", "msg", "data"}  {"kind": "command", "command"}
       {"kind": "drop"}   the connection ends without a WebSocket close frame
       {"kind": "reset"}  the socket is torn down at once
       {"kind": "enterAcks", "count", "heartbeatIntervalMs"?}  enter-room answers nobody asked for
       {"kind": "commentsThenDrop", "count", "startMs"?}  count comment packets, then at once a
                          drop: they are still on their way when the connection ends
  POST /danmaku/comments {count, rate?, perSignal?, gzip?, startMs?}  count comments at rate/s
"""

import asyncio
import atexit
import base64
import gzip as gziplib
import importlib
import itertools
import os
import secrets
import shutil
import struct
import subprocess
import sys
import tempfile
import time

from aiohttp import web
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from google.protobuf import json_format

MAGIC = 0xABCD0001
MAX_PACKETS = 50_000
MAX_COMMENTS = 1_000_000
APP_ID = 13
PROTO_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                         "lib", "zelvodanmu", "proto")


def _load_schemas():
    """The wire schemas, compiled for Python into a private folder."""
    out = tempfile.mkdtemp(prefix="zelvosim-pb-")
    atexit.register(shutil.rmtree, out, True)
    protos = sorted(f for f in os.listdir(PROTO_DIR) if f.endswith(".proto"))
    subprocess.run(["protoc", "-I", PROTO_DIR, "--python_out=" + out] + protos,
                   cwd=PROTO_DIR, check=True)
    sys.path.insert(0, out)
    return {name: importlib.import_module(name + "_pb2")
            for name in ("basic", "live_command", "live_signal", "live_placeholder")}


PB = _load_schemas()
basic, cmdpb, sigpb = PB["basic"], PB["live_command"], PB["live_signal"]
Header = basic.PacketHeader


def aes_encrypt(key, plain):
    iv = secrets.token_bytes(16)
    padder = padding.PKCS7(128).padder()
    data = padder.update(plain) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return iv + enc.update(data) + enc.finalize()


def aes_decrypt(key, part):
    if len(part) < 32 or len(part) % 16:
        raise ValueError("bad ciphertext length %d" % len(part))
    dec = Cipher(algorithms.AES(key), modes.CBC(part[:16])).decryptor()
    data = dec.update(part[16:]) + dec.finalize()
    unpad = padding.PKCS7(128).unpadder()
    return unpad.update(data) + unpad.finalize()


def signal_message(name):
    """The wire message class of a signal type, or None."""
    for mod in (sigpb, cmdpb, PB["live_placeholder"]):
        cls = getattr(mod, name, None)
        if cls is not None:
            return cls
    return None


def payload_bytes(signal_type, obj):
    if isinstance(obj, dict) and "raw" in obj:
        return base64.b64decode(obj["raw"])
    cls = signal_message(signal_type)
    if cls is None:
        raise ValueError("no schema for %s; give {\"raw\": base64}" % signal_type)
    return json_format.ParseDict(obj, cls()).SerializeToString()


def user_info(uid, name, avatar=None, badge=None):
    u = {"userId": uid, "nickname": name}
    if avatar:
        u["avatar"] = [{"cdn": "sim", "url": avatar}]
    if badge is not None:
        u["badge"] = badge
    return u


class Conn:
    def __init__(self, cid, ws, transport):
        self.id = cid
        self.ws = ws
        self.transport = transport
        self.uid = 0
        self.security = None
        self.sess_key = None
        self.instance_id = 0
        self.live_id = None
        self.entered = False
        self.open = True
        self.seq = itertools.count(1)
        self.lock = asyncio.Lock()

    def json(self):
        return {"id": self.id, "uid": self.uid, "liveId": self.live_id,
                "entered": self.entered, "open": self.open}


class DanmakuService:
    def __init__(self, state):
        self.state = state
        self.conns = []
        self.packets = []
        self._pkt_seq = itertools.count(1)
        self._conn_seq = itertools.count(1)
        self.heartbeat_interval_ms = 1000
        self.idle_push_ms = 1000
        self.silent = False
        self.ticket_counts = {}  # streamer uid -> tickets of the next start-play

    # ---- packets ----

    async def send(self, conn, command, data=b"", mode=2, error=None, key=None):
        if self.silent or not conn.open:
            return
        down = basic.DownstreamPayload(command=command, seqId=next(conn.seq), payloadData=data)
        if error is not None:
            down.errorCode = error["code"]
            down.errorMsg = error.get("msg", "")
            down.errorData = error.get("data", "").encode()
        plain = down.SerializeToString()
        if mode == 0:
            body = plain
        else:
            k = key or (conn.security if mode == 1 else conn.sess_key)
            body = aes_encrypt(k, plain)
        head = Header(appId=APP_ID, uid=conn.uid, instanceId=conn.instance_id,
                      decodedPayloadLen=len(plain), encryptionMode=mode, seqId=down.seqId,
                      kpn="ZELVO_APP", flags=1).SerializeToString()
        pkt = struct.pack(">III", MAGIC, len(head), len(body)) + head + body
        async with conn.lock:
            try:
                await conn.ws.send_bytes(pkt)
            except (ConnectionError, RuntimeError):
                conn.open = False

    async def push(self, conn, message_type, payload, use_gzip=False):
        msg = cmdpb.ZtLiveScMessage(messageType=message_type, liveId=conn.live_id or "",
                                    serverTimestampMs=int(time.time() * 1000))
        if use_gzip:
            msg.compressionType = cmdpb.ZtLiveScMessage.GZIP
            msg.payload = gziplib.compress(payload)
        else:
            msg.compressionType = cmdpb.ZtLiveScMessage.NONE
            msg.payload = payload
        await self.send(conn, "Push.ZtLiveInteractive.Message", msg.SerializeToString())

    async def ack(self, conn, ack_type, payload=b""):
        ack = cmdpb.ZtLiveCsCmdAck(cmdAckType=ack_type, payload=payload)
        await self.send(conn, "Global.ZtLiveInteractive.CsCmd", ack.SerializeToString())

    def log(self, conn, entry):
        entry.update({"seq": next(self._pkt_seq), "time": time.time(), "conn": conn.id})
        self.packets.append(entry)
        if len(self.packets) > MAX_PACKETS:
            del self.packets[: len(self.packets) - MAX_PACKETS]

    def open_packet(self, conn, data):
        if len(data) < 12:
            raise ValueError("short packet")
        _, hlen, plen = struct.unpack(">III", data[:12])
        if len(data) < 12 + hlen + plen:
            raise ValueError("truncated packet")
        head = Header.FromString(data[12:12 + hlen])
        part = data[12 + hlen:12 + hlen + plen]
        if head.encryptionMode == Header.kEncryptionServiceToken:
            visitor = self.state.visitors.get(head.uid)
            if visitor is None:
                raise ValueError("unknown visitor %d" % head.uid)
            conn.uid = head.uid
            conn.security = base64.b64decode(visitor["security"])
            plain = aes_decrypt(conn.security, part)
        elif head.encryptionMode == Header.kEncryptionSessionKey:
            if conn.sess_key is None:
                raise ValueError("session-key packet before register")
            plain = aes_decrypt(conn.sess_key, part)
        else:
            plain = part
        if len(plain) != head.decodedPayloadLen:
            raise ValueError("decodedPayloadLen %d, got %d" % (head.decodedPayloadLen, len(plain)))
        return head, basic.UpstreamPayload.FromString(plain)

    # ---- one connection ----

    async def handle(self, request):
        transport = request.transport
        ws = web.WebSocketResponse(max_msg_size=1 << 20)
        await ws.prepare(request)
        conn = Conn(next(self._conn_seq), ws, transport)
        self.conns.append(conn)
        idle = asyncio.create_task(self.idle_pushes(conn))
        try:
            async for msg in ws:
                if msg.type != web.WSMsgType.BINARY:
                    self.log(conn, {"command": "(text frame)"})
                    continue
                await self.on_packet(conn, msg.data)
        finally:
            conn.open = False
            idle.cancel()
            self.log(conn, {"command": "(closed)", "closeCode": ws.close_code})
        return ws

    async def on_packet(self, conn, data):
        try:
            head, up = self.open_packet(conn, data)
        except Exception as e:  # a bad packet is logged; the service keeps going
            self.log(conn, {"command": "(bad packet)", "error": str(e)})
            return
        entry = {"command": up.command, "seqId": up.seqId, "headerSeqId": head.seqId,
                 "mode": head.encryptionMode, "retryCount": up.retryCount, "subBiz": up.subBiz,
                 "appId": head.appId, "instanceId": head.instanceId, "uid": head.uid}
        if up.command == "Basic.Register":
            await self.on_register(conn, head, up, entry)
        elif up.command == "Global.ZtLiveInteractive.CsCmd":
            await self.on_cs_cmd(conn, up, entry)
        elif up.command == "Basic.KeepAlive":
            self.log(conn, entry)
            await self.send(conn, "Basic.KeepAlive")
        else:
            self.log(conn, entry)

    async def on_register(self, conn, head, up, entry):
        visitor = self.state.visitors.get(head.uid, {})
        ok = head.tokenInfo.token.decode("utf-8", "replace") == visitor.get("token")
        req = basic.RegisterRequest.FromString(up.payloadData)
        entry.update({"tokenOk": ok, "sdkVersion": req.appInfo.sdkVersion,
                      "platformType": req.deviceInfo.platformType})
        self.log(conn, entry)
        if not ok:
            await self.send(conn, "Basic.Register", mode=1,
                            error={"code": 10018, "msg": "token invalid", "data": "token invalid"})
            return
        conn.sess_key = secrets.token_bytes(16)
        conn.instance_id = secrets.randbelow(2**62) + 1
        resp = basic.RegisterResponse(sessKey=conn.sess_key, instanceId=conn.instance_id)
        await self.send(conn, "Basic.Register", resp.SerializeToString(), mode=1)

    async def on_cs_cmd(self, conn, up, entry):
        cmd = cmdpb.ZtLiveCsCmd.FromString(up.payloadData)
        entry.update({"cmdType": cmd.cmdType, "ticket": cmd.ticket, "liveId": cmd.liveId})
        if cmd.cmdType == "ZtLiveCsEnterRoom":
            er = cmdpb.ZtLiveCsEnterRoom.FromString(cmd.payload)
            entry["enterRoomAttach"] = er.enterRoomAttach
            entry["clientLiveSdkVersion"] = er.clientLiveSdkVersion
            self.log(conn, entry)
            if not self.ticket_valid(cmd.liveId, cmd.ticket):
                await self.push(conn, "ZtLiveScTicketInvalid", b"")
                return
            conn.live_id = cmd.liveId
            conn.entered = True
            ack = cmdpb.ZtLiveCsEnterRoomAck(heartbeatIntervalMs=self.heartbeat_interval_ms)
            await self.ack(conn, "ZtLiveCsEnterRoomAck", ack.SerializeToString())
        elif cmd.cmdType == "ZtLiveCsHeartbeat":
            hb = cmdpb.ZtLiveCsHeartbeat.FromString(cmd.payload)
            entry.update({"sequence": hb.sequence, "clientTimestampMs": hb.clientTimestampMs})
            self.log(conn, entry)
            await self.ack(conn, "ZtLiveCsHeartbeatAck")
        elif cmd.cmdType == "ZtLiveCsUserExit":
            self.log(conn, entry)
            await self.ack(conn, "ZtLiveCsUserExitAck")
        else:
            self.log(conn, entry)

    def ticket_valid(self, live_id, ticket):
        for uid in self.state.streamers:
            live = self.state.users[uid].live
            if live is not None and live.live_id == live_id:
                return ticket in getattr(live, "tickets", [])
        return False

    async def idle_pushes(self, conn):
        while conn.open:
            await asyncio.sleep(max(self.idle_push_ms, 50) / 1000)
            if self.idle_push_ms <= 0 or not conn.entered:
                continue
            item = cmdpb.ZtLiveStateSignalItem(
                signalType="CommonStateSignalDisplayInfo",
                payload=sigpb.CommonStateSignalDisplayInfo(
                    watchingCount="12", likeCount="34", likeDelta=1).SerializeToString())
            await self.push(conn, "ZtLiveScStateSignal",
                            cmdpb.ZtLiveScStateSignal(item=[item]).SerializeToString())

    def targets(self):
        return [c for c in self.conns if c.open and c.sess_key is not None]

    # ---- control ----

    async def push_control(self, body):
        kind = body.get("kind")
        use_gzip = bool(body.get("gzip"))
        conns = self.targets()
        for conn in conns:
            if kind in ("action", "state", "notify"):
                await self.push_signal(conn, kind, body.get("items", []), use_gzip)
            elif kind == "status":
                st = cmdpb.ZtLiveScStatusChanged(type=int(body.get("type", 1)))
                await self.push(conn, "ZtLiveScStatusChanged", st.SerializeToString(), use_gzip)
            elif kind == "ticketInvalid":
                await self.push(conn, "ZtLiveScTicketInvalid", b"", use_gzip)
            elif kind == "unknownType":
                await self.push(conn, body.get("type", "ZtLiveScSomethingNew"), b"\x08\x01",
                                use_gzip)
            elif kind == "unregister":
                await self.send(conn, "Basic.Unregister")
            elif kind == "error":
                await self.send(conn, body.get("command", "Global.Error"),
                                error={"code": int(body["code"]), "msg": body.get("msg", ""),
                                       "data": body.get("data", "")})
            elif kind == "command":
                await self.send(conn, body["command"])
            elif kind == "enterAcks":
                ack = cmdpb.ZtLiveCsEnterRoomAck(
                    heartbeatIntervalMs=int(body.get("heartbeatIntervalMs", 1)))
                for _ in range(min(int(body["count"]), MAX_PACKETS)):
                    await self.ack(conn, "ZtLiveCsEnterRoomAck", ack.SerializeToString())
            elif kind == "commentsThenDrop":
                start_ms = int(body.get("startMs", int(time.time() * 1000)))
                for i in range(min(int(body["count"]), MAX_PACKETS)):
                    await self.push(conn, "ZtLiveScActionSignal",
                                    self.comment_signal(i, 1, start_ms))
                conn.open = False
                if conn.transport is not None:
                    conn.transport.close()  # what was written still goes out, then the FIN
            elif kind in ("drop", "reset"):
                # drop: TLS and TCP closed in order, but no WebSocket close frame;
                # reset: the socket is torn down at once
                conn.open = False
                if conn.transport is not None:
                    (conn.transport.close if kind == "drop" else conn.transport.abort)()
            else:
                raise ValueError("unknown kind %r" % kind)
        return len(conns)

    async def push_signal(self, conn, kind, items, use_gzip):
        if kind == "action":
            sig = cmdpb.ZtLiveScActionSignal()
            for it in items:
                sig.item.add(signalType=it["signalType"],
                             payload=[payload_bytes(it["signalType"], p) for p in it["payloads"]])
            name = "ZtLiveScActionSignal"
        else:
            sig = (cmdpb.ZtLiveScStateSignal() if kind == "state" else cmdpb.ZtLiveScNotifySignal())
            for it in items:
                for p in it["payloads"]:
                    sig.item.add(signalType=it["signalType"],
                                 payload=payload_bytes(it["signalType"], p))
            name = "ZtLiveScStateSignal" if kind == "state" else "ZtLiveScNotifySignal"
        await self.push(conn, name, sig.SerializeToString(), use_gzip)

    def comment_signal(self, first, n, start_ms):
        sig = cmdpb.ZtLiveScActionSignal()
        item = sig.item.add(signalType="CommonActionSignalComment")
        for i in range(first, first + n):
            c = sigpb.CommonActionSignalComment(content="弹幕 %d" % i, sendTimeMs=start_ms + i)
            c.userInfo.userId = 1000 + i % 50
            c.userInfo.nickname = "观众%d" % (i % 50)
            c.userInfo.avatar.add(cdn="sim", url="https://127.0.0.1/a/%d.jpg" % (i % 50))
            item.payload.append(c.SerializeToString())
        return sig.SerializeToString()

    async def push_comments(self, count, rate, per_signal, use_gzip, start_ms):
        """count comments at rate per second (0: as fast as the connection takes them)."""
        t0 = time.monotonic()
        sent = 0
        while sent < count:
            n = min(per_signal, count - sent)
            payload = self.comment_signal(sent, n, start_ms)
            for conn in self.targets():
                await self.push(conn, "ZtLiveScActionSignal", payload, use_gzip)
            sent += n
            if rate > 0:
                wait = t0 + sent / rate - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)


def service(state):
    svc = getattr(state, "danmaku_service", None)
    if svc is None:
        svc = state.danmaku_service = DanmakuService(state)
        state.ticket_counts = svc.ticket_counts  # read by the start-play answer
    return svc


def make_app(state):
    svc = service(state)
    app = web.Application()
    app.router.add_get("/", svc.handle)
    return app


def add_control_routes(app, state):
    svc = service(state)

    async def body_of(request):
        try:
            obj = await request.json()
        except Exception:
            raise web.HTTPBadRequest(text="body must be JSON")
        if not isinstance(obj, dict):
            raise web.HTTPBadRequest(text="body must be a JSON object")
        return obj

    async def packets(request):
        try:
            since = int(request.query.get("since", "0"))
        except ValueError:
            raise web.HTTPBadRequest(text="since is an integer")
        return web.json_response([p for p in svc.packets if p["seq"] > since])

    async def connections(request):
        return web.json_response([c.json() for c in svc.conns])

    async def config(request):
        body = await body_of(request)
        for key, attr in (("heartbeatIntervalMs", "heartbeat_interval_ms"),
                          ("idlePushMs", "idle_push_ms")):
            if key in body:
                v = body[key]
                if isinstance(v, bool) or not isinstance(v, int) or not -1 <= v <= 3_600_000:
                    raise web.HTTPBadRequest(text="%s in [-1, 3600000]" % key)
                setattr(svc, attr, v)
        if "silent" in body:
            svc.silent = bool(body["silent"])
        return web.json_response(True)

    async def tickets(request):
        body = await body_of(request)
        uid, count = body.get("uid"), body.get("count")
        if not isinstance(uid, int) or not isinstance(count, int) or not 0 <= count <= 16:
            raise web.HTTPBadRequest(text="need uid and count in [0, 16]")
        svc.ticket_counts[uid] = count
        return web.json_response(True)

    async def push(request):
        body = await body_of(request)
        try:
            n = await svc.push_control(body)
        except (KeyError, ValueError, TypeError, json_format.ParseError) as e:
            raise web.HTTPBadRequest(text="bad push: %s" % e)
        return web.json_response({"connections": n})

    async def comments(request):
        body = await body_of(request)
        count = body.get("count")
        if isinstance(count, bool) or not isinstance(count, int) or not 0 < count <= MAX_COMMENTS:
            raise web.HTTPBadRequest(text="count in [1, %d]" % MAX_COMMENTS)
        rate = float(body.get("rate", 0))
        per_signal = int(body.get("perSignal", 1))
        if not 1 <= per_signal <= 1000:
            raise web.HTTPBadRequest(text="perSignal in [1, 1000]")
        start_ms = int(body.get("startMs", int(time.time() * 1000)))
        t0 = time.monotonic()
        await svc.push_comments(count, rate, per_signal, bool(body.get("gzip")), start_ms)
        return web.json_response({"seconds": time.monotonic() - t0})

    app.router.add_get("/danmaku/packets", packets)
    app.router.add_get("/danmaku/connections", connections)
    app.router.add_post("/danmaku/config", config)
    app.router.add_post("/danmaku/tickets", tickets)
    app.router.add_post("/danmaku/push", push)
    app.router.add_post("/danmaku/comments", comments)
