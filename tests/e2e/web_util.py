"""Helpers for the local web server's tests: a free port for the agent, waiting until it listens,
plain HTTP requests, and labelled containers on the real engine."""
import http.client
import os
import socket
import subprocess
import time
import uuid

import helpers
from client import FakeCloud

IMAGE = os.environ.get("QRV_TEST_IMAGE", "qrv-test/busybox:2")
REFUSED = {"status": 500, "body": "down"}


def free_port():
    """A port free on all interfaces right now (the agent listens on 0.0.0.0)."""
    return helpers.free_port("0.0.0.0")


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def start_web_agent(agent, env=None, online=True, **config):
    """Starts the agent on a free port (another one if it was taken meanwhile); gives the port.
    online=False keeps the agent autonomous (the fake cloud refuses it), which keeps it quiet."""
    cloud = FakeCloud(agent.agent_id)
    if not online:
        cloud.script("POST", "/agent/authenticate", REFUSED)
    for _ in range(3):
        port = free_port()
        agent.write_config(http_port=port, **config)
        agent.start("start", env=env)
        deadline = time.time() + 60
        while time.time() < deadline and agent.proc.poll() is None:
            if any(m.startswith("Web server error") for m in agent.messages()):
                break
            if listening(port):
                return port
            time.sleep(0.05)
        agent.stop()
    raise AssertionError("the agent's web server never listened; log:\n" + agent.log_text()[-3000:])


def request(port, method, path, body=None, headers=None, timeout=30):
    """(status, headers with lower-case names, body bytes) of one request on its own connection."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def docker(*args, check=True):
    return subprocess.run(["docker", *args], capture_output=True, text=True, check=check, timeout=120)


class Containers:
    """Containers made by one test on the real engine, removed at its end."""
    def __init__(self):
        self.token = uuid.uuid4().hex[:10]
        self.names = []

    def make(self, labels, running=True):
        name = f"web-{self.token}-{len(self.names)}"
        args = ["create", "--name", name]
        for k, v in labels.items():
            args += ["--label", f"{k}={v}"]
        docker(*args, IMAGE, "sleep", "3600")
        self.names.append(name)
        if running:
            docker("start", name)
        return name

    def app(self, name, visible="true", icon=None, url=None, running=True):
        """A container with the four labels; its URL carries the test's token."""
        labels = {
            "qrv.app.appUrl": url or f"http://localhost:9000/{self.token}/{name}", "qrv.app.isVisible": visible,
            "qrv.app.appName": name
        }
        if icon is not None:
            labels["qrv.app.appIcon"] = icon
        return self.make(labels, running=running)

    def remove_all(self):
        if self.names:
            docker("rm", "-f", *self.names, check=False)
