"""Fault matrix: the real agent against failures of each of its peers, one row per fault.

Every row runs its own agent (pytest-xdist runs them side by side), provokes the fault while the
agent works, ends it, and then checks the same things (`Rig.assert_healthy`): the process is alive,
`/state` answers, the link is up, a fresh advisory deploys, a new line of a program reaches its log
channel, and the stored files (configuration, log positions) parse with no temporary file left
beside them. The cloud's faults come from the fake cloud (tests/fakecloud/ext_faults.py, ext_mq.py);
the engine, registry and disk faults are real: an engine of the test's own, a proxy in front of the
registry that the test stops, a small tmpfs in a mount namespace of the agent's own.
docs/reliability.md lists the rows and what they found."""
import glob
import io
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import uuid
import zipfile

import pytest
import yaml

from client import FakeChannel, FakeCloud, _call, bundle_requests, envelope, grant, grants_answer, put_bundle
from conftest import AGENT_BIN, Agent
from helpers import (ADD_LOG, IMAGE, PASSWORD, PROGRAMS, PROGRAMS_DIR, REGISTRY, SET_COMPLETED, SET_FAILED, USER,
                     docker, push_image_with_own_layer, push_own_tag, wait_until)
from relays import SlowProxy
from web_util import free_port, request
from wgsandbox import FAKECLOUD_PORT, Forwarder, Netns

GRANTS = "/agent/authenticated/web-socket-channels"
REST_PATHS = [
    "/agent/authenticate", PROGRAMS, GRANTS, ADD_LOG, SET_FAILED, SET_COMPLETED,
    "/agent/authenticated/programs/report-status", "/agent/authenticated/local-state"
]


def fault(target, mode, paths=None, status=503, count=None):
    """Sets (mode) or clears (None) the fake cloud's fault for an agent id or a bundle name."""
    _call("POST", "/_fake/faults", {"target": target, "mode": mode, "paths": paths, "status": status, "count": count})


def fault_hits(target):
    return _call("GET", "/_fake/faults/hits?target=" + target)


