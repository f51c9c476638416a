"""Program bundles of the fake cloud: the files a deployment manifest's `bundleUrl` points at.

Tests upload the bytes of a bundle under a name (PUT /_fake/bundles/{name}, raw body); the agent
downloads it from https://localhost:<port>/bundles/{name}. A name nobody uploaded answers 404 Not
Found. Query parameters of the upload:
  status     the answer's status (default 200; any other is sent with the bytes as its body)
  delay      seconds before answering
  file       serve this file of the fake cloud's machine instead of the body (benchmark-sized bundles)
  validator  "etag" (a strong ETag) or "modified" (Last-Modified only); none by default
  ranges     1: "Accept-Ranges: bytes", and a Range "bytes=N-" is answered with 206 and the rest of
             the file, unless an If-Range names another validator (then 200 and the whole file);
             one beyond the end answers 416
  change     1: the validator changes with every request (the bundle published anew each time)
  cut        offsets into the file, comma-separated: an answer whose body reaches one of them sends
             the bytes up to it and then closes the connection; each offset cuts once
Every download is recorded per name (method, raw path and query, ordered raw headers; once answered,
its status and the body bytes sent), so tests can see whether and how the agent asked.
Names are not tied to an agent: tests use unique names.
"""
import asyncio
import os
import re
import time
from email.utils import formatdate

from aiohttp import web

ROUTE = "/bundles/{name}"
PIECE = 64 * 1024


class Bundles:
    def __init__(self):
        self.files = {}  # name -> settings, see setup
        self.requests = {}  # name -> [{"method", "path", "headers", "at", "status", "sent"}]


BUNDLES = Bundles()


def put(name, data, file=None, status=200, delay=0.0, validator="", ranges=False, change=False, cuts=()):
    """Publishes a bundle under `name` (the upload's settings, see above), forgetting its downloads."""
    BUNDLES.files[name] = {
        "name": name,
        "data": data,
        "file": file,
        "size": os.path.getsize(file) if file else len(data),
        "status": status,
        "delay": delay,
        "validator": validator,
        "ranges": ranges,
        "change": change,
        "cuts": sorted(cuts),
        "version": 1,
    }
    BUNDLES.requests.pop(name, None)


def _validator(bundle):
    """(header name, value) of the bundle's current validator, or None."""
    version = bundle["version"]
    if bundle["validator"] == "etag":
        return "ETag", f'"{bundle["name"]}-v{version}"'
    if bundle["validator"] == "modified":
        return "Last-Modified", formatdate(1_700_000_000 + version * 3600, usegmt=True)
    return None


def _read(bundle, start, end):
    if bundle["file"] is None:
        return bundle["data"][start:end]
    with open(bundle["file"], "rb") as f:
        f.seek(start)
        return f.read(end - start)


def setup(app, state):
    async def serve(request):
        name = request.match_info["name"]
        record = {
            "method": request.method,
            "path": request.raw_path,
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
            "at": time.time(),
            "status": None,
            "sent": 0,
        }
        BUNDLES.requests.setdefault(name, []).append(record)
        bundle = BUNDLES.files.get(name)
        if bundle is None:
            record["status"] = 404
            return web.Response(status=404, text="no such bundle")
        if bundle["delay"]:
            await asyncio.sleep(bundle["delay"])
        plain = not (bundle["file"] or bundle["validator"] or bundle["ranges"] or bundle["cuts"])
        if bundle["status"] != 200 or plain:
            # A whole answer at once (the fake cloud's faults can cut it in half).
            record["status"], record["sent"] = bundle["status"], len(bundle["data"])
            return web.Response(status=bundle["status"], body=bundle["data"],
                                headers={"Content-Type": "application/zip"})

        size = bundle["size"]
        headers = {"Content-Type": "application/zip"}
        validator = _validator(bundle)
        if bundle["change"]:
            bundle["version"] += 1  # the next request finds the bundle published anew
        if validator:
            headers[validator[0]] = validator[1]
        status, start = 200, 0
        asked = re.fullmatch(r"bytes=(\d+)-", request.headers.get("Range", ""))
        if bundle["ranges"]:
            headers["Accept-Ranges"] = "bytes"
            if_range = request.headers.get("If-Range")
            if asked and (if_range is None or (validator is not None and if_range == validator[1])):
                start = int(asked.group(1))
                if start >= size:
                    record["status"] = 416
                    return web.Response(status=416, headers={"Content-Range": f"bytes */{size}"})
                status = 206
                headers["Content-Range"] = f"bytes {start}-{size - 1}/{size}"
        response = web.StreamResponse(status=status, headers=headers)
        response.content_length = size - start
        record["status"] = status
        await response.prepare(request)
        position = start
        while position < size:
            cut = next((c for c in bundle["cuts"] if position < c <= size), None)
            end = min(size, position + PIECE, cut if cut is not None else size)
            await response.write(_read(bundle, position, end))
            record["sent"] += end - position
            position = end
            if cut is not None and position == cut:
                bundle["cuts"].remove(cut)
                await response.drain()
                await asyncio.sleep(0.05)
                if request.transport is not None:
                    request.transport.close()  # what was written goes out, then the connection ends short
                return response
        await response.write_eof()
        return response

    async def upload(request):
        name = request.match_info["name"]
        query = request.query
        path = query.get("file")
        data = await request.read()
        put(name, data, file=path, status=int(query.get("status", "200")), delay=float(query.get("delay", "0")),
            validator=query.get("validator", ""), ranges=query.get("ranges") == "1", change=query.get("change") == "1",
            cuts=[int(c) for c in query.get("cut", "").split(",") if c])
        return web.json_response({"ok": True, "size": BUNDLES.files[name]["size"]})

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
