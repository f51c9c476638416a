"""The real agent's authentication against the fake cloud: headers, facts, answers and fatal cases."""
import hashlib
import hmac
import json
import os
import subprocess
import time

import pytest

from client import PORT, FakeCloud
from conftest import Agent, agent_factory
from helpers import wait_until

# The test build's machine-identifier key (scripts/test.sh).
MACHINE_ID_KEY = os.environ.get("QRV_MACHINE_ID_KEY", "qrv8k2")
UNKNOWN_AUTH = "QRV-E10002 - Unhandled/unknown authentication error."


def wait_for_requests(cloud, path, count, timeout=30):
    return wait_until(lambda: cloud.requests(path), timeout, f"{count} requests to {path}",
                      accept=lambda seen: len(seen) >= count, details=lambda _: cloud.requests())


def built_architecture():
    """The architecture the agent binary was built for, from its ELF header, in the cloud's names."""
    import conftest
    with open(conftest.AGENT_BIN, "rb") as binary:
        header = binary.read(20)
    assert header[:4] == b"\x7fELF", conftest.AGENT_BIN
    return {62: "amd64", 183: "arm64"}[int.from_bytes(header[18:20], "little")]


def expected_machine_id():
    """Computed from the machine's own files, independently of the agent."""
    cores, vendor = set(), ""
    block = {}
    with open("/proc/cpuinfo") as f:
        for line in f.read().split("\n") + [""]:
            if not line.strip():
                if "physical id" in block and "core id" in block:
                    cores.add((block["physical id"], block["core id"]))
                vendor = vendor or block.get("vendor_id", "")
                block = {}
                continue
            key, _, value = line.partition(":")
            block[key.strip()] = value.strip()
    path = "/var/lib/dbus/machine-id" if os.path.exists("/var/lib/dbus/machine-id") else "/etc/machine-id"
    with open(path, "rb") as f:
        system_id = f.read()
    joined = str(len(cores) or 2).encode() + vendor.encode() + system_id
    return hmac.new(MACHINE_ID_KEY.encode(), joined, hashlib.sha256).hexdigest()


REFUSED = {"status": 401, "json": {"message": "not yet"}}  # keeps the agent autonomous, retrying every 4 s


def test_authentication_sends_sorted_facts_with_two_headers(agent):
    cloud = FakeCloud(agent.agent_id)
    cloud.script("POST", "/agent/authenticate", REFUSED)
    agent.start("start")
    first, second = wait_for_requests(cloud, "/agent/authenticate", 2)[:2]

    assert first["method"] == "POST"
    body = first["body"]
    assert first["headers"] == [["Host", f"localhost:{PORT}"], ["Content-Type", "application/json"],
                                ["Accept", "application/json"], ["Content-Length",
                                                                 str(len(body.encode()))]]
    facts = json.loads(body)
    assert list(facts) == [
        "agentId", "agentSecret", "agentVersion", "architecture", "deviceInfo", "kernelConfig", "machineId",
        "operatingSystem"
    ]
    # Compact: re-encoding without whitespace gives the same text.
    assert json.dumps(facts, separators=(",", ":"), ensure_ascii=False) == body

    uname_all = subprocess.run(["uname", "-a"], capture_output=True, text=True).stdout
    release = subprocess.run(["uname", "-r"], capture_output=True, text=True).stdout.strip()
    config_path = "/boot/config-" + release
    kernel_config = open(config_path).read() if os.path.exists(config_path) else ""
    assert facts == {
        "agentId": agent.agent_id,
        "agentSecret": "secret-" + agent.agent_id,
        "agentVersion": "1.0.18",
        "architecture": built_architecture(),
        "deviceInfo": uname_all,
        "kernelConfig": kernel_config,
        "machineId": expected_machine_id(),
        "operatingSystem": "linux",
    }
    assert uname_all.endswith("\n")
    assert json.loads(second["body"])["machineId"] == facts["machineId"]