def bundle(marker, filler=0):
    """A bundle whose start.sh prints the marker and waits; filler bytes of stored, incompressible data."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        z.writestr("start.sh", f'echo "bundle {marker} running"\ntrap "exit 0" TERM\nsleep 86400 & wait\n')
        if filler:
            z.writestr(zipfile.ZipInfo("data/filler.bin"), random.Random(marker).randbytes(filler))
    return buffer.getvalue()


class Rig:
    """One agent (optionally inside a command prefix: a mount namespace, an engine of its own), its
    view of the fake cloud, a quiet program container whose log the test writes to, and a program
    the test deploys."""
    def __init__(self, tmp_path, name="rig", docker_host=None):
        token = uuid.uuid4().hex[:10]
        self.agent = Agent(str(tmp_path / name), f"fault-{token}")
        self.http_port = free_port()
        self.agent.write_config(http_port=self.http_port)
        self.cloud = FakeCloud(self.agent.agent_id)
        self.chatty = f"fchat-{token}"
        self.deployed = f"fdep-{token}"
        self.ids = [self.chatty, self.deployed]
        self.docker_host = docker_host
        self.prefix = []  # command put in front of the agent (it must exec the agent in the end)
        self.netns = None  # the network namespace the prefix puts the agent in, if any
        self.builds = 0
        self.cloud.script(
            "GET", PROGRAMS, {
                "status": 200, "json": {
                    "programs": [{"id": self.chatty, "name": "Chatty", "hardRealtime": False},
                                 {"id": self.deployed, "name": "Deployed", "hardRealtime": False}]
                }
            })
        self.cloud.script_grants(grants_answer(grant(self.chatty), grant(self.deployed)))
        self.chatty_channel = FakeChannel("program-log-channel-" + self.chatty)
        self.deployed_channel = FakeChannel("program-log-channel-" + self.deployed)
        # The image deployed comes from the registry under a tag of this rig's own: other tests
        # untag the shared one, which would pull it from under a deployment between pull and create.
        self.image = push_own_tag(IMAGE, f"apps/qrv-fault:{token}")
        docker("run", "-d", "--name", self.chatty, "--network", "none", "--restart", "always", IMAGE, "sh", "-c",
               'trap "exit 0" TERM; sleep 86400 & wait', host=docker_host)

    # ---- the agent process ----

    def start(self, env=None):
        full_env = dict(os.environ)
        if self.docker_host:
            full_env["DOCKER_HOST"] = self.docker_host
        full_env.update(env or {})
        if getattr(self.agent, "log_file", None):
            self.agent.log_file.close()
        self.agent.log_file = open(self.agent.log_path, "ab")
        self.agent.proc = subprocess.Popen([*self.prefix, AGENT_BIN, "start"], cwd=self.agent.workdir, env=full_env,
                                           stdout=subprocess.DEVNULL, stderr=self.agent.log_file)
        return self

    def kill(self):
        """SIGKILL to the agent, and to a child it runs under a wrapping shell."""
        if self.agent.proc and self.agent.proc.poll() is None:
            pid = self.agent.proc.pid
            try:
                with open(f"/proc/{pid}/task/{pid}/children") as f:
                    children = [int(c) for c in f.read().split()]
            except OSError:
                children = []
            for child in children:
                try:
                    os.kill(child, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.agent.proc.send_signal(signal.SIGKILL)
            self.agent.proc.wait(timeout=30)

    def alive(self):
        return self.agent.proc is not None and self.agent.proc.poll() is None

    def root(self):
        """The agent's view of the file system (its mount namespace may differ from the test's)."""
        return f"/proc/{self.agent.proc.pid}/root" if self.prefix else ""

    # ---- steps ----

    def emit(self, text):
        """A line on the quiet program's standard output, as its program would print it."""
        docker("exec", "-i", self.chatty, "sh", "-c", "cat > /proc/1/fd/1", input=(text + "\n").encode(),
               host=self.docker_host)

    def advise(self, marker, image=None, host=REGISTRY, data=None, device_name="Fault rig"):
        """Sends a deployment of the deployed program with a bundle printing marker; gives the build id."""
        image = image or self.image
        self.builds += 1
        build_id = f"build-{self.deployed}-{self.builds}"
        url = put_bundle(f"{self.deployed}-{self.builds}.zip", data if data is not None else bundle(marker))
        manifest = {
            "deviceName": device_name, "buildId": build_id,
            "registry": {"host": host, "username": USER, "password": PASSWORD},
            "program": {"id": self.deployed, "name": "Deployed", "bundleUrl": url,
                        "imageName": image}, "accessibility": {"isVisibleOnDeviceAppScreen": False}
        }
        text = '{"type":"deploy:advise","data":' + json.dumps(manifest) + "}"
        self.cloud.mq_send({"text": envelope(f"msg-{build_id}", text)})
        return build_id

    def outcome(self, build_id):
        """"completed", "failed" or None as the cloud has it for the build."""
        for r in self.cloud.requests():
            if r["path"] in (SET_COMPLETED, SET_FAILED) and json.loads(r["body"]).get("buildId") == build_id:
                return r["path"].rsplit("/", 1)[1]
        return None

    def wait_outcome(self, build_id, timeout=150):
        def ended():
            assert self.alive(), f"the agent ended:\n{self.agent.log_text()[-4000:]}"
            return self.outcome(build_id)

        return wait_until(ended, timeout=timeout, what=f"the end of build {build_id}",
                          details=lambda _: "log:\n" + self.agent.log_text()[-4000:])

    def state(self, timeout=30):
        """The agent's /state answer as JSON, or None when it does not answer within the timeout."""
        url = f"http://127.0.0.1:{self.http_port}/state"
        try:
            if self.netns:
                out = subprocess.run(
                    ["ip", "netns", "exec", self.netns.name, "curl", "-s", "-f", "-m",
                     str(timeout), url], capture_output=True, timeout=timeout + 10)
                return json.loads(out.stdout) if out.returncode == 0 else None
            status, _, body = request(self.http_port, "GET", "/state", timeout=timeout)
            return json.loads(body) if status == 200 else None
        except (OSError, ValueError, subprocess.TimeoutExpired):
            return None

    def link_up(self, timeout=60):
        self.cloud.mq_wait(lambda s: any(c["open"] for c in s["connections"]), timeout=timeout)

    # ---- the checks every row ends with ----

    def assert_files_sound(self):
        root = self.root() if self.alive() else ""
        with open(self.agent.config_path, encoding="utf-8") as f:
            config = yaml.safe_load(f)
        assert config["agent_id"] == self.agent.agent_id, config
        assert not glob.glob(self.agent.config_path + ".tmp*"), "a temporary configuration file was left"
        positions = f"{root}{PROGRAMS_DIR}/log_positions"
        for program_id in self.ids:
            path = f"{positions}/{program_id}.json"
            if os.path.exists(path):
                with open(path) as f:
                    json.load(f)
            assert not glob.glob(f"{path}.tmp*"), "a temporary position file was left"

    def assert_healthy(self, deploy=True):
        assert self.alive(), f"the agent ended:\n{self.agent.log_text()[-4000:]}"
        wait_until(lambda: self.state(), timeout=30, what="/state to answer")
        self.link_up(timeout=90)
        if deploy:
            marker = "h" + uuid.uuid4().hex[:8]
            build_id = self.advise(marker)
            assert self.wait_outcome(build_id) == "completed", self.agent.log_text()[-4000:]
            state = json.loads(docker("inspect", self.deployed, host=self.docker_host).stdout)[0]["State"]
            assert state["Running"], state
            root = self.root()
            assert not glob.glob(f"{root}{PROGRAMS_DIR}/.{self.deployed}.*"), "staging leftovers"
            with open(f"{root}{PROGRAMS_DIR}/{self.deployed}/start.sh") as f:
                assert marker in f.read()
        marker = "flow-" + uuid.uuid4().hex[:8]
        self.emit(marker)
        try:
            self.chatty_channel.wait(
                lambda s: any(marker in (f.get("record") or {}).get("body", "") for c in s["connections"]
                              for f in c["received"]), timeout=60, what="a new line")
        except AssertionError as error:
            raise AssertionError(f"{error}; log:\n{self.agent.log_text()[-4000:]}") from None
        self.assert_files_sound()

    def cleanup(self):
        self.kill()
        if getattr(self.agent, "log_file", None):
            self.agent.log_file.close()
        for program_id in self.ids:
            docker("rm", "-f", program_id, check=False, host=self.docker_host)
            shutil.rmtree(f"{PROGRAMS_DIR}/{program_id}", ignore_errors=True)
            for path in glob.glob(f"{PROGRAMS_DIR}/.{program_id}.*"):
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path, ignore_errors=True)
                else:
                    os.remove(path)
            for path in glob.glob(f"{PROGRAMS_DIR}/log_positions/{program_id}.json*"):
                os.remove(path)
        docker("rmi", "-f", f"{REGISTRY}/{self.image}", check=False, host=self.docker_host)
        for fault_target in [self.agent.agent_id] + [f"{self.deployed}-{n}.zip" for n in range(1, self.builds + 1)]:
            fault(fault_target, None)


