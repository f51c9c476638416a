"""Test-side helper for the fake cloud's control API."""
import base64
import json
import os
import ssl
import urllib.parse
import urllib.request

from helpers import wait_until  # tests/e2e: this client serves the end-to-end tests

PORT = int(os.environ.get("QRV_FAKECLOUD_PORT", "28443"))
BASE = f"https://localhost:{PORT}"


def _context():
    return ssl.create_default_context(cafile=os.environ.get("SSL_CERT_FILE"))


def _call(method, path, payload=None):
    data = None if payload is None else json.dumps(payload).encode()
    req = urllib.request.Request(BASE + path, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, context=_context(), timeout=30) as resp:
        return json.loads(resp.read() or b"null")


def json_tail(state):
    """The end of a state as JSON, for a failure message."""
    return json.dumps(state)[-3000:]


class FakeCloud:
    """Scripting and inspection of one agent id on the shared fake cloud."""
    def __init__(self, agent_id):
        self.agent_id = agent_id
        _call("POST", "/_fake/reset", {"agent": agent_id})

    def script(self, method, path, *answers):
        """Each answer: {"status": 200, "json": {...}} or {"body": "..."}, optional "delay", "drop"."""
        _call("POST", "/_fake/script",
              {"agent": self.agent_id, "method": method, "path": path, "answers": list(answers)})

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

    def mq_config(self, answer_pings=None, handshake=None, redeliver=None):
        """handshake: "accept", "refuse" (401) or "stall" (never answers); redeliver: a connection that
        ends puts the messages it carried and did not see acknowledged back at the head of the queue."""
        spec = {"agent": self.agent_id}
        if answer_pings is not None:
            spec["answer_pings"] = answer_pings
        if handshake is not None:
            spec["handshake"] = handshake
        if redeliver is not None:
            spec["redeliver"] = redeliver
        return _call("POST", "/_fake/mq/config", spec)

    def mq_state(self):
        """{"connections": [{path, query, channel, segment, headers, open, end, pings, pongs, received}],
        "acks": [messageId, ...], "queued": n}"""
        return _call("GET", "/_fake/mq/state?agent=" + urllib.request.quote(self.agent_id))

    def mq_wait(self, check, timeout=60):
        """Polls mq_state() until check(state) is true; returns that state."""
        return wait_until(self.mq_state, timeout, "the expected state of the message queue", accept=check,
                          details=json_tail)

    # ---- log channels (ext_channels.py) ----

    def script_grants(self, *answers):
        """Scripts the grants endpoint; each answer e.g. grants_answer(grant(p)) or {"status": 500}."""
        self.script("GET", "/agent/authenticated/web-socket-channels", *answers)


def envelope(message_id, payload, **extra):
    """A queued message: payload (a dict or str) as JSON, base64-encoded, in the envelope."""
    text = payload if isinstance(payload, str) else json.dumps(payload)
    body = {"messageId": message_id, "payload": base64.b64encode(text.encode()).decode()}
    body.update(extra)
    return json.dumps(body)


# ---- log channels (ext_channels.py) ----

GRANTS = "/agent/authenticated/web-socket-channels"


def plain_channel_port():
    """Port of the fake's plain-HTTP listener for ws:// channel URLs."""
    return _call("GET", "/_fake/channels/info")["plain_port"]


def channel_url(name, plain=False):
    """The fake's endpoint for a channel: wss on the fake's TLS port, or ws on its plain listener."""
    if plain:
        return f"ws://127.0.0.1:{plain_channel_port()}/channels/{name}"
    return f"wss://localhost:{PORT}/channels/{name}"


def grant(program_id, url=None, name=None, channel_type="program-log-channel", plain=False):
    """One channel grant as the cloud lists it; by default the program's log channel on the fake."""
    name = name or "program-log-channel-" + program_id
    return {
        "url": url or channel_url(name, plain=plain), "channelName": name,
        "channelType": {"type": channel_type, "programId": program_id}
    }


