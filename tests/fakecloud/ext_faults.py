"""Faults of the fake cloud, per target: an agent id (its REST requests under /agent/ and its
message-queue connections under /mq/) or a bundle name (downloads under /bundles/).

POST /_fake/faults {"target": t, "mode": m, "paths": [...], "status": 503, "count": n}
  mode  "down"    every connection of the target is cut as soon as its request is read, whatever
                  the path (the cloud is unreachable for that agent);
        "status"  the request is answered with `status` (default 503) and a short text body;
        "hang"    the request is never answered: the connection stays open until the fault is
                  cleared, then it is cut;
        "silent"  the request is never answered and the connection is never closed, not even when
                  the fault is cleared: only the client can end it (a peer that went quiet);
        "drop"    the connection is cut without an answer;
        "partial" the real answer's head goes out announcing the whole body, then half of the body,
                  then the connection is closed (an answer broken off mid-way);
        null      clears the target's faults (hung requests are cut).
  paths restricts the fault to these paths (request path without the query; "/mq" matches every
        message-queue connection); absent: every path of the target.
  count the fault applies to the next n matching requests only.
GET /_fake/faults/hits?target=t  -> {path: number of requests the fault was applied to}

The real handlers still record what they see (a "partial" answer is the real answer, cut).
"""
import asyncio
import json
from collections import defaultdict

from aiohttp import web

FAULTS = {}  # target -> fault spec (with an "event" for hung requests)
HITS = defaultdict(lambda: defaultdict(int))


def _target_of(request, body_text):
    path = request.path
    if path.startswith("/agent/"):
        if path == "/agent/authenticate":
            try:
                return str(json.loads(body_text).get("agentId", ""))
            except Exception:  # noqa: BLE001 - an unreadable body has no agent
                return ""
        return request.headers.get("Agent-Id", request.headers.get("Agent-ID", ""))
    if path.startswith("/mq/"):
        channel = path[len("/mq/"):].rpartition("/")[0]
        prefix = "persistent/agent-"
        return channel[len(prefix):] if channel.startswith(prefix) else channel
    if path.startswith("/bundles/"):
        return path[len("/bundles/"):]
    return None


def _matches(fault, path):
    paths = fault.get("paths")
    if not paths:
        return True
    return any(path == p or (p == "/mq" and path.startswith("/mq/")) for p in paths)


def _cut(request):
    transport = request.transport
    if transport is not None:
        transport.abort()


@web.middleware
async def faults_middleware(request, handler):
    if not FAULTS or request.path.startswith("/_fake/"):
        return await handler(request)
    body_text = ""
    if request.path.startswith("/agent/"):
        body_text = (await request.read()).decode("utf-8", errors="replace")
    target = _target_of(request, body_text)
    fault = FAULTS.get(target)
    if fault is None or not _matches(fault, request.path):
        return await handler(request)
    if fault.get("count") is not None:
        if fault["count"] <= 0:
            return await handler(request)
        fault["count"] -= 1
    mode = fault["mode"]
    key = "/mq" if request.path.startswith("/mq/") else request.path
    HITS[target][key] += 1
    if mode in ("down", "drop"):
        _cut(request)
        return web.Response(status=500)
    if mode == "status":
        return web.Response(status=int(fault.get("status", 503)), text="fault injected by the fake cloud")
    if mode == "hang":
        try:
            await asyncio.wait_for(fault["event"].wait(), 3600)
        except asyncio.TimeoutError:
            pass
        _cut(request)
        return web.Response(status=500)
    if mode == "silent":
        # Cancelled when the client closes the connection; nothing else ends it.
        await asyncio.sleep(3600)
        _cut(request)
        return web.Response(status=500)
    if mode == "partial":
        if request.path.startswith("/mq/"):
            _cut(request)
            return web.Response(status=500)
        real = await handler(request)
        body = bytes(real.body or b"") if isinstance(real, web.Response) else b""
        cut = web.StreamResponse(
            status=real.status,
            headers={k: v for k, v in real.headers.items() if k.lower() not in ("content-length", "transfer-encoding")})
        cut.content_length = len(body) + 64
        await cut.prepare(request)
        await cut.write(body[:len(body) // 2])
        await asyncio.sleep(0.05)
        transport = request.transport
        if transport is not None:
            transport.close()  # flushes what was written, then ends the connection short of the length
        return cut
    return await handler(request)


def setup(app, state):
    async def set_fault(request):
        spec = await request.json()
        target = spec["target"]
        old = FAULTS.pop(target, None)
        if old is not None:
            old["event"].set()
        if spec.get("mode"):
            FAULTS[target] = {
                "mode": spec["mode"], "paths": spec.get("paths"), "status": spec.get("status", 503),
                "count": spec.get("count"), "event": asyncio.Event()
            }
        return web.json_response({"ok": True})

    async def hits(request):
        return web.json_response(dict(HITS.get(request.query["target"], {})))

    app.middlewares.append(faults_middleware)
    app.router.add_post("/_fake/faults", set_fault)
    app.router.add_get("/_fake/faults/hits", hits)
