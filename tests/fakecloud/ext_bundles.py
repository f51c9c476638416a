"""Program bundles of the fake cloud: the files a deployment manifest's `bundleUrl` points at.

Tests upload the bytes of a bundle under a name (PUT /_fake/bundles/{name}, raw body; query
`status` for the answer's status, `delay` in seconds before answering); the agent downloads it
from https://localhost:<port>/bundles/{name}. A name nobody uploaded answers 404 Not Found. Every
download is recorded per name (method, raw path and query, ordered raw headers), so tests can see
whether and how the agent asked. Names are not tied to an agent: tests use unique names.
"""
import asyncio
import time

from aiohttp import web

ROUTE = "/bundles/{name}"


class Bundles:
    def __init__(self):
        self.files = {}  # name -> {"data": bytes, "status": int, "delay": float}
        self.requests = {}  # name -> [{"method", "path", "headers", "at"}]


BUNDLES = Bundles()


def setup(app, state):
    async def serve(request):
        name = request.match_info["name"]
        BUNDLES.requests.setdefault(name, []).append({
            "method": request.method,
            "path": request.raw_path,
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
            "at": time.time(),
        })
        bundle = BUNDLES.files.get(name)
        if bundle is None:
            return web.Response(status=404, text="no such bundle")
        if bundle["delay"]:
            await asyncio.sleep(bundle["delay"])
        return web.Response(status=bundle["status"], body=bundle["data"], headers={"Content-Type": "application/zip"})

    async def upload(request):
        name = request.match_info["name"]
        BUNDLES.files[name] = {
            "data": await request.read(),
            "status": int(request.query.get("status", "200")),
            "delay": float(request.query.get("delay", "0")),
        }
        BUNDLES.requests.pop(name, None)
        return web.json_response({"ok": True, "size": len(BUNDLES.files[name]["data"])})

    async def forget(request):
        name = request.match_info["name"]
        BUNDLES.files.pop(name, None)
        BUNDLES.requests.pop(name, None)
        return web.json_response({"ok": True})

    async def requests(request):
        return web.json_response(BUNDLES.requests.get(request.match_info["name"], []))

    app.router.add_get(ROUTE, serve)
    app.router.add_put("/_fake/bundles/{name}", upload)
    app.router.add_delete("/_fake/bundles/{name}", forget)
    app.router.add_get("/_fake/bundles/{name}/requests", requests)