def _answers(port, path):
    try:
        return request(port, "GET", path)[0] == 200
    except OSError:
        return False


@pytest.fixture
def rig(tmp_path):
    r = Rig(tmp_path)
    yield r
    r.cleanup()


# ---- the cloud -------------------------------------------------------------------------------------


def test_cloud_down_at_boot_and_back(rig):
    fault(rig.agent.agent_id, "down")
    rig.start()
    wait_until(lambda: fault_hits(rig.agent.agent_id).get("/agent/authenticate", 0) >= 3, timeout=60,
               what="the agent to try the cloud again")
    assert rig.alive()
    wait_until(lambda: _answers(rig.http_port, "/state"), timeout=60, what="/state to answer offline")
    fault(rig.agent.agent_id, None)
    rig.assert_healthy()


@pytest.mark.parametrize("mode", ["status", "hang", "drop", "partial"])
def test_cloud_fails_on_every_endpoint_mid_deployment(rig, mode):
    """Every REST endpoint and the bundle fail (5xx, no answer, connection cut, answer broken off)
    while a deployment runs; once the cloud answers again everything works."""
    rig.start()
    rig.link_up()
    rig.advise("during-fault")
    bundle_name = f"{rig.deployed}-{rig.builds}.zip"
    fault(rig.agent.agent_id, mode, paths=REST_PATHS, status=502)
    fault(bundle_name, mode, status=502)
    # Long enough for a few authentications (every 4 s), the grant refresh and the state report.
    wait_until(lambda: len(fault_hits(rig.agent.agent_id)) >= 3, timeout=60, what="the faults to be met")
    time.sleep(6)
    assert rig.alive(), rig.agent.log_text()[-4000:]
    fault(rig.agent.agent_id, None)
    fault(bundle_name, None)
    # The advisory caught in the fault ends one way or the other (its reports may be lost with the
    # cloud): the fresh one behind it is handled.
    rig.assert_healthy()


# ---- the message queue -----------------------------------------------------------------------------


@pytest.mark.parametrize("fault_kind", ["close", "abort", "stall", "flood"])
def test_message_queue_fails_mid_deployment(rig, fault_kind):
    rig.start()
    rig.link_up()
    # A bundle served slowly keeps the deployment running while the link fails.
    build_id = rig.advise("slow")
    put_bundle(f"{rig.deployed}-{rig.builds}.zip", bundle("slow"), delay=4)
    time.sleep(1)
    if fault_kind == "close":
        rig.cloud.mq_send({"close": 1011})
    elif fault_kind == "abort":
        rig.cloud.mq_send({"abort": 1})
    elif fault_kind == "stall":
        # Pings go unanswered until the agent gives the link up and opens another.
        rig.cloud.mq_config(answer_pings=False)
        rig.cloud.mq_wait(lambda s: len(s["connections"]) >= 2, timeout=120)
        rig.cloud.mq_config(answer_pings=True)
    else:
        frames = []
        for i in range(300):
            frames.append(
                {"text": envelope(f"flood-{i}", {"type": "request:stop-program", "data": {"programId": f"none-{i}"}})})
            frames.append({"text": "not json " * 50} if i % 3 == 0 else {"binary_b64": "AAEC"})
        rig.cloud.mq_send(*frames)
    assert rig.wait_outcome(build_id) == "completed"
    if fault_kind in ("close", "abort", "stall"):
        rig.cloud.mq_wait(lambda s: len(s["connections"]) >= 2 and s["connections"][-1]["open"], timeout=90)
    else:
        # The backlog is worked off after the deployment on the same link, though its pongs queue
        # behind it: every message acknowledged once, in order.
        state = rig.cloud.mq_wait(lambda s: sum(a.startswith("flood-") for a in s["acks"]) >= 300, timeout=120)
        floods = [a for a in state["acks"] if a.startswith("flood-")]
        assert floods == [f"flood-{i}" for i in range(300)]
        assert len(state["connections"]) == 1
    rig.assert_healthy()


# ---- the log channel -------------------------------------------------------------------------------


def test_log_channel_drops_mid_batch_loses_no_line(rig):
    rig.start()
    rig.chatty_channel.wait(lambda s: any(c["open"] for c in s["connections"]), timeout=90, what="the channel")
    lines = [f"burst {i:04d} {uuid.uuid4().hex}" for i in range(600)]
    rig.emit("\n".join(lines))
    # Cut the channel as soon as the first batch of the burst arrived, then once more.
    for _ in range(2):
        rig.chatty_channel.wait(
            lambda s: any("burst" in (f.get("record") or {}).get("body", "") for c in s["connections"] if c["open"]
                          for f in c["received"]), timeout=60, what="a batch of the burst")
        rig.chatty_channel.send({"abort": 1}, queue=False)
        time.sleep(0.5)
    received = wait_until(lambda: {r["body"].rstrip("\n") for r in rig.chatty_channel.records() if r}, timeout=120,
                          what="every line of the burst", accept=lambda got: set(lines) <= got)
    assert set(lines) <= received
    rig.assert_healthy(deploy=False)


# ---- the container engine ----------------------------------------------------------------------------

REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


