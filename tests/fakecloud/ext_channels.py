"""Log channels of the fake cloud: the WebSocket endpoints a channel grant points at.

A channel is reached at /channels/{name} over wss on the fake's own TLS port, and over plain ws on
a second, plain-HTTP listener that this module starts on a free port of 127.0.0.1 (see
/_fake/channels/info). Grants themselves are scripted answers of the REST endpoint
GET /agent/authenticated/web-socket-channels (client.py builds them).

Channels are keyed by the name in the URL, not by agent: tests use unique program ids, hence
unique names. Per name it records every connection (scheme, raw path and query, opening headers,
open or not, how it ended), every frame received (a Text frame with its raw text and the log
record decoded from it: base64 `payload` -> inner JSON `body` / `createdAt`), pings received and
pongs sent. Tests steer it through /_fake/channels/... (see client.py): answer pings or not,
refuse or stall the opening handshake, send Text, Binary, Ping or Pong frames, a Close frame, or
drop the TCP connection abruptly.
"""
import asyncio
import base64
import binascii
import json
import socket
import time

from aiohttp import WSMsgType, web

ROUTE = "/channels/{name}"
# Called as hook(name, frame) for every Text frame a channel receives (frame as recorded below).
FRAME_HOOKS = []
# Frames kept per connection record; None keeps all (tests). A long-running cloud keeps the newest.
KEEP_FRAMES = None


class Channel:
    def __init__(self, name):
        self.name = name
        self.connections = []  # records, see open_record
        self.attempts = 0  # opening handshakes seen, refused and stalled ones included
        self.queue = []  # frames waiting for the next connection
        self.answer_pings = True
        self.handshake = "accept"  # accept | refuse | stall
        self.refuse_status = 403
        self.live = []  # [(record, ws, request)] of the open connections, oldest first


class Channels:
    def __init__(self):
        self.by_name = {}
        self.plain_port = None

    def get(self, name):
        if name not in self.by_name:
            self.by_name[name] = Channel(name)
        return self.by_name[name]


CHANNELS = Channels()


def decode_record(text):
    """The log record carried by one Text frame, or the reason it is not one.

    Returns (record, inner, error): record {"body", "createdAt"} as decoded, inner the exact inner
    JSON text (for byte-level checks), error a description when the frame is not a well-formed
    record (then the other two may be None)."""
    try:
        outer = json.loads(text)
    except ValueError as error:
        return None, None, f"outer JSON: {error}"
    if not isinstance(outer, dict) or list(outer) != ["payload"] or not isinstance(outer["payload"], str):
        return None, None, "outer object is not {\"payload\": string}"
    try:
        raw = base64.b64decode(outer["payload"], validate=True)
    except (binascii.Error, ValueError) as error:
        return None, None, f"base64: {error}"
    try:
        inner = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        return None, None, f"UTF-8: {error}"
    try:
        record = json.loads(inner)
    except ValueError as error:
        return None, inner, f"inner JSON: {error}"
    if not isinstance(record, dict) or list(record) != ["body", "createdAt"]:
        return record, inner, "inner object is not {\"body\", \"createdAt\"} in that order"
    return record, inner, None


_CLOSING = {}  # id(record) -> asyncio.Event set once a close sent by the fake has finished


def record_events(record):
    return _CLOSING.setdefault(id(record), asyncio.Event())


def open_record(request, name):
    raw = request.raw_path
    return {
        "scheme": "wss" if request.secure else "ws",
        "path": raw.split("?", 1)[0],
        "query": raw.split("?", 1)[1] if "?" in raw else "",
        "name": name,
        "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
        "opened_at": time.time(),
        "closed_at": None,
        "open": True,
        # "close frame" (the agent closed) | "closed" (the TCP connection ended without a close
        # frame) | "closed by the fake" | "aborted by the fake" | "error: ..."
        "end": None,
        "pings": 0,  # pings received
        "ping_times": [],
        "pongs_sent": 0,
        "pongs_received": 0,
        "received": [],  # [{"kind": "text"|"binary", "data", "at", and for text "record", "inner", "error"}]
        # Frames received in all, also those no longer kept (KEEP_FRAMES).
        "texts": 0,
        "binaries": 0,
    }


async def send_frame(channel, entry, frame):
    """One scripted frame on an open connection. Returns False when the connection is gone."""
    record, ws, request = entry
    if "text" in frame:
        await ws.send_str(frame["text"])
    elif "binary_b64" in frame:
        await ws.send_bytes(base64.b64decode(frame["binary_b64"]))
    elif "ping" in frame:
        await ws.ping()
    elif "pong" in frame:
        await ws.pong()
    elif "close" in frame:
        record["end"] = "closed by the fake"
        # The handler waits for this close to finish: returning earlier would let aiohttp close
        # the socket itself, with its default code.
        done = record_events(record)
        try:
            await ws.close(code=int(frame["close"]))
        finally:
            done.set()
        return False
    elif "abort" in frame:
        record["end"] = "aborted by the fake"
        transport = request.transport
        if transport is not None:
            transport.abort()
        return False
    return True


