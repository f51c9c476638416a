#!/usr/bin/python3
"""A fake of the Quorvel cloud for tests: REST API, message queue and log channels over HTTPS/WSS.

Every request is recorded per agent (method, path, ordered raw headers, raw body). Answers are
scripted per agent, method and path through the control API under /_fake/ (see client.py).
Run: fakecloud.py --port 28443 --cert server.pem --key server.key
"""
import argparse
import asyncio
import base64
import json
import ssl
import sys
from collections import defaultdict

from aiohttp import web

routes = web.RouteTableDef()


class Agent:
    """Everything the fake knows about one agent id."""
    def __init__(self, agent_id):
        self.agent_id = agent_id
        self.requests = []  # recorded REST requests
        self.scripts = defaultdict(list)  # (method, path) -> [answer, ...]; the last one repeats
        self.extra = {}  # state of the message-queue and channel modules


class State:
    def __init__(self):
        self.agents = {}

    def agent(self, agent_id):
        if agent_id not in self.agents:
            self.agents[agent_id] = Agent(agent_id)
        return self.agents[agent_id]


STATE = State()
# Modules (message queue, log channels) register extra route setup functions here.
EXTENSIONS = []
# Called as hook(agent, record) after each REST request is recorded; the development cloud
# (devcloud/) builds its view of the device from them.
REQUEST_HOOKS = []
# Requests kept per agent; None keeps all (tests). A long-running cloud keeps only the newest.
KEEP_REQUESTS = None


def default_answer(agent, method, path):
    if path == "/agent/authenticate":
        return {
            "status": 200, "json": {
                "commandAndControlChannel": {
                    "channel": f"persistent/agent-{agent.agent_id}", "token": f"token-{agent.agent_id}"
                }
            }
        }
    if path == "/agent/authenticated/programs":
        return {"status": 200, "json": {"programs": []}}
    if path == "/agent/authenticated/web-socket-channels":
        return {"status": 200, "json": []}
    if path == "/agent/authenticated/cloud-link/config":
        # Refused unless a test scripts a configuration: an agent that is not inside a test's own
        # network and mount namespaces must never restart the machine's WireGuard interface.
        return {"status": 404, "body": ""}
    return {"status": 200, "body": ""}


def agent_id_of(request, body):
    if request.path == "/agent/authenticate":
        try:
            return str(json.loads(body).get("agentId", ""))
        except Exception:
            return ""
    return request.headers.get("Agent-Id", request.headers.get("Agent-ID", ""))


async def answer(script):
    """Turns one scripted answer into a response. Keys: status, body|json, delay, drop, headers."""
    if script.get("delay"):
        await asyncio.sleep(script["delay"])
    if script.get("drop"):
        raise ConnectionResetError("scripted drop")
    body = script.get("body", "")
    headers = dict(script.get("headers", {}))
    if "json" in script:
        body = json.dumps(script["json"], separators=(",", ":"))
        headers.setdefault("Content-Type", "application/json")
    return web.Response(status=script.get("status", 200), body=body.encode(), headers=headers)


@routes.route("*", "/agent/{tail:.*}")
async def agent_api(request):
    raw = await request.read()
    body_text = raw.decode("utf-8", errors="replace")
    agent = STATE.agent(agent_id_of(request, body_text))
    record = {
        "method": request.method,
        "path": request.path_qs,
        "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
        "body": body_text,
        "body_b64": base64.b64encode(raw).decode(),
    }
    agent.requests.append(record)
    if KEEP_REQUESTS is not None and len(agent.requests) > KEEP_REQUESTS:
        del agent.requests[:-KEEP_REQUESTS]
    for hook in REQUEST_HOOKS:
        hook(agent, record)
    queue = agent.scripts.get((request.method, request.path))
    if queue:
        script = queue.pop(0) if len(queue) > 1 else queue[0]
    else:
        script = default_answer(agent, request.method, request.path)
    if script.get("drop"):
        if script.get("delay"):
            await asyncio.sleep(script["delay"])
        request.transport.close()
        return web.Response(status=500)
    return await answer(script)


# ---- control API --------------------------------------------------------------------------


@routes.post("/_fake/script")
async def set_script(request):
    """{"agent": id, "method": "POST", "path": "/agent/...", "answers": [{...}, ...]}"""
    spec = await request.json()
    agent = STATE.agent(spec["agent"])
    agent.scripts[(spec["method"], spec["path"])] = list(spec["answers"])
    return web.json_response({"ok": True})


@routes.get("/_fake/requests")
async def get_requests(request):
    agent = STATE.agent(request.query["agent"])
    return web.json_response(agent.requests)


@routes.post("/_fake/reset")
async def reset(request):
    spec = await request.json()
    STATE.agents.pop(spec["agent"], None)
    return web.json_response({"ok": True})


def make_app():
    app = web.Application(client_max_size=64 * 1024 * 1024)
    app.add_routes(routes)
    for extension in EXTENSIONS:
        extension(app, STATE)
    return app


def load_extensions():
    import importlib
    import os
    here = os.path.dirname(os.path.abspath(__file__))
    if here not in sys.path:
        sys.path.insert(0, here)
    for name in sorted(os.listdir(here)):
        if name.startswith("ext_") and name.endswith(".py"):
            module = importlib.import_module(name[:-3])
            EXTENSIONS.append(module.setup)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=28443)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--keep-frames", type=int, default=None,
                        help="frames kept per connection, the newest (default: all); for long runs")
    args = parser.parse_args()
    load_extensions()
    for name in ("ext_channels", "ext_mq"):
        sys.modules[name].KEEP_FRAMES = args.keep_frames
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    web.run_app(make_app(), host="127.0.0.1", port=args.port, ssl_context=context,
                print=lambda *_: print(f"fakecloud listening on {args.port}", flush=True), access_log=None)


if __name__ == "__main__":
    main()