class OwnEngine:
    """A container engine of the test's own (own data root, exec root, socket and bridge), so that
    stopping and starting it touches no other test. Privileged containers run through the same
    capability filter as the shared engine's (tests/peers/start-docker.sh).

    The bridge is one the test creates: an engine started with `--bridge none` deletes the
    interface docker0 at start-up, which is the shared engine's bridge."""
    def __init__(self):
        # The runtime wrapper the test peers' engine uses, taken from the script that writes it.
        text = open(os.path.join(REPO, "scripts", "lib", "peers.sh")).read()
        script = re.search(r"cat > \"\$\w+/capfilter\" <<'EOF'\n(.*?)\nEOF\n", text, re.S).group(1)
        self.dir = tempfile.mkdtemp(prefix="qrv-eng-", dir="/tmp")
        self.capfilter = f"{self.dir}/capfilter"
        with open(self.capfilter, "w") as f:
            f.write(script + "\n")
        os.chmod(self.capfilter, 0o755)
        self.host = f"unix://{self.dir}/docker.sock"
        self.proc = None
        self.log = None
        self.bridge = "qrvb" + uuid.uuid4().hex[:8]
        subnet = random.randrange(0, 64)
        subprocess.run(["ip", "link", "add", self.bridge, "type", "bridge"], check=True, capture_output=True)
        subprocess.run(["ip", "addr", "add", f"10.213.{subnet}.1/24", "dev", self.bridge], check=True,
                       capture_output=True)
        subprocess.run(["ip", "link", "set", self.bridge, "up"], check=True, capture_output=True)

    def start(self):
        self.log = open(f"{self.dir}/dockerd.log", "ab")
        self.proc = subprocess.Popen([
            "dockerd", "--data-root", f"{self.dir}/data", "--exec-root", f"{self.dir}/exec", "--pidfile",
            f"{self.dir}/dockerd.pid", "-H", self.host, "--bridge", self.bridge, "--iptables=false", "--ip-masq=false",
            "--add-runtime", f"capfilter={self.capfilter}", "--default-runtime", "capfilter"
        ], stdout=self.log, stderr=subprocess.STDOUT)
        wait_until(lambda: docker("version", check=False, host=self.host).returncode == 0, timeout=60,
                   what="the test's own engine")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=90)
        subprocess.run(["umount", f"{self.dir}/exec/netns/default"], capture_output=True)
        if self.log:
            self.log.close()

    def load(self, image):
        saved = subprocess.run(["docker", "save", image], capture_output=True, check=True, timeout=120).stdout
        docker("load", input=saved, host=self.host)


@pytest.fixture
def own_engine():
    engine = OwnEngine()
    try:
        engine.start()
        engine.load(IMAGE)
        yield engine
    finally:
        engine.stop()
        subprocess.run(["ip", "link", "del", engine.bridge], capture_output=True)
        subprocess.run(["rm", "-rf", engine.dir], capture_output=True)


def ticker_command(period="0.1"):
    """A program printing numbered lines; each run of the container has a prefix of its own."""
    return [
        "sh", "-c", f'r=$(cat /proc/sys/kernel/random/uuid | cut -c1-8); n=0; trap "exit 0" TERM; '
        f'while :; do n=$((n + 1)); echo "tick $r $n"; sleep {period}; done'
    ]


def add_ticker(rig, period="0.1", restart=False):
    ticker = rig.chatty.replace("fchat", "ftick")
    rig.ids.append(ticker)
    rig.cloud.script(
        "GET", PROGRAMS,
        {"status": 200, "json": {"programs": [{"id": pid, "name": pid, "hardRealtime": False} for pid in rig.ids]}})
    rig.cloud.script_grants(grants_answer(*(grant(pid) for pid in rig.ids)))
    channel = FakeChannel("program-log-channel-" + ticker)
    docker("run", "-d", "--name", ticker, "--network", "none", *(["--restart", "always"] if restart else []), IMAGE,
           *ticker_command(period), host=rig.docker_host)
    return ticker, channel


def shipped_bodies(channel):
    return {r["body"].rstrip("\n") for r in channel.records() if r}


def assert_every_line_shipped(rig, ticker, channel):
    """Every line the engine holds of the ticker now reaches the channel (the ticker keeps running:
    only running programs are followed)."""
    lines = set(docker("logs", ticker, host=rig.docker_host).stdout.decode().splitlines())
    assert len(lines) > 20
    try:
        wait_until(lambda: lines <= shipped_bodies(channel), timeout=90, what="every line to be shipped")
    except AssertionError:
        missing = sorted(lines - shipped_bodies(channel))
        raise AssertionError(f"{len(missing)} of {len(lines)} lines never shipped, e.g. {missing[:5]}; log:\n"
                             f"{rig.agent.log_text()[-4000:]}") from None


@pytest.mark.parametrize("during", ["log shipping", "deployment"])
def test_engine_restarts(tmp_path, own_engine, during):
    rig = Rig(tmp_path, docker_host=own_engine.host)
    try:
        ticker, channel = add_ticker(rig, restart=True)
        rig.start()
        channel.wait(lambda s: sum(len(c["received"]) for c in s["connections"]) >= 10, timeout=90,
                     what="the ticker's first lines")
        if during == "deployment":
            build_id = rig.advise("engine-gone")
            put_bundle(f"{rig.deployed}-{rig.builds}.zip", bundle("engine-gone"), delay=3)
            time.sleep(1)
        own_engine.stop()
        time.sleep(3)
        assert rig.alive()
        own_engine.start()
        if during == "deployment":
            assert rig.wait_outcome(build_id) in ("completed", "failed")
        # The ticker's new run (restarted by the engine) is shipped too, and nothing of the old one is lost.
        try:
            wait_until(lambda: len({b.split()[1] for b in shipped_bodies(channel) if b.startswith("tick ")}) >= 2,
                       timeout=90, what="lines of the ticker's second run")
        except AssertionError as error:
            raise AssertionError(f"{error}; log:\n{rig.agent.log_text()[-6000:]}") from None
        assert_every_line_shipped(rig, ticker, channel)
        rig.assert_healthy()
    finally:
        rig.cleanup()