async def channel_socket(request):
    name = request.match_info["name"]
    channel = CHANNELS.get(name)
    channel.attempts += 1
    if channel.handshake == "refuse":
        return web.Response(status=channel.refuse_status, text="channel refused")
    if channel.handshake == "stall":
        await asyncio.sleep(3600)
    record = open_record(request, name)
    channel.connections.append(record)
    # Pings reach the loop below, which answers them only when told to.
    ws = web.WebSocketResponse(autoping=False, max_msg_size=64 * 1024 * 1024)
    await ws.prepare(request)
    entry = (record, ws, request)
    channel.live.append(entry)
    pending, channel.queue = channel.queue, []
    try:
        for frame in pending:
            if not await send_frame(channel, entry, frame):
                break
        while not ws.closed:
            msg = await ws.receive()
            if KEEP_FRAMES is not None and len(record["received"]) >= KEEP_FRAMES:
                del record["received"][:len(record["received"]) - KEEP_FRAMES // 2]
            if msg.type == WSMsgType.TEXT:
                record["texts"] += 1
                decoded, inner, error = decode_record(msg.data)
                frame = {
                    "kind": "text", "data": msg.data, "at": time.time(), "record": decoded, "inner": inner,
                    "error": error
                }
                record["received"].append(frame)
                for hook in FRAME_HOOKS:
                    hook(name, frame)
            elif msg.type == WSMsgType.BINARY:
                record["binaries"] += 1
                record["received"].append(
                    {"kind": "binary", "data": base64.b64encode(msg.data).decode(), "at": time.time()})
            elif msg.type == WSMsgType.PING:
                record["pings"] += 1
                record["ping_times"].append(time.time())
                if channel.answer_pings:
                    await ws.pong(msg.data)
                    record["pongs_sent"] += 1
            elif msg.type == WSMsgType.PONG:
                record["pongs_received"] += 1
            elif msg.type == WSMsgType.CLOSE:
                record["end"] = record["end"] or "close frame"
                break
            else:  # CLOSING, CLOSED, ERROR: the connection ended without a close frame from the agent
                record["end"] = record["end"] or "closed"
                break
    except Exception as error:  # noqa: BLE001 - any failure ends the connection
        record["end"] = record["end"] or f"error: {error}"
    finally:
        closing = _CLOSING.get(id(record))
        if closing is not None:
            try:
                await asyncio.wait_for(closing.wait(), 15)
            except asyncio.TimeoutError:
                pass
            _CLOSING.pop(id(record), None)
        record["end"] = record["end"] or "closed"
        record["open"] = False
        record["closed_at"] = time.time()
        if entry in channel.live:
            channel.live.remove(entry)
    return ws


def setup(app, state):
    async def channels_send(request):
        """{"name": n, "frames": [{"text"|"binary_b64"|"ping"|"pong"|"close"|"abort": ...}, ...]}
        Sent on the newest open connection of the channel, or queued for its next one."""
        spec = await request.json()
        channel = CHANNELS.get(spec["name"])
        frames = list(spec["frames"])
        if not channel.live:
            if spec.get("queue", True):
                channel.queue.extend(frames)
                return web.json_response({"sent": 0, "queued": len(frames)})
            return web.json_response({"sent": 0, "queued": 0})
        entry = channel.live[-1]
        sent = 0
        for frame in frames:
            sent += 1
            if not await send_frame(channel, entry, frame):
                break
        return web.json_response({"sent": sent, "queued": 0})

    async def channels_config(request):
        """{"name": n, "answer_pings": bool, "handshake": "accept"|"refuse"|"stall", "refuse_status": int}"""
        spec = await request.json()
        channel = CHANNELS.get(spec["name"])
        if "answer_pings" in spec:
            channel.answer_pings = bool(spec["answer_pings"])
        if "handshake" in spec:
            channel.handshake = spec["handshake"]
        if "refuse_status" in spec:
            channel.refuse_status = int(spec["refuse_status"])
        return web.json_response({"ok": True})

    async def channels_state(request):
        """With summary=1 each connection carries counts instead of its frames (for benchmarks)."""
        channel = CHANNELS.get(request.query["name"])
        connections = channel.connections
        if request.query.get("summary"):
            connections = [{k: v for k, v in c.items() if k not in ("received", "ping_times")} for c in connections]
        return web.json_response(
            {"connections": connections, "attempts": channel.attempts, "queued": len(channel.queue)})

    async def channels_reset(request):
        spec = await request.json()
        CHANNELS.by_name.pop(spec["name"], None)
        return web.json_response({"ok": True})

    async def channels_info(request):
        return web.json_response({"plain_port": CHANNELS.plain_port})

    async def start_plain_listener(app):
        plain = web.Application()
        plain.router.add_get(ROUTE, channel_socket)
        runner = web.AppRunner(plain, access_log=None)
        await runner.setup()
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", 0))
        site = web.SockSite(runner, sock)
        await site.start()
        CHANNELS.plain_port = sock.getsockname()[1]
        app["channels_plain_runner"] = runner

    async def stop_plain_listener(app):
        runner = app.get("channels_plain_runner")
        if runner is not None:
            await runner.cleanup()

    app.router.add_get(ROUTE, channel_socket)
    app.router.add_post("/_fake/channels/send", channels_send)
    app.router.add_post("/_fake/channels/config", channels_config)
    app.router.add_get("/_fake/channels/state", channels_state)
    app.router.add_post("/_fake/channels/reset", channels_reset)
    app.router.add_get("/_fake/channels/info", channels_info)
    app.on_startup.append(start_plain_listener)
    app.on_cleanup.append(stop_plain_listener)
