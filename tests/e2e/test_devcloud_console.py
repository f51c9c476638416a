"""The development cloud (devcloud/) with its console in a real Chromium, against the real agent, engine
and registry: the device comes online, the console deploys the sample program (image from the test
registry, bundle over https from the development cloud), its build completes, its log lines arrive live,
its tile is on the launcher page, and the console stops, starts and removes it. The test agent is built
for the test fake cloud's port; a small CONNECT proxy (the agent honours HTTPS_PROXY) carries its cloud
connections to the development cloud instead. A screenshot lands in <build>/browser-screenshots/."""
import json
import os
import subprocess
import time
import urllib.error
import urllib.request
import uuid

import pytest

from browser import Browser
from client import json_tail
from helpers import free_port, wait_until
from relays import ConnectProxy

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
BUILD_DIR = os.environ.get("QRV_BUILD_DIR", os.path.join(ROOT, "build-test"))
SHOTS = os.path.join(BUILD_DIR, "browser-screenshots")
PROGRAMS_DIR = "/opt/quorvel/programs"


class DevCloud:
    """devcloud.py for one agent on free ports, with the test CA's certificate and the test registry."""
    def __init__(self, tmp_path, agent_id, program_id, launcher_url=None):
        self.port = free_port()
        self.console_port = free_port()
        self.sample_port = free_port()
        self.console = f"http://127.0.0.1:{self.console_port}"
        tls = os.environ["QRV_TLS_DIR"]
        password_file = tmp_path / "registry-password"
        password_file.write_text(os.environ["QRV_REGISTRY_PASSWORD"])
        self.log_path = tmp_path / "devcloud.log"
        self.log = open(self.log_path, "wb")
        args = [
            "/usr/bin/python3",
            os.path.join(ROOT, "devcloud", "devcloud.py"), "--port",
            str(self.port), "--console-port",
            str(self.console_port), "--cert", f"{tls}/server.pem", "--key", f"{tls}/server.key", "--agent-id", agent_id,
            "--registry", os.environ["QRV_REGISTRY"], "--registry-user", os.environ["QRV_REGISTRY_USER"],
            "--registry-password-file",
            str(password_file), "--image", os.environ["QRV_REGISTRY_IMAGE"], "--program-id", program_id,
            "--sample-port",
            str(self.sample_port)
        ]
        if launcher_url:
            args += ["--launcher-url", launcher_url]
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while b"listening" not in self.log_path.read_bytes():
            assert self.proc.poll() is None and time.time() < deadline, self.log_path.read_text()
            time.sleep(0.05)

    def state(self):
        with urllib.request.urlopen(self.console + "/api/state", timeout=10) as response:
            return json.loads(response.read())

    def wait_state(self, check, timeout=60, what="the expected state"):
        return wait_until(self.state, timeout, f"{what} on the development cloud", period=0.2, accept=check,
                          details=json_tail)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def console_post(console, path, headers, body=b"{}", host=None):
    request = urllib.request.Request(console + path, data=body, method="POST", headers=headers)
    if host:
        request.add_unredirected_header("Host", host)
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status
    except urllib.error.HTTPError as error:
        return error.code


def test_console_refuses_requests_another_site_could_make(tmp_path):
    cloud = DevCloud(tmp_path, "agent-" + uuid.uuid4().hex[:12], "qrv-console-" + uuid.uuid4().hex[:8])
    try:
        port = cloud.console_port
        json_type = {"Content-Type": "application/json"}
        cases = [
            ("a form post", {"Content-Type": "application/x-www-form-urlencoded"}, None, 415),
            ("plain text", {"Content-Type": "text/plain"}, None, 415),
            ("another site's fetch", {**json_type, "Origin": "http://attacker.example"}, None, 403),
            ("a rebound host name", json_type, f"attacker.example:{port}", 421),
            ("the console itself", {**json_type, "Origin": f"http://127.0.0.1:{port}"}, None, 200),
        ]
        for name, headers, host, status in cases:
            assert console_post(cloud.console, "/api/overview", headers, host=host) == status, name
        # Only the refused ones sent nothing: the console's own request is the one command queued.
        assert [c["type"] for c in cloud.state()["commands"]] == ["request:program-overview"]
    finally:
        cloud.stop()


@pytest.fixture
def browser(tmp_path):
    b = Browser(str(tmp_path / "bridge.log"))
    yield b
    b.close()