# ---- the registry ------------------------------------------------------------------------------------


@pytest.fixture
def big_image():
    """A registry image with a 6 MB layer of its own under a tag of this test (pulled by nobody else)."""
    tag = push_image_with_own_layer(f"apps/qrv-fault:{uuid.uuid4().hex[:12]}", 6_000_000)
    reference = f"{REGISTRY}/{tag}"
    yield tag
    docker("rmi", "-f", reference, check=False)


def test_registry_goes_down_during_a_pull(rig, big_image):
    proxy = SlowProxy(REGISTRY)
    proxy.start()
    try:
        rig.start()
        rig.link_up()
        build_id = rig.advise("pulled", image=big_image, host=f"localhost:{proxy.port}")
        wait_until(lambda: proxy.relayed > 500_000, timeout=90, what="the pull to be under way")
        proxy.cut()
        # The engine gives up on the layer (after its own retries) or the pull fails at once.
        assert rig.wait_outcome(build_id, timeout=180) == "failed"
        assert "Deployment failed. Could not perform image pull step successfully." in "\n".join(
            json.loads(r["body"])["message"] for r in rig.cloud.requests(ADD_LOG))
        proxy = SlowProxy(REGISTRY, rate=50_000_000)
        proxy.start()
        build_id = rig.advise("pulled-again", image=big_image, host=f"localhost:{proxy.port}")
        assert rig.wait_outcome(build_id, timeout=180) == "completed"
        rig.assert_healthy()
    finally:
        proxy.cut()
        docker("rmi", "-f", f"localhost:{proxy.port}/{big_image}", check=False)


# ---- a full disk -------------------------------------------------------------------------------------


def tmpfs_prefix(size, over):
    """Runs the agent in a mount namespace of its own with a small tmpfs over a directory (a program
    directory or its configuration's), so that a full disk touches no other test."""
    return [
        "unshare", "-m", "--propagation", "private", "sh", "-c",
        f'mount -t tmpfs -o size={size} tmpfs {over} && exec "$0" "$@"'
    ]


def fill(directory):
    """Fills the file system of directory up to the last byte; gives the filler's path."""
    path = os.path.join(directory, "filler")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        for size in (65536, 4096, 1):
            try:
                while True:
                    os.write(fd, b"\0" * size)
            except OSError:
                pass
    finally:
        os.close(fd)
    return path