def test_a_changed_host_name_reaches_the_next_authentication(agent, tmp_path, monkeypatch):
    """`uname -a` holds the host name, which may change while the agent runs: each attempt asks again."""
    import conftest
    # The agent in a UTS namespace of its own, so the test can rename its host and no other.
    wrapper = tmp_path / "in-own-uts"
    wrapper.write_text(f'#!/bin/sh\nexec unshare --uts {conftest.AGENT_BIN} "$@"\n')
    wrapper.chmod(0o755)
    monkeypatch.setattr(conftest, "AGENT_BIN", str(wrapper))
    cloud = FakeCloud(agent.agent_id)
    cloud.script("POST", "/agent/authenticate", REFUSED)
    agent.start("start")
    first = json.loads(wait_for_requests(cloud, "/agent/authenticate", 1)[0]["body"])
    assert first["deviceInfo"] == subprocess.run(["uname", "-a"], capture_output=True, text=True).stdout

    subprocess.run(["nsenter", "-t", str(agent.proc.pid), "-u", "hostname", "renamed-qrv-host"], check=True)
    deadline = time.time() + 30
    while time.time() < deadline:
        bodies = [json.loads(r["body"]) for r in cloud.requests("/agent/authenticate")]
        if " renamed-qrv-host " in bodies[-1]["deviceInfo"]:
            break
        time.sleep(0.2)
    assert bodies[-1]["deviceInfo"] == first["deviceInfo"].replace(f" {os.uname().nodename} ", " renamed-qrv-host ", 1)
    assert bodies[-1]["kernelConfig"] == first["kernelConfig"]
    assert bodies[-1]["machineId"] == first["machineId"]


@pytest.mark.parametrize("answer, line", [
    ({"status": 401, "json": {"message": "Agent secret is wrong"}}, "Error: Agent secret is wrong"),
    ({"status": 500, "body": "down"}, f"Error: 500, {UNKNOWN_AUTH}. Dest: https://localhost:{PORT}"),
    ({"status": 201, "json": {"commandAndControlChannel": {"channel": "c", "token": "t"}}
      }, f"Error: 201, {UNKNOWN_AUTH}. Dest: https://localhost:{PORT}"),
])
def test_refused_authentication_is_logged_only_at_debug_level(make_agent, answer, line):
    verbose, quiet = make_agent(), make_agent()
    clouds = {}
    for a in (verbose, quiet):
        clouds[a] = FakeCloud(a.agent_id)
        clouds[a].script("POST", "/agent/authenticate", answer)
    verbose.start("start", env={"LOG_FILTER_LEVEL": "debug"})
    quiet.start("start")
    verbose.wait_for_line(line)
    assert ("DEBUG", line) in verbose.lines()
    wait_for_requests(clouds[quiet], "/agent/authenticate", 2)
    assert line not in quiet.messages()
    assert quiet.proc.poll() is None


def test_removing_the_secret_ends_the_agent_at_the_next_attempt(agent):
    cloud = FakeCloud(agent.agent_id)
    cloud.script("POST", "/agent/authenticate", REFUSED)
    agent.start("start")
    wait_for_requests(cloud, "/agent/authenticate", 1)
    agent.write_config(text=f"agent_id: {agent.agent_id}\nhttp_port: 0\n")
    agent.proc.wait(timeout=30)
    assert agent.proc.returncode == 1
    assert agent.lines()[-1] == ("ERROR",
                                 "Error: QRV-E10009 - The configuration YAML file is missing the Agent secret key.")


@pytest.mark.parametrize("secret_yaml, secret", [
    ('"plain-Secret-4711"', "plain-Secret-4711"),
    ('"crlf-Q7z\\nbreak-Secret-4711"', "crlf-Q7z\nbreak-Secret-4711"),
])
@pytest.mark.parametrize("online", [False, True])
def test_the_secret_appears_in_no_log_line(agent, secret_yaml, secret, online):
    cloud = FakeCloud(agent.agent_id)
    if not online:
        cloud.script("POST", "/agent/authenticate", REFUSED)
    agent.write_config(agent_secret=secret_yaml)
    agent.start("start", env={"LOG_FILTER_LEVEL": "trace"})
    seen = wait_for_requests(cloud, "/agent/authenticate", 2)
    assert json.loads(seen[0]["body"])["agentSecret"] == secret
    assert agent.proc.poll() is None
    log = agent.log_text()
    for part in secret.split("\n"):
        assert part not in log


