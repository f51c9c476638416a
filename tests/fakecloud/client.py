"""Test-side helper for the fake cloud's control API."""
import json
import os
import ssl
import urllib.request

BASE = os.environ.get("QRV_FAKECLOUD_URL", "https://localhost:28443")


def _context():
    return ssl.create_default_context(cafile=os.environ.get("SSL_CERT_FILE"))


def _call(method, path, payload=None):
    data = None if payload is None else json.dumps(payload).encode()
    req = urllib.request.Request(BASE + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, context=_context(), timeout=30) as resp:
        return json.loads(resp.read() or b"null")


class FakeCloud:
    """Scripting and inspection of one agent id on the shared fake cloud."""

    def __init__(self, agent_id):
        self.agent_id = agent_id
        _call("POST", "/_fake/reset", {"agent": agent_id})

    def script(self, method, path, *answers):
        """Each answer: {"status": 200, "json": {...}} or {"body": "..."}, optional "delay", "drop"."""
        _call("POST", "/_fake/script", {"agent": self.agent_id, "method": method, "path": path,
                                        "answers": list(answers)})

    def requests(self, path=None):
        reqs = _call("GET", "/_fake/requests?agent=" + urllib.request.quote(self.agent_id))
        return [r for r in reqs if path is None or r["path"] == path]

    def call(self, method, path, payload=None):
        return _call(method, path, payload)