def zeros_bundle(size, declared=None):
    """A bundle whose data/zeros.bin holds `size` zero bytes (deflated: the download is small). With
    `declared`, its headers claim that many bytes instead: the room checks let it through, and it
    fills the disk while it is unpacked."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("start.sh", 'echo "never runs"\n')
        z.writestr("data/zeros.bin", bytes(size))
    data = bytearray(buffer.getvalue())
    if declared is not None:
        with zipfile.ZipFile(io.BytesIO(bytes(data))) as z:
            local = z.getinfo("data/zeros.bin").header_offset
        data[local + 22:local + 26] = declared.to_bytes(4, "little")
        end = data.rindex(b"PK\x05\x06")
        at = int.from_bytes(data[end + 16:end + 20], "little")
        while data[at:at + 4] == b"PK\x01\x02":
            name, extra, comment = (int.from_bytes(data[at + k:at + k + 2], "little") for k in (28, 30, 32))
            if data[at + 46:at + 46 + name] == b"data/zeros.bin":
                data[at + 24:at + 28] = declared.to_bytes(4, "little")
            at += 46 + name + extra + comment
    return bytes(data)


# Every deployment needs room for its download and for its files, each with 64 MiB to spare: the
# folders below are a little larger than that.
ROOM_MARGIN = 64 << 20


def test_disk_full_while_unpacking(rig):
    os.makedirs(PROGRAMS_DIR, exist_ok=True)
    rig.prefix = tmpfs_prefix("72m", PROGRAMS_DIR)
    rig.start()
    rig.link_up()
    build_id = rig.advise("too-big", data=zeros_bundle(80 << 20, declared=1000))
    assert rig.wait_outcome(build_id) == "failed"
    messages = [json.loads(r["body"])["message"] for r in rig.cloud.requests(ADD_LOG)]
    assert "[Agent] Deployment failed. Could not perform un-bundle step successfully." in messages
    assert any(
        m.startswith(f"Failed to copy content to file '{PROGRAMS_DIR}/{rig.deployed}/data/zeros.bin': ")
        for m in rig.agent.messages("ERROR")), rig.agent.messages()
    root = rig.root()
    assert not glob.glob(f"{root}{PROGRAMS_DIR}/.{rig.deployed}.*"), "the staging directory was left behind"
    assert not os.path.exists(f"{root}{PROGRAMS_DIR}/{rig.deployed}")
    rig.assert_healthy()


def test_a_bundle_without_room_fails_before_it_is_written_and_the_program_stays(rig):
    """A small programs' folder: a bundle whose download, or whose files, would leave less than the
    margin fails at once with a line naming what was needed and what was free."""
    os.makedirs(PROGRAMS_DIR, exist_ok=True)
    rig.prefix = tmpfs_prefix("80m", PROGRAMS_DIR)
    rig.start()
    rig.link_up()
    first = rig.advise("first")
    assert rig.wait_outcome(first) == "completed", rig.agent.log_text()[-4000:]
    root = rig.root()
    container = json.loads(docker("inspect", rig.deployed).stdout)[0]
    bundle_path = f"{root}{PROGRAMS_DIR}/{rig.deployed}"
    files_before = {name: open(f"{bundle_path}/{name}", "rb").read() for name in os.listdir(bundle_path)}

    too_long = bundle("too-long", filler=20 << 20)  # the answer's length leaves no margin
    too_wide = zeros_bundle(40 << 20)  # its files would leave none
    rows = [("download", too_long, len(too_long)), ("unpack", too_wide, 40 << 20)]
    for step, data, needed in rows:
        build_id = rig.advise(step, data=data)
        assert rig.wait_outcome(build_id) == "failed", rig.agent.log_text()[-4000:]
        line = next((m for m in rig.agent.messages("ERROR")
                     if m.startswith(f"Not enough room to {step} the bundle of program {rig.deployed}: ")), None)
        assert line is not None, rig.agent.messages()
        declared = needed if step == "download" else None
        match = re.fullmatch(
            rf"Not enough room to {step} the bundle of program {re.escape(rig.deployed)}: (\d+) bytes needed "
            rf"\((\d+) and a margin of {ROOM_MARGIN}\), (\d+) bytes free in '{PROGRAMS_DIR}'", line)
        assert match, line
        assert int(match[1]) == int(match[2]) + ROOM_MARGIN and int(match[3]) < int(match[1]), line
        if declared is not None:
            assert int(match[2]) == declared, line
        else:
            assert int(match[2]) >= needed, line
        messages = rig.agent.messages()
        assert not [m for m in messages[messages.index(line):] if m.startswith("Starting file extraction")]
        # Nothing was written, nothing is left, the program runs on as it was.
        assert not glob.glob(f"{root}{PROGRAMS_DIR}/.{rig.deployed}.*"), "a download or staging copy was left"
        assert {name: open(f"{bundle_path}/{name}", "rb").read() for name in os.listdir(bundle_path)} == files_before
        now = json.loads(docker("inspect", rig.deployed).stdout)[0]
        assert now["Id"] == container["Id"] and now["State"]["Running"]
        assert now["State"]["StartedAt"] == container["State"]["StartedAt"]
    rig.assert_healthy()


def test_disk_full_during_position_writes(rig):
    os.makedirs(PROGRAMS_DIR, exist_ok=True)
    rig.prefix = tmpfs_prefix("66m", PROGRAMS_DIR)  # the deployment at the end needs its margin
    rig.start()
    rig.chatty_channel.wait(lambda s: any(c["open"] for c in s["connections"]), timeout=90, what="the channel")
    rig.emit("before the disk is full")
    position = f"{rig.root()}{PROGRAMS_DIR}/log_positions/{rig.chatty}.json"
    wait_until(lambda: os.path.exists(position), timeout=60, what="a stored position")
    with open(position) as f:
        before = json.load(f)
    filler = fill(f"{rig.root()}{PROGRAMS_DIR}")
    # Lines keep flowing while no position can be stored; the stored one stays whole.
    for i in range(3):
        marker = f"while full {i} {uuid.uuid4().hex}"
        rig.emit(marker)
        wait_until(lambda: marker in shipped_bodies(rig.chatty_channel), timeout=60, what="a line on a full disk")
        time.sleep(1.2)
    with open(position) as f:
        assert json.load(f) == before
    assert rig.alive()
    os.remove(filler)
    rig.emit("after the disk has room again")
    wait_until(lambda: json.load(open(position)) != before, timeout=60, what="the position to move again")
    rig.assert_healthy()


def test_disk_full_during_a_configuration_rewrite(rig):
    config_dir = os.path.dirname(rig.agent.config_path)
    # The agent runs as a child, so that the configuration can be copied out of its namespace after it ended.
    rig.prefix = [
        "unshare", "-m", "--propagation", "private", "sh", "-c",
        f'c=$(cat {config_dir}/default.yml) && mount -t tmpfs -o size=16k tmpfs {config_dir} && '
        f'printf "%s\\n" "$c" > {config_dir}/default.yml && "$0" "$@"; s=$?; '
        f'mkdir -p {rig.agent.workdir}/after && cp -a {config_dir}/. {rig.agent.workdir}/after/; exit $s'
    ]
    with open(rig.agent.config_path) as f:
        original = yaml.safe_load(f)
    rig.start()
    rig.link_up()
    fill(f"/proc/{rig.agent.proc.pid}/root{config_dir}")
    build_id = rig.advise("renamed", device_name="A new name for a full disk")
    rig.agent.proc.wait(timeout=120)
    # Adopting the device name is part of the pipeline, and a configuration that cannot be rewritten
    # ends the process; the old file stays whole and no temporary file is left.
    assert rig.agent.proc.returncode == 1, rig.agent.log_text()[-3000:]
    assert "Error: QRV-E10007 - Failed to write updated config to file" in rig.agent.messages("ERROR")
    with open(f"{rig.agent.workdir}/after/default.yml") as f:
        assert yaml.safe_load(f) == original
    assert sorted(os.listdir(f"{rig.agent.workdir}/after")) == ["default.yml", "filler"]
    assert rig.outcome(build_id) is None
    rig.prefix = []
    rig.start()
    rig.assert_healthy()


# ---- kill -9 ---------------------------------------------------------------------------------------


def test_kill_9_during_deployments_then_restart(rig):
    rng = random.Random()
    rig.start()
    for round_ in range(3):
        rig.link_up()
        rig.advise(f"killed-{round_}")
        time.sleep(rng.uniform(0.2, 6.0))
        rig.kill()
        rig.assert_files_sound()
        rig.start()
    # The next deployment clears what the killed ones left, and everything works.
    rig.assert_healthy()


def test_kill_9_during_position_writes_loses_no_line(rig):
    rng = random.Random()
    ticker, channel = add_ticker(rig, period="0.02")
    for _ in range(4):
        # Killed while it ships (and stores positions) on a channel this process opened.
        seen = len(channel.connections())
        rig.start()
        channel.wait(lambda s: len(s["connections"]) > seen and s["connections"][-1]["open"], timeout=90,
                     what="the channel")
        time.sleep(rng.uniform(0.5, 3.0))
        rig.kill()
        rig.assert_files_sound()
    rig.start()
    assert_every_line_shipped(rig, ticker, channel)
    rig.assert_healthy(deploy=False)


# ---- peers that go quiet ---------------------------------------------------------------------------
#
# A device's network fails without a word: a NAT forgets a connection, a middlebox takes TCP and never
# answers, a resolver stays silent, the engine freezes. After each such fault the agent must come
# back by itself; each row records how long that took (link up, state reported, a line shipped).

REPORT = "/agent/authenticated/programs/report-status"


def record_recovery(row, took):
    line = f"{row}: " + ", ".join(f"{k} {v:.1f} s" for k, v in took.items())
    with open(os.path.join(os.environ.get("QRV_TEST_DIR", tempfile.gettempdir()), "recovery.txt"), "a") as f:
        f.write(line + "\n")
    print(line)


def time_to_recover(rig, row, reports_before, new_link_after=None):
    """Seconds from now (the fault's end) until the link is open (a new one when new_link_after is a
    time), a state report arrived and a line printed now reached its channel."""
    ended = time.time()
    marker = "back-" + uuid.uuid4().hex[:8]
    rig.emit(marker)
    took = {}

    def back():
        now = time.time() - ended
        if "link up" not in took:
            connections = rig.cloud.mq_state()["connections"]
            if any(c["open"] and (new_link_after is None or c["opened_at"] > new_link_after) for c in connections):
                took["link up"] = now
        if "state reported" not in took and len(rig.cloud.requests(REPORT)) > reports_before:
            took["state reported"] = now
        if "logs flowing" not in took and marker in shipped_bodies(rig.chatty_channel):
            took["logs flowing"] = now
        return len(took) == 3

    try:
        wait_until(back, timeout=240, what="the agent to be fully back")
    except AssertionError as error:
        raise AssertionError(f"{error} ({took}); log:\n{rig.agent.log_text()[-6000:]}") from None
    record_recovery(row, took)
    return took


def assert_state_at_once(rig, expected=None):
    """/state answers within a second (it never waits for a message handler)."""
    state = rig.state(timeout=1)
    assert state is not None, "/state did not answer within a second"
    if expected:
        assert state == {"state": expected}, state


def channel_open(rig):
    rig.chatty_channel.wait(lambda s: any(c["open"] for c in s["connections"]), timeout=90, what="the channel")


@pytest.mark.parametrize("when", ["idle", "mid-deployment"])
def test_cloud_goes_silent(rig, when):
    """The cloud takes every connection and never answers nor closes it, even after the fault ends:
    only the agent's own bounds end those exchanges."""
    rig.start()
    rig.link_up()
    channel_open(rig)
    began = time.time()
    if when == "idle":
        fault(rig.agent.agent_id, "silent")
        rig.cloud.mq_config(answer_pings=False)
        # Authentications time out and the agent turns autonomous; /state tells so at once.
        wait_until(lambda: fault_hits(rig.agent.agent_id).get("/agent/authenticate", 0) >= 2, timeout=120,
                   what="authentications to go unanswered")
        wait_until(lambda: rig.state(timeout=1) == {"state": "offline"}, timeout=90, what="/state offline")
    else:
        # The deployment's first request goes unanswered while the link reader holds the mode lock.
        fault(rig.agent.agent_id, "silent", paths=[PROGRAMS])
        rig.advise("silent-cloud")
        wait_until(lambda: fault_hits(rig.agent.agent_id).get(PROGRAMS, 0) >= 1, timeout=60,
                   what="the program list to go unanswered")
        assert_state_at_once(rig, "online")
        # The request gives up on the silence, the handler ends and the message is acknowledged.
        wait_until(lambda: "Could not get device programs." in rig.agent.messages("ERROR"), timeout=90,
                   what="the deployment to give up")
    assert rig.alive()
    reports = len(rig.cloud.requests(REPORT))
    fault(rig.agent.agent_id, None)
    rig.cloud.mq_config(answer_pings=True)
    time_to_recover(rig, f"cloud silent ({when})", reports, new_link_after=began if when == "idle" else None)
    rig.assert_healthy()