def grants_answer(*grants):
    """A scripted 200 answer of the grants endpoint listing the given grants."""
    return {"status": 200, "json": list(grants)}


class FakeChannel:
    """Scripting and inspection of one log channel (by name) on the shared fake cloud."""
    def __init__(self, name):
        self.name = name
        _call("POST", "/_fake/channels/reset", {"name": name})

    def send(self, *frames, queue=True):
        """Sends frames on the channel's newest open connection, or queues them for its next one
        (unless queue is False). Each frame: {"text": str} | {"binary_b64": str} | {"ping": 1}
        | {"pong": 1} | {"close": code} | {"abort": 1}."""
        return _call("POST", "/_fake/channels/send", {"name": self.name, "frames": list(frames), "queue": queue})

    def config(self, answer_pings=None, handshake=None, refuse_status=None):
        """handshake: "accept", "refuse" (refuse_status, default 403) or "stall" (never answers)."""
        spec = {"name": self.name}
        if answer_pings is not None:
            spec["answer_pings"] = answer_pings
        if handshake is not None:
            spec["handshake"] = handshake
        if refuse_status is not None:
            spec["refuse_status"] = refuse_status
        return _call("POST", "/_fake/channels/config", spec)

    def state(self):
        """{"connections": [{scheme, path, query, name, headers, opened_at, closed_at, open, end, pings,
        ping_times, pongs_sent, pongs_received, received: [{kind, data, at, record, inner, error}],
        texts, binaries (frames received in all)}],
        "attempts": n, "queued": n}"""
        return _call("GET", "/_fake/channels/state?name=" + urllib.request.quote(self.name))

    def connections(self):
        return self.state()["connections"]

    def records(self):
        """Decoded log records of every Text frame received, over all connections, in arrival order."""
        return [frame["record"] for c in self.connections() for frame in c["received"] if frame["kind"] == "text"]

    def wait(self, check, timeout=60, what="the expected state"):
        """Polls state() until check(state) is true; returns that state."""
        return wait_until(self.state, timeout, f"{what} on channel {self.name}", accept=check, details=json_tail)

    def wait_records(self, count, timeout=60):
        """Waits until at least count records have arrived; returns all records so far."""
        self.wait(lambda s: sum(f["kind"] == "text" for c in s["connections"] for f in c["received"]) >= count,
                  timeout=timeout, what=f"{count} records")
        return self.records()


# ---- program bundles (ext_bundles.py) ----


def bundle_url(name):
    """Where the agent downloads the bundle uploaded under name (404 until one is)."""
    return f"{BASE}/bundles/{urllib.request.quote(name)}"


def put_bundle(name, data, status=200, delay=0, **serving):
    """Uploads the bytes of a bundle (served with the given status, after delay seconds); returns its URL.
    serving: how it is served (ext_bundles.py): validator="etag"|"modified", ranges=True, change=True,
    cut=[offsets]."""
    query = {"status": int(status), "delay": float(delay)}
    for key, value in serving.items():
        query[key] = ",".join(str(v) for v in value) if isinstance(value, (list, tuple)) else \
            ("1" if value is True else value)
    path = f"/_fake/bundles/{urllib.request.quote(name)}?{urllib.parse.urlencode(query)}"
    req = urllib.request.Request(BASE + path, data=bytes(data), method="PUT",
                                 headers={"Content-Type": "application/octet-stream"})
    with urllib.request.urlopen(req, context=_context(), timeout=120) as resp:
        resp.read()
    return bundle_url(name)


def bundle_requests(name):
    """The downloads of a bundle so far: [{method, path, headers, at, status, sent}] in arrival order."""
    return _call("GET", f"/_fake/bundles/{urllib.request.quote(name)}/requests")


def forget_bundle(name):
    _call("DELETE", f"/_fake/bundles/{urllib.request.quote(name)}")
