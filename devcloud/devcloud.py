#!/usr/bin/python3
"""A local development cloud for one device: the cloud's REST API, message queue and log channels over
TLS, plus a small web console on loopback from which a person deploys, starts, stops and removes a
sample program and watches the device and the program's log lines.

The cloud side is the test suite's fake cloud (tests/fakecloud), loaded with all its extensions; this
module only scripts its answers for the one device (program list, channel grants) and watches the
requests and log frames it records. The console sends the cloud's commands through the fake's
message queue, exactly as the tests do.

Run: devcloud.py --port 28600 --console-port 28601 --cert server.pem --key server.key --agent-id ID
     --registry localhost:PORT --registry-user U --registry-password-file F --image demo/sample:1
"""
import argparse
import asyncio
import base64
import collections
import io
import json
import os
import signal
import ssl
import sys
import time
import uuid
import zipfile

from aiohttp import web

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fakecloud"))

import fakecloud  # noqa: E402  (found through the path above)

fakecloud.load_extensions()
import ext_bundles  # noqa: E402
import ext_channels  # noqa: E402
import ext_mq  # noqa: E402

CONSOLE_DIR = os.path.join(HERE, "console")
LOG_CHANNEL_PREFIX = "program-log-channel-"
# Seconds after the last authentication during which the device counts as online (it authenticates
# every 4 seconds).
ONLINE_WINDOW = 10
# What a long-running cloud keeps of the fake's records: enough for the console, bounded in memory.
fakecloud.KEEP_REQUESTS = 200
ext_channels.KEEP_FRAMES = 1000
ext_mq.KEEP_FRAMES = 200


def sample_bundle(port):
    """The sample program's bundle: start.sh prints a line every two seconds and, given a port, serves
    a small page on 127.0.0.1 (the app its launcher tile opens)."""
    lines = ["#!/bin/sh", "# The sample program of the development cloud.", "trap 'exit 0' TERM INT"]
    if port:
        lines.append(f"busybox httpd -p 127.0.0.1:{port} -h /usr/src/app/www")
        lines.append(f'echo "Sample program started; its page is http://127.0.0.1:{port}/"')
    else:
        lines.append('echo "Sample program started"')
    lines += [
        "n=0", "while true; do", "  n=$((n + 1))", '  echo "Hello from the sample program, line $n"',
        "  sleep 2 & wait $!", "done", ""
    ]
    page = ("<!doctype html><meta charset=utf-8><meta name=viewport content='width=device-width'>"
            "<title>Sample program</title>"
            "<body style='font:16px system-ui,sans-serif;display:grid;place-items:center;height:100vh;margin:0;"
            "background:#f4f6fb;color:#1d2433'><main style='text-align:center'><h1>Sample program</h1>"
            "<p>Deployed by the development cloud and served from its container.</p></main>\n")
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr(zipfile.ZipInfo("start.sh", (2024, 1, 1, 0, 0, 0)), "\n".join(lines))
        if port:
            archive.writestr(zipfile.ZipInfo("www/index.html", (2024, 1, 1, 0, 0, 0)), page)
    return buffer.getvalue()


def envelope(message_id, payload):
    text = json.dumps(payload, separators=(",", ":"))
    return json.dumps({"messageId": message_id, "payload": base64.b64encode(text.encode()).decode()})


