"""The real agent's authentication against the fake cloud: headers, facts, answers and fatal cases."""
import hashlib
import hmac
import json
import os
import subprocess
import time

import pytest

from client import PORT, FakeCloud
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