def test_state_answers_at_once_while_a_deployment_waits(rig):
    rig.start()
    rig.link_up()
    build_id = rig.advise("held")
    put_bundle(f"{rig.deployed}-{rig.builds}.zip", bundle("held"), delay=15)
    wait_until(lambda: bundle_requests(f"{rig.deployed}-{rig.builds}.zip"), timeout=60,
               what="the bundle download to start")
    for _ in range(5):
        assert_state_at_once(rig, "online")
        time.sleep(0.5)
    assert rig.outcome(build_id) is None, "the deployment was meant to be still running"
    assert rig.wait_outcome(build_id) == "completed"
    rig.assert_healthy(deploy=False)


class NetRig:
    """A rig whose agent runs in a network namespace of its own (the fake cloud reached through a
    forwarder, see wgsandbox), with its own /etc/hosts and /etc/resolv.conf, so that the test can drop
    its packets or silence its name server without touching anyone else."""
    def __init__(self, rig, tmp_path):
        self.rig = rig
        self.netns = Netns("fault")
        self.forwarder = Forwarder(self.netns)
        self.hosts = tmp_path / "hosts"
        self.hosts.write_text("127.0.0.1 localhost\n")
        self.resolv = tmp_path / "resolv.conf"
        self.resolv.write_text("nameserver 127.0.0.1\n")
        self.dns = None
        rig.netns = self.netns
        rig.prefix = self.netns.command([], extra_mounts=(f"mount --bind {self.hosts} /etc/hosts",
                                                          f"mount --bind {self.resolv} /etc/resolv.conf"))

    def silent_name_server(self):
        """A UDP socket on the namespace's 127.0.0.1:53 that takes queries and never answers."""
        def listen():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 53))
            return s

        self.dns = self.netns.inside(listen)

        def swallow(s):
            try:
                while True:
                    s.recv(4096)
            except OSError:
                return

        threading.Thread(target=swallow, args=(self.dns,), daemon=True).start()

    def close(self):
        self.rig.kill()
        self.forwarder.close()
        if self.dns:
            self.dns.close()
        self.netns.destroy()


