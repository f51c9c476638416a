"""A stand-in for the container engine on a Unix socket: it answers GET /_ping, /version, /info,
/containers/json with a list the test sets and /containers/{name}/json with the inspections it sets,
so that a test knows every container the agent sees (the real engine is shared with tests running in
parallel)."""
import json
import os
import shutil
import socketserver
import tempfile
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler


def container(name, labels=None, state="running"):
    """One entry of the engine's container list."""
    return {"Id": name + "-id", "Names": ["/" + name], "State": state, "Created": 1700000000, "Labels": labels}


def app_labels(name, url="none", visible=True, icon="none"):
    return {
        "qrv.app.appName": name, "qrv.app.appUrl": url, "qrv.app.isVisible": "true" if visible else "false",
        "qrv.app.appIcon": icon
    }


class FakeEngine:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qrv-engine-", dir="/tmp")
        self.path = os.path.join(self.dir, "engine.sock")
        self.lock = threading.Lock()
        self.containers = []
        self.list_requests = []
        self.version = {"Version": "24.0.9-fake", "ApiVersion": "1.41"}
        self.info = {"DockerRootDir": "/var/lib/docker", "LoggingDriver": "json-file"}
        self.inspections = {}  # container name: its inspection
        engine = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                if url.path == "/_ping":
                    return self.answer(200, b"OK", {"Api-Version": "1.41", "Content-Type": "text/plain"})
                if url.path.endswith("/containers/json"):
                    query = urllib.parse.parse_qs(url.query)
                    with engine.lock:
                        engine.list_requests.append(query)
                        listed = [
                            c for c in engine.containers if query.get("all") == ["true"] or c["State"] == "running"
                        ]
                    return self.answer(200, json.dumps(listed).encode(), {"Content-Type": "application/json"})
                for name, document in (("/version", engine.version), ("/info", engine.info)):
                    if url.path.endswith(name):
                        return self.answer(200, json.dumps(document).encode(), {"Content-Type": "application/json"})
                parts = url.path.split("/")
                if len(parts) >= 4 and parts[-3] == "containers" and parts[-1] == "json":
                    with engine.lock:
                        inspection = engine.inspections.get(urllib.parse.unquote(parts[-2]))
                    if inspection is not None:
                        return self.answer(200, json.dumps(inspection).encode(), {"Content-Type": "application/json"})
                return self.answer(404, b'{"message":"no such thing"}', {"Content-Type": "application/json"})

            def answer(self, status, body, headers):
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
            daemon_threads = True

        self.server = Server(self.path, Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def host(self):
        return "unix://" + self.path

    def set(self, containers):
        with self.lock:
            self.containers = list(containers)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.dir, ignore_errors=True)
