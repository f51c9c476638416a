"""Test-side helper for the fake cloud's control API."""
import base64
import json
import os
import ssl
import time
import urllib.request

PORT = int(os.environ.get("QRV_FAKECLOUD_PORT", "28443"))
BASE = f"https://localhost:{PORT}"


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

    # ---- message queue (ext_mq.py) ----

    def mq_send(self, *frames):
        """Sends frames on the agent's open link, or queues them for its next one. Each frame:
        {"text": str} | {"binary_b64": str} | {"huge": bytes} | {"ping": 1} | {"pong": 1} | {"close": code}
        | {"abort": 1}."""
        return _call("POST", "/_fake/mq/send", {"agent": self.agent_id, "frames": list(frames)})

    def mq_config(self, answer_pings=None, handshake=None):
        """handshake: "accept", "refuse" (401) or "stall" (never answers)."""
        spec = {"agent": self.agent_id}
        if answer_pings is not None:
            spec["answer_pings"] = answer_pings
        if handshake is not None:
            spec["handshake"] = handshake
        return _call("POST", "/_fake/mq/config", spec)

    def mq_state(self):
        """{"connections": [{path, query, channel, segment, headers, open, end, pings, pongs, received}],
        "acks": [messageId, ...], "queued": n}"""
        return _call("GET", "/_fake/mq/state?agent=" + urllib.request.quote(self.agent_id))

    def mq_wait(self, check, timeout=60):
        """Polls mq_state() until check(state) is true; returns that state."""
        deadline = time.time() + timeout
        while True:
            state = self.mq_state()
            if check(state):
                return state
            if time.time() > deadline:
                raise AssertionError(f"message queue never reached the expected state: {json.dumps(state)[-3000:]}")
            time.sleep(0.1)


def envelope(message_id, payload, **extra):
    """A queued message: payload (a dict or str) as JSON, base64-encoded, in the envelope."""
    text = payload if isinstance(payload, str) else json.dumps(payload)
    body = {"messageId": message_id, "payload": base64.b64encode(text.encode()).decode()}
    body.update(extra)
    return json.dumps(body)