@pytest.mark.parametrize("trusted", [True, False])
def test_a_hashed_trust_directory_alone_verifies_the_cloud(agent, tmp_path, monkeypatch, trusted):
    """Without SSL_CERT_FILE the agent trusts a hashed certificate directory, read as handshakes need it."""
    certs = tmp_path / "certs"
    certs.mkdir()
    # The test CA, or only a CA that did not sign the fake cloud's certificate: the directory is hashed either way.
    ca = os.environ["SSL_CERT_FILE"] if trusted else str(tmp_path / "stranger.pem")
    if not trusted:
        subprocess.run([
            "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
            str(tmp_path / "s.key"), "-out", ca, "-days", "2", "-subj", "/CN=Quorvel Test CA"
        ], check=True, capture_output=True)
    subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", ca], check=True, capture_output=True,
                                  text=True).stdout.strip()
    os.symlink(ca, certs / f"{subject_hash}.0")
    cloud = FakeCloud(agent.agent_id)
    cloud.script("POST", "/agent/authenticate", REFUSED)
    with monkeypatch.context() as agent_env:  # the agent's environment only, not the test's client
        agent_env.delenv("SSL_CERT_FILE")
        agent_env.setenv("SSL_CERT_DIR", str(certs))
        agent.start("start")
    if trusted:
        wait_for_requests(cloud, "/agent/authenticate", 1)
    else:
        # The grant request of start-up fails on the certificate like every other connection.
        agent.wait_for_line(lambda m: m.startswith("Failed to initialize channel manager:"))
        agent.wait_for_line("Agent version 1.0.18")
        assert cloud.requests() == []
    assert agent.proc.poll() is None


# ---- the kernel_config setting ------------------------------------------------------------------

AUTHENTICATE = "/agent/authenticate"
FACT_KEYS = [
    "agentId", "agentSecret", "agentVersion", "architecture", "deviceInfo", "kernelConfig", "machineId",
    "operatingSystem"
]
UNKNOWN_SETTING = ('Unknown value {} of kernel_config in config/default.yml: the accepted values are always and '
                   'on_change; using always')
FIRST_CONFIG = 'CONFIG_A=y\n# CONFIG_B is not set\nCONFIG_NAME="é \\"q\\"\t"\n'
SECOND_CONFIG = FIRST_CONFIG + "CONFIG_C=m\n"


class OwnBootAgent(Agent):
    """An agent that finds the running kernel's configuration file in a folder of the test's, mounted
    over /boot in a mount namespace of the agent's own."""
    def __init__(self, workdir, agent_id):
        super().__init__(workdir, agent_id)
        self.boot = os.path.join(workdir, "boot")
        os.makedirs(self.boot, exist_ok=True)

    def set_kernel_config(self, text):
        """Replaces the file in one step: the agent never reads half of it."""
        path = os.path.join(self.boot, "config-" + os.uname().release)
        with open(path + ".new", "w") as f:
            f.write(text)
        os.replace(path + ".new", path)

    def start(self, *args, env=None):
        import conftest
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.log_file = open(self.log_path, "wb")
        script = 'mount --bind "$0" /boot && exec "$@"'
        self.proc = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c", script, self.boot, conftest.AGENT_BIN, *args],
            cwd=self.workdir, env=full_env, stdout=subprocess.PIPE, stderr=self.log_file)
        return self


@pytest.fixture
def own_boot_agent(tmp_path):
    yield from agent_factory(tmp_path, OwnBootAgent)


def setting_warnings(agent):
    return [m for m in agent.messages("WARN") if "kernel_config" in m]


def sent_kernel_configs(cloud):
    """The kernelConfig of every authentication so far, each body checked for its keys' order and
    compactness."""
    sent = []
    for request in cloud.requests(AUTHENTICATE):
        facts = json.loads(request["body"])
        assert list(facts) == FACT_KEYS
        assert json.dumps(facts, separators=(",", ":"), ensure_ascii=False) == request["body"]
        sent.append(facts["kernelConfig"])
    return sent