def docker(*args):
    return subprocess.run(["docker", *args], capture_output=True, timeout=120)


def http_get(url):
    with urllib.request.urlopen(url, timeout=10) as response:
        return response.read().decode()


def test_console_drives_the_sample_program_on_a_real_device(agent, browser, tmp_path):
    program = "qrv-console-" + uuid.uuid4().hex[:8]
    http_port = free_port()
    launcher = f"http://127.0.0.1:{http_port}/"
    cloud = DevCloud(tmp_path, agent.agent_id, program, launcher_url=launcher)
    proxy = ConnectProxy(("127.0.0.1", cloud.port))
    page = None
    try:
        agent.write_config(http_port=http_port)
        proxy_url = proxy.url
        agent.start(env={"HTTPS_PROXY": proxy_url, "https_proxy": proxy_url, "NO_PROXY": "", "no_proxy": ""})

        page = browser.open(width=1280, height=1000)
        page.goto(url=cloud.console + "/")
        page.wait_for("document.getElementById('device').dataset.online === 'true'", timeout=60000)
        page.wait_for("document.getElementById('device-link').textContent === 'open'", timeout=60000)
        assert page.eval(expr="document.getElementById('launcher-link').href") == launcher

        page.click(selector="#deploy")
        status = page.wait_for(
            "['completed', 'failed'].includes(document.getElementById('build-status')"
            ".dataset.status) && document.getElementById('build-status').dataset.status", timeout=180000)
        assert status == "completed", cloud.state()["builds"]
        page.wait_for("document.getElementById('program-state').dataset.state === 'running'", timeout=30000)
        lines = page.wait_for(
            "(() => { const l = [...document.querySelectorAll('#log-lines li')]"
            ".map(li => li.lastChild.textContent);"
            " return l.filter(t => t.startsWith('Hello from the sample program')).length >= 2 && l; })()",
            timeout=60000)
        assert any(line.startswith("Sample program started") for line in lines), lines

        # The launcher page lists the program's tile, and the tile's address serves the bundle's page.
        apps = json.loads(http_get(launcher + "apps"))["apps"]["list"]
        tile = next(a for a in apps if a["appUrl"] == f"http://127.0.0.1:{cloud.sample_port}/")
        assert (tile["name"], tile["isVisible"]) == ("Sample program", True)
        assert "<h1>Sample program</h1>" in http_get(tile["appUrl"])

        os.makedirs(SHOTS, exist_ok=True)
        page.screenshot(path=os.path.join(SHOTS, "devcloud-console.png"))

        page.click(selector="#stop")
        page.wait_for("document.getElementById('program-state').dataset.state === 'exited'", timeout=60000)
        page.click(selector="#start")
        page.wait_for("document.getElementById('program-state').dataset.state === 'running'", timeout=60000)

        before = cloud.state()
        page.click(selector="#overview")
        page.click(selector="#cloud-link")
        # Both are acknowledged; the cloud-link refresh pushed the routing table again and asked for
        # a configuration (which the development cloud does not hand out).
        cloud.wait_state(
            lambda s: sum(c["acknowledged"] for c in s["commands"]
                          if c["type"] in ("request:program-overview", "wireguard:let-latest-config")) == 2,
            what="both commands acknowledged")
        after = cloud.wait_state(
            lambda s: s["localState"]["at"] > before["localState"]["at"] and s["cloudLink"]["at"] > before["cloudLink"][
                "at"], what="a new cloud-link refresh")
        assert after["localState"]["routes"], after["localState"]
        page.wait_for("[...document.querySelectorAll('#commands tr')].some(r => "
                      "r.dataset.type === 'wireguard:let-latest-config' && r.dataset.delivery === 'acknowledged')")

        page.click(selector="#remove")
        page.wait_for("document.getElementById('program-state').dataset.state === 'not-deployed'", timeout=60000)
        assert docker("inspect", "--type", "container", program).returncode != 0
        assert page.errors() == []
    finally:
        if page is not None:
            page.close()
        agent.stop()
        proxy.close()
        cloud.stop()
        docker("rm", "-f", program)
        subprocess.run(["rm", "-rf", f"{PROGRAMS_DIR}/{program}", f"{PROGRAMS_DIR}/log_positions/{program}.json"],
                       check=False)