class DevCloud:
    """The cloud's view of its one device, built from the fake's records; and the commands it sends."""
    def __init__(self, options):
        self.o = options
        self.base = f"https://localhost:{options.port}"
        self.program = {"id": options.program_id, "name": options.program_name, "hardRealtime": False}
        self.assigned = False
        self.auth_at = None
        self.device = {}  # facts from the last authentication (never the secret)
        self.builds = []  # newest last: {id, program, at, status, logs: [{type, message, at}]}
        self.report = None  # {at, programs} of the last program-state report
        self.local_state = None  # {at, routes} of the last routing table pushed
        self.cloud_link = None  # {at, path}: the last cloud-link request of the device
        self.commands = collections.deque(maxlen=30)
        self.lines = collections.deque(maxlen=500)
        self.listeners = set()  # asyncio queues of the console's live log streams
        self.counter = 0
        fakecloud.REQUEST_HOOKS.append(self.on_request)
        ext_channels.FRAME_HOOKS.append(self.on_frame)

    # ---- what the device sends ----

    def on_request(self, agent, record):
        if agent.agent_id != self.o.agent_id:
            return
        now = time.time()
        path = record["path"]
        try:
            body = json.loads(record["body"]) if record["body"] else None
        except ValueError:
            body = None
        if path == "/agent/authenticate":
            self.auth_at = now
            if isinstance(body, dict):
                self.device = {k: body.get(k) for k in ("agentVersion", "architecture", "operatingSystem", "machineId")}
        elif path == "/agent/authenticated/builds/add-log" and isinstance(body, dict):
            build = self.build(body.get("buildId"))
            if build is not None:
                build["logs"].append({"type": body.get("buildLogType"), "message": body.get("message"), "at": now})
        elif path.startswith("/agent/authenticated/builds/set-status/") and isinstance(body, dict):
            build = self.build(body.get("buildId"))
            if build is not None:
                build["status"] = path.rsplit("/", 1)[1]
        elif path == "/agent/authenticated/programs/report-status" and isinstance(body, dict):
            self.report = {"at": now, "programs": body.get("programs", [])}
        elif path == "/agent/authenticated/local-state" and isinstance(body, dict):
            self.local_state = {"at": now, "routes": body.get("localRouteTable", [])}
        elif path in ("/agent/authenticated/cloud-link/config",
                      "/agent/authenticated/relays/notify-associated-relay-changes-are-completed"):
            self.cloud_link = {"at": now, "path": path}

    def on_frame(self, name, frame):
        if not name.startswith(LOG_CHANNEL_PREFIX) or not isinstance(frame.get("record"), dict):
            return
        record = frame["record"]
        line = {
            "program": name[len(LOG_CHANNEL_PREFIX):], "body": record.get("body"), "createdAt": record.get("createdAt"),
            "at": frame["at"]
        }
        self.lines.append(line)
        for queue in list(self.listeners):
            if queue.qsize() < 1000:
                queue.put_nowait(line)

    def build(self, build_id):
        return next((b for b in self.builds if b["id"] == build_id), None)

    # ---- what the cloud answers ----

    def script_answers(self):
        """The device's program list and its log-channel grant follow the program's assignment."""
        agent = fakecloud.STATE.agent(self.o.agent_id)
        programs = [self.program] if self.assigned else []
        agent.scripts[("GET", "/agent/authenticated/programs")] = [{"status": 200, "json": {"programs": programs}}]
        grants = []
        if self.assigned:
            name = LOG_CHANNEL_PREFIX + self.program["id"]
            grants.append({
                "url": f"wss://localhost:{self.o.port}/channels/{name}", "channelName": name,
                "channelType": {"type": "program-log-channel", "programId": self.program["id"]}
            })
        agent.scripts[("GET", "/agent/authenticated/web-socket-channels")] = [{"status": 200, "json": grants}]

    # ---- commands ----

    async def send(self, kind, data=None, program=None):
        message_id = uuid.uuid4().hex
        payload = {"type": kind} if data is None else {"type": kind, "data": data}
        outcome = await ext_mq.deliver(fakecloud.STATE, self.o.agent_id, [{"text": envelope(message_id, payload)}])
        self.commands.append(
            {"id": message_id, "type": kind, "program": program, "at": time.time(), "queued": outcome["queued"] > 0})
        return message_id

    async def deploy(self):
        self.counter += 1
        build_id = f"build-{self.counter}-{uuid.uuid4().hex[:6]}"
        bundle_name = f"{self.program['id']}-{self.counter}.zip"
        ext_bundles.put(bundle_name, sample_bundle(self.o.sample_port))
        self.assigned = True
        self.script_answers()
        self.builds.append(
            {"id": build_id, "program": self.program["id"], "at": time.time(), "status": "running", "logs": []})
        del self.builds[:-10]
        manifest = {
            "deviceName": self.o.device_name,
            "buildId": build_id,
            "registry": {
                "host": self.o.registry, "username": self.o.registry_user, "password": self.o.registry_password
            },
            "program": {
                "id": self.program["id"], "name": self.program["name"],
                "bundleUrl": f"{self.base}/bundles/{bundle_name}", "imageName": self.o.image
            },
            "accessibility": {
                "isVisibleOnDeviceAppScreen": True,
                "deviceScreenAppUrl": (f"http://127.0.0.1:{self.o.sample_port}/" if self.o.sample_port else None),
                "appIcon": None
            },
        }
        await self.send("deploy:advise", manifest, self.program["id"])
        return build_id

    def view(self):
        """Everything the console shows, as one JSON object."""
        now = time.time()
        mq = ext_mq.mq_of(fakecloud.STATE.agent(self.o.agent_id))
        acks = set(mq.acks[-200:])
        reported = None
        if self.report is not None:
            reported = next((p for p in self.report["programs"] if p.get("id") == self.program["id"]), None)
        return {
            "now": now,
            "device": {
                "id": self.o.agent_id, "name": self.o.device_name, "online": self.auth_at is not None
                and now - self.auth_at < ONLINE_WINDOW, "lastSeen": self.auth_at, "link": mq.live is not None,
                **self.device
            },
            "program": {
                **self.program, "assigned": self.assigned, "state": reported.get("state") if reported else None,
                "createdAt": reported.get("createdAt") if reported else None
            },
            "report": {"at": self.report["at"]} if self.report else None,
            "builds": self.builds[-3:],
            "localState": self.local_state,
            "cloudLink": self.cloud_link,
            "commands": [{**c, "acknowledged": c["id"] in acks} for c in self.commands],
            "logLines": len(self.lines),
            "launcher": self.o.launcher_url,
        }


# ---- the console (loopback only) ----------------------------------------------------------