def test_kernel_config_always_or_unknown_sends_the_file_with_every_authentication(own_boot_agent):
    # Setting (None: no key) and the warnings the agent logs for it.
    cases = {None: [], "always": [], "weekly": [UNKNOWN_SETTING.format('"weekly"')]}
    agents, clouds = {}, {}
    for setting in cases:
        agents[setting] = agent = own_boot_agent()
        if setting:
            agent.write_config(kernel_config=setting)
        agent.set_kernel_config(FIRST_CONFIG)
        clouds[setting] = FakeCloud(agent.agent_id)
        agent.start("start")
    for setting, agent in agents.items():
        wait_for_requests(clouds[setting], AUTHENTICATE, 3)
        first = clouds[setting].requests(AUTHENTICATE)[0]["body"]
        # The body as it always was: the facts in byte order of their keys, compact, the file whole.
        assert first == json.dumps(
            {
                "agentId": agent.agent_id,
                "agentSecret": "secret-" + agent.agent_id,
                "agentVersion": "1.0.18",
                "architecture": built_architecture(),
                "deviceInfo": subprocess.run(["uname", "-a"], capture_output=True, text=True).stdout,
                "kernelConfig": FIRST_CONFIG,
                "machineId": expected_machine_id(),
                "operatingSystem": "linux",
            }, separators=(",", ":"), ensure_ascii=False), setting
        sent = sent_kernel_configs(clouds[setting])
        assert sent == [FIRST_CONFIG] * len(sent), setting
        assert setting_warnings(agent) == cases[setting], setting

    # The warning comes once for each value read, not with every attempt.
    agent, cloud = agents["weekly"], clouds["weekly"]
    agent.write_config(kernel_config="[on_change]")
    agent.wait_for_line(UNKNOWN_SETTING.format("[on_change]"))
    seen = len(cloud.requests(AUTHENTICATE))
    wait_for_requests(cloud, AUTHENTICATE, seen + 2)
    assert setting_warnings(agent) == [UNKNOWN_SETTING.format('"weekly"'), UNKNOWN_SETTING.format("[on_change]")]
    assert set(sent_kernel_configs(cloud)) == {FIRST_CONFIG}


def test_kernel_config_on_change_sends_the_file_once_per_start_and_per_change(own_boot_agent):
    agent = own_boot_agent()
    agent.write_config(kernel_config="on_change")
    agent.set_kernel_config(FIRST_CONFIG)
    cloud = FakeCloud(agent.agent_id)
    accepted = {
        "status": 200,
        "json": {"commandAndControlChannel": {"channel": f"persistent/agent-{agent.agent_id}", "token": "t"}}
    }
    # Answered in arrival order: a refusal, then acceptance from then on.
    cloud.script("POST", AUTHENTICATE, REFUSED, accepted)
    agent.start("start")
    agent.wait_for_line("Websocket connection created successfully", timeout=60)
    wait_for_requests(cloud, AUTHENTICATE, 4)
    sent = sent_kernel_configs(cloud)
    # The refused attempt and the first accepted one carry the file; after that the cloud has it.
    assert sent[:2] == [FIRST_CONFIG, FIRST_CONFIG]
    assert sent[2:] == [""] * (len(sent) - 2)

    agent.set_kernel_config(SECOND_CONFIG)
    sent = wait_until(lambda: sent_kernel_configs(cloud), 30, "the changed file and one attempt after it",
                      accept=lambda sent: SECOND_CONFIG in sent and sent[-1] == "")
    changed = sent.index(SECOND_CONFIG)
    assert sent[2:changed] == [""] * (changed - 2)
    assert sent[changed + 1:] == [""] * (len(sent) - changed - 1)
    assert setting_warnings(agent) == []

    # A new start sends the file again, once. Its bodies are told apart by another secret.
    agent.stop()
    agent.write_config(kernel_config="on_change", agent_secret="restarted")
    agent.start("start")

    def restarted():
        bodies = [json.loads(r["body"]) for r in cloud.requests(AUTHENTICATE)]
        return [b for b in bodies if b["agentSecret"] == "restarted"]

    bodies = wait_until(restarted, 30, "two attempts after the restart", accept=lambda bodies: len(bodies) >= 2)
    assert [b["kernelConfig"] for b in bodies[:2]] == [SECOND_CONFIG, ""]