@pytest.fixture
def net_rig(rig, tmp_path):
    n = NetRig(rig, tmp_path)
    yield rig, n
    n.close()


def test_cloud_packets_silently_dropped(net_rig):
    """Every packet to and from the cloud is dropped for 2 minutes (a NAT that forgot the connections,
    a link that went dark), then let through again."""
    rig, n = net_rig
    rig.start()
    rig.link_up()
    channel_open(rig)
    port = str(FAKECLOUD_PORT)
    began = time.time()
    for direction in ("--dport", "--sport"):
        n.netns.exec("iptables", "-A", "OUTPUT", "-p", "tcp", direction, port, "-j", "DROP")
    time.sleep(120)
    assert rig.alive()
    assert_state_at_once(rig)
    reports = len(rig.cloud.requests(REPORT))
    n.netns.exec("iptables", "-F", "OUTPUT")
    time_to_recover(rig, "cloud packets dropped for 2 minutes", reports, new_link_after=began)
    rig.assert_healthy()


def test_log_shipping_that_could_not_start_tries_again(rig):
    """Log shipping starts while the cloud refuses the program list; once the cloud answers again,
    lines flow without any message, deployment or mode switch to restart it."""
    fault(rig.agent.agent_id, "status", paths=[PROGRAMS], status=500)
    try:
        rig.start()
        rig.link_up()
        channel_open(rig)
        rig.agent.wait_for_line("Could not get remote state, so didn't start program logging.", timeout=60)
    finally:
        fault(rig.agent.agent_id, None)
    lifted = time.time()
    marker = "after-refusal-" + uuid.uuid4().hex[:8]
    rig.emit(marker)
    wait_until(lambda: marker in shipped_bodies(rig.chatty_channel), timeout=60,
               what="a line shipped once the program list is answered again")
    print(f"shipping again {time.time() - lifted:.1f} s after the cloud answered")
    assert "Transitioning from online mode to autonomous mode." not in rig.agent.messages("INFO")
    rig.assert_healthy()


def test_name_lookup_never_answers(net_rig):
    """The cloud's name stops resolving from the hosts file and the name server takes the queries and
    never answers; the link and a channel are cut meanwhile, so the agent must look the name up. Each
    lookup waits 25 s for the server, longer than any caller waits for it."""
    rig, n = net_rig
    n.resolv.write_text("nameserver 127.0.0.1\noptions timeout:25 attempts:1\n")
    n.silent_name_server()
    rig.start(env={"LOG_FILTER_LEVEL": "debug"})
    rig.link_up()
    channel_open(rig)
    began = time.time()
    n.hosts.write_text("# nothing here\n")
    rig.cloud.mq_send({"abort": 1})
    rig.chatty_channel.send({"abort": 1}, queue=False)
    time.sleep(60)
    assert rig.alive()
    assert_state_at_once(rig)
    # Every caller that gave up left its lookup running behind the silent server; callers of the one
    # name share one lookup, so they do not pile up.
    under_way = [
        int(m.rsplit(" ", 1)[1]) for m in rig.agent.messages("DEBUG")
        if m.startswith("Gave up waiting for the name lookup of localhost; lookups under way: ")
    ]
    assert len(under_way) >= 5 and max(under_way) == 1, under_way
    reports = len(rig.cloud.requests(REPORT))
    n.hosts.write_text("127.0.0.1 localhost\n")
    time_to_recover(rig, "name lookup silent for 1 minute", reports, new_link_after=began)
    rig.assert_healthy()


def test_engine_frozen(tmp_path, own_engine):
    """The engine stops answering (SIGSTOP) for 2 minutes while programs print, then thaws."""
    rig = Rig(tmp_path, docker_host=own_engine.host)
    try:
        ticker, channel = add_ticker(rig, restart=True)
        rig.start()
        rig.link_up()
        channel.wait(lambda s: sum(len(c["received"]) for c in s["connections"]) >= 10, timeout=90,
                     what="the ticker's first lines")
        os.kill(own_engine.proc.pid, signal.SIGSTOP)
        try:
            time.sleep(120)
            assert rig.alive()
            assert_state_at_once(rig, "online")
            reports = len(rig.cloud.requests(REPORT))
        finally:
            os.kill(own_engine.proc.pid, signal.SIGCONT)
        time_to_recover(rig, "engine frozen for 2 minutes", reports)
        assert_every_line_shipped(rig, ticker, channel)
        rig.assert_healthy()
    finally:
        rig.cleanup()