def console_app(cloud, port):
    allowed_hosts = {f"127.0.0.1:{port}", f"localhost:{port}"}
    allowed_origins = {f"http://{h}" for h in allowed_hosts}

    @web.middleware
    async def guard(request, handler):
        # The console sends commands to the device: another site open in the same browser must not
        # reach it, neither by a rebound DNS name (Host) nor by a cross-site form or fetch (Origin,
        # and a JSON body, which a form cannot send and a foreign fetch only after a preflight that
        # is never granted).
        if request.host not in allowed_hosts:
            return web.Response(status=421, text="unknown host")
        if request.method not in ("GET", "HEAD"):
            origin = request.headers.get("Origin")
            if origin is not None and origin not in allowed_origins:
                return web.Response(status=403, text="cross-site request refused")
            if request.content_type != "application/json":
                return web.Response(status=415, text="JSON expected")
        response = await handler(request)
        response.headers.setdefault("Cache-Control", "no-store")
        response.headers.setdefault("X-Content-Type-Options", "nosniff")
        response.headers.setdefault("X-Frame-Options", "DENY")
        return response

    app = web.Application(middlewares=[guard], client_max_size=64 * 1024)

    def static(name, kind):
        async def serve(_request):
            with open(os.path.join(CONSOLE_DIR, name), "rb") as f:
                return web.Response(body=f.read(), content_type=kind, charset="utf-8")

        return serve

    async def state(_request):
        return web.json_response(cloud.view())

    async def deploy(_request):
        return web.json_response({"buildId": await cloud.deploy()})

    async def program_command(request):
        action = request.match_info["action"]
        kinds = {"start": "request:start-program", "stop": "request:stop-program", "remove": "request:remove-program"}
        if request.match_info["id"] != cloud.program["id"] or action not in kinds:
            return web.json_response({"error": "unknown program or action"}, status=404)
        message_id = await cloud.send(kinds[action], {"programId": cloud.program["id"]}, cloud.program["id"])
        return web.json_response({"messageId": message_id})

    async def overview(_request):
        return web.json_response({"messageId": await cloud.send("request:program-overview")})

    async def cloud_link(_request):
        return web.json_response({"messageId": await cloud.send("wireguard:let-latest-config")})

    async def events(request):
        """Server-sent events: the program's recent log lines, then each new one as it arrives."""
        response = web.StreamResponse(headers={"Content-Type": "text/event-stream", "Cache-Control": "no-store"})
        await response.prepare(request)
        queue = asyncio.Queue()
        cloud.listeners.add(queue)
        try:
            for line in list(cloud.lines):
                await response.write(f"data: {json.dumps(line)}\n\n".encode())
            while True:
                try:
                    line = await asyncio.wait_for(queue.get(), 15)
                    await response.write(f"data: {json.dumps(line)}\n\n".encode())
                except asyncio.TimeoutError:
                    await response.write(b": keep-alive\n\n")
        except (ConnectionResetError, asyncio.CancelledError):
            pass
        finally:
            cloud.listeners.discard(queue)
        return response

    app.router.add_get("/", static("index.html", "text/html"))
    app.router.add_get("/console.js", static("console.js", "text/javascript"))
    app.router.add_get("/console.css", static("console.css", "text/css"))
    app.router.add_get("/api/state", state)
    app.router.add_get("/api/events", events)
    app.router.add_post("/api/deploy", deploy)
    app.router.add_post("/api/programs/{id}/{action}", program_command)
    app.router.add_post("/api/overview", overview)
    app.router.add_post("/api/cloud-link", cloud_link)
    return app


async def serve(options):
    cloud = DevCloud(options)
    cloud.script_answers()
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(options.cert, options.key)
    cloud_runner = web.AppRunner(fakecloud.make_app(), access_log=None)
    await cloud_runner.setup()
    await web.TCPSite(cloud_runner, "127.0.0.1", options.port, ssl_context=context, shutdown_timeout=1).start()
    console_runner = web.AppRunner(console_app(cloud, options.console_port), access_log=None)
    await console_runner.setup()
    # Open log streams never end by themselves: stopping waits only briefly for them.
    await web.TCPSite(console_runner, "127.0.0.1", options.console_port, shutdown_timeout=1).start()
    print(f"devcloud listening on {options.port}; console on http://127.0.0.1:{options.console_port}/", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    await console_runner.cleanup()
    await cloud_runner.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, required=True, help="the cloud's TLS port (the agent's build settings)")
    parser.add_argument("--console-port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--agent-id", required=True, help="the device's agent_id")
    parser.add_argument("--device-name", default="Demo device")
    parser.add_argument("--registry", required=True, help="registry host as deployments name it (localhost:PORT)")
    parser.add_argument("--registry-user", required=True)
    parser.add_argument("--registry-password-file", required=True)
    parser.add_argument("--image", required=True, help="the sample image's name under the registry")
    parser.add_argument("--program-id", default="quorvel-sample")
    parser.add_argument("--program-name", default="Sample program")
    parser.add_argument("--sample-port", type=int, default=0, help="port of the sample program's page (0: none)")
    parser.add_argument("--launcher-url", default=None, help="the device's launcher page, shown in the console")
    options = parser.parse_args()
    with open(options.registry_password_file) as f:
        options.registry_password = f.read().strip()
    asyncio.run(serve(options))


if __name__ == "__main__":
    main()
