"""The cloud link through the real agent with the real tools: `ip`, `sudo wg-quick` with
wireguard-go and `sudo sysctl`, inside network and mount namespaces each test creates (see
wgsandbox.py for how the machine's own network and /etc/wireguard stay untouched). A WireGuard
peer in a second namespace proves the link works: its pings reach the agent through the tunnel."""
import base64
import datetime
import json
import os
import stat
import time

import pytest

from client import FakeCloud, envelope
from conftest import LINE_RE, agent_factory
from wgsandbox import READ_ONLY_FORWARDING, Link, SandboxedAgent, reference_stderr
from helpers import wait_until

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="network namespaces need root")

CONFIG = "/agent/authenticated/cloud-link/config"
LOCAL_STATE = "/agent/authenticated/local-state"
NOTIFY = "/agent/authenticated/relays/notify-associated-relay-changes-are-completed"
COMMAND = {"type": "wireguard:let-latest-config"}

INITIATING = "Initiating request to get latest Wireguard config."
RESPONDING = "Responding to request to get latest Wireguard config."
RESTARTED = "Wireguard interface restarted successfully"
NOT_RESTARTED = "Could not restart the local Wireguard interface"
NOT_UPDATED = "Could not update local Wireguard interface configuration file"
NOT_FOUND = "Could not find interface quorvel0 to bring down."
NOTIFIED = "Informed cloud that the latest relay configuration requests have been met."
E10013 = "QRV-E10013 - Could not bring up the Wireguard interface.. "
E10012 = "QRV-E10012 - Could not bring down the Wireguard interface.. "

# Every line of one successful refresh, in order, for an interface that did not exist yet.
FIRST_REFRESH = [
    ("INFO", INITIATING),
    ("INFO", "Informed cloud of local system state."),
    ("INFO", "Bringing down interface quorvel0"),
    ("INFO", NOT_FOUND),
    ("INFO", "Wireguard interface configuration file updated successfully"),
    ("INFO", "Bringing up interface quorvel0"),
    ("INFO", "Ensuring packet forwarding is enabled"),
    ("INFO", "Kernel packet forwarding enabled"),
    ("INFO", RESTARTED),
    ("INFO", NOTIFIED),
]


def b64(text):
    return base64.b64encode(text.encode()).decode()


def config_answer(text):
    return {"status": 200, "json": {"wireguardConfigFile": b64(text)}}


@pytest.fixture
def link():
    made = Link()
    yield made
    made.close()


@pytest.fixture
def sandboxed(tmp_path, link):
    """Factory of agents inside the link's agent namespace (one at a time)."""
    yield from agent_factory(
        tmp_path,
        lambda folder, agent_id, extra_mounts=(): SandboxedAgent(folder, agent_id, link.agent_ns, extra_mounts))


def count(agent, message):
    return agent.messages().count(message)


def wait_count(agent, message, n, timeout=90):
    wait_until(lambda: count(agent, message) >= n, timeout, f"{n} lines {message!r}",
               details=lambda _: "log:\n" + agent.log_text()[-5000:])


def since(lines, n, message=RESPONDING):
    """The lines after the n-th occurrence of message."""
    seen = 0
    for i, (_, m) in enumerate(lines):
        if m == message:
            seen += 1
            if seen == n:
                return lines[i + 1:]
    raise AssertionError(f"no {n}-th line {message!r}")


def refresh_lines(lines):
    """The lines written by refreshes, in order."""
    words = ("Wireguard", "quorvel0", "packet forwarding", "local system state", "relay configuration", "QRV-E1001",
             "routing table")
    return [(lvl, m) for lvl, m in lines if m != RESPONDING and any(w in m for w in words)]


def read_own(agent, path="/etc/wireguard/quorvel0.conf"):
    with open(agent.own_path(path), "rb") as f:
        return f.read()


def mode_own(agent, path="/etc/wireguard/quorvel0.conf"):
    return stat.S_IMODE(os.stat(agent.own_path(path)).st_mode)


def wireguard_go(link):
    return link.agent_ns.pids_named("wireguard-go")


def send_command(cloud, agent, message_id):
    cloud.mq_send({"text": envelope(message_id, COMMAND)})
    cloud.mq_wait(lambda s: message_id in s["acks"], timeout=60)


def assert_machine_untouched():
    assert not os.path.exists("/etc/wireguard/quorvel0.conf")


def test_arrival_online_installs_the_link_and_the_command_replaces_it(link, sandboxed):
    agent = sandboxed()
    cloud = FakeCloud(agent.agent_id)
    config_a, config_b = link.agent_config("A"), link.agent_config("B")
    cloud.script("GET", CONFIG, config_answer(config_a))
    agent.start("start")

    # Arrival online: no interface yet, the file is written, the interface comes up, the cloud is told.
    wait_count(agent, NOTIFIED, 1)
    assert refresh_lines(agent.lines()) == FIRST_REFRESH
    assert read_own(agent) == config_a.encode()
    assert mode_own(agent) == 0o600
    assert [os.path.basename(p) for p in os.listdir(agent.own_path("/etc/wireguard"))] == ["quorvel0.conf"]
    requests = cloud.requests()
    paths = [(r["method"], r["path"]) for r in requests if r["path"] in (LOCAL_STATE, CONFIG, NOTIFY)]
    assert paths == [("POST", LOCAL_STATE), ("GET", CONFIG), ("POST", NOTIFY)]
    pushed = next(r for r in requests if r["path"] == LOCAL_STATE)
    assert pushed["body"] == ('{"localRouteTable":[{"destination":"default","gateway":"192.168.77.2","device":"qv0"},'
                              '{"destination":"192.168.77.0/24","gateway":null,"device":"qv0"}]}')
    assert next(r for r in requests if r["path"] == NOTIFY)["body"] == ""
    assert link.peer_reaches("10.77.0.2")
    assert link.agent_ns.exec("cat", "/proc/sys/net/ipv4/ip_forward").stdout.strip() == "1"
    first_daemon = wireguard_go(link)
    assert len(first_daemon) == 1

    # The command: the working interface is stopped, its file replaced and the new one brought up.
    cloud.script("GET", CONFIG, config_answer(config_b))
    send_command(cloud, agent, "wg-1")
    wait_count(agent, NOTIFIED, 2)
    after = refresh_lines(since(agent.lines(), 1))
    assert after == [
        ("INFO", INITIATING),
        ("INFO", "Informed cloud of local system state."),
        ("INFO", "Bringing down interface quorvel0"),
        ("INFO", "Wireguard interface configuration file updated successfully"),
        ("INFO", "Bringing up interface quorvel0"),
        ("INFO", "Ensuring packet forwarding is enabled"),
        ("INFO", "Kernel packet forwarding enabled"),
        ("INFO", RESTARTED),
        ("INFO", NOTIFIED),
    ]
    assert read_own(agent) == config_b.encode()
    assert mode_own(agent) == 0o600
    second_push = json.loads([r for r in cloud.requests() if r["path"] == LOCAL_STATE][1]["body"])
    assert {"destination": "10.77.0.0/24", "gateway": None, "device": "quorvel0"} in second_push["localRouteTable"]
    assert "10.77.0.3/24" in link.agent_ns.exec("ip", "-4", "address", "show", "quorvel0").stdout
    assert wireguard_go(link) != first_daemon
    assert link.peer_reaches("10.77.0.3")
    assert not link.peer_reaches("10.77.0.2", attempts=1)
    assert_machine_untouched()


def test_invalid_base64_keeps_the_old_file_restarts_the_interface_and_sends_no_notification(link, sandboxed):
    agent = sandboxed()
    cloud = FakeCloud(agent.agent_id)
    config_a = link.agent_config("A")
    cloud.script("GET", CONFIG, config_answer(config_a))
    agent.start("start")
    wait_count(agent, NOTIFIED, 1)
    daemon = wireguard_go(link)

    cloud.script("GET", CONFIG, {"status": 200, "json": {"wireguardConfigFile": b64(link.agent_config("B"))[:-1]}})
    send_command(cloud, agent, "wg-bad")
    wait_count(agent, NOT_RESTARTED, 1)
    assert refresh_lines(since(agent.lines(), 1)) == [
        ("INFO", INITIATING),
        ("INFO", "Informed cloud of local system state."),
        ("INFO", "Bringing down interface quorvel0"),
        ("ERROR", NOT_UPDATED),
        ("INFO", "Bringing up interface quorvel0"),
        ("INFO", "Ensuring packet forwarding is enabled"),
        ("INFO", "Kernel packet forwarding enabled"),
        ("ERROR", NOT_RESTARTED),
    ]
    assert read_own(agent) == config_a.encode()
    # Restarted with the old file: a new daemon, and the tunnel works as before.
    assert wireguard_go(link) and wireguard_go(link) != daemon
    assert link.peer_reaches("10.77.0.2")
    assert len(cloud.requests(NOTIFY)) == 1  # the failure line ended the refresh
    assert_machine_untouched()


def test_a_refused_configuration_leaves_the_interface_running(link, sandboxed):
    agent = sandboxed()
    cloud = FakeCloud(agent.agent_id)
    cloud.script("GET", CONFIG, config_answer(link.agent_config("A")))
    agent.start("start")
    wait_count(agent, NOTIFIED, 1)
    daemon = wireguard_go(link)

    cloud.script("GET", CONFIG, {"status": 404, "body": "no such device"})
    send_command(cloud, agent, "wg-404")
    refused = "QRV-E10015 - Could not make successful API request to get latest Wireguard config.. Status code of 404."
    agent.wait_for_line(refused, timeout=60)  # the refresh's last act
    assert refresh_lines(since(agent.lines(), 1)) == [("INFO", INITIATING),
                                                      ("INFO", "Informed cloud of local system state."),
                                                      ("ERROR", refused)]
    assert wireguard_go(link) == daemon
    assert link.peer_reaches("10.77.0.2")
    assert len(cloud.requests(NOTIFY)) == 1


def test_a_foreign_interface_named_quorvel0_cannot_be_stopped_nor_replaced(link, sandboxed):
    link.agent_ns.exec("ip", "tuntap", "add", "quorvel0", "mode", "tun")
    agent = sandboxed()
    cloud = FakeCloud(agent.agent_id)
    cloud.script("GET", CONFIG, config_answer(link.agent_config("A")))
    agent.start("start")
    wait_count(agent, NOT_RESTARTED, 1)
    assert refresh_lines(agent.lines()) == [
        ("INFO", INITIATING),
        ("INFO", "Informed cloud of local system state."),
        ("INFO", "Bringing down interface quorvel0"),
        # The first refresh: no file yet, which wg-quick needs even to stop an interface.
        ("ERROR", E10012 + "wg-quick: `/etc/wireguard/quorvel0.conf' does not exist"),
        ("INFO", "Wireguard interface configuration file updated successfully"),
        ("INFO", "Bringing up interface quorvel0"),
        ("ERROR", E10013 + "wg-quick: `quorvel0' already exists"),
        ("INFO", "Ensuring packet forwarding is enabled"),
        ("INFO", "Kernel packet forwarding enabled"),
        ("ERROR", NOT_RESTARTED),
    ]
    assert cloud.requests(NOTIFY) == []


def test_wg_quick_up_failing_gives_its_reason_in_one_line(link, sandboxed):
    config = link.agent_config("A", 'PreUp = echo "no route to the relay" >&2; exit 1\n')
    status, stderr = reference_stderr(config)
    assert status == 1 and "no route to the relay\n" in stderr
    agent = sandboxed()
    cloud = FakeCloud(agent.agent_id)
    cloud.script("GET", CONFIG, config_answer(config))
    agent.start("start")
    wait_count(agent, NOT_RESTARTED, 1)
    detail = "; ".join(line for line in stderr.splitlines() if line)
    assert ("ERROR", E10013 + detail) in agent.lines()
    assert detail.startswith('[#] echo "no route to the relay" >&2; exit 1; no route to the relay')
    # Every record is one line of the log.
    assert all(LINE_RE.match(line) for line in agent.log_text().splitlines())
    assert cloud.requests(NOTIFY) == []


def test_side_failures_do_not_stop_the_refresh_and_no_key_reaches_a_trace_log(link, sandboxed):
    agent = sandboxed(extra_mounts=[READ_ONLY_FORWARDING])
    cloud = FakeCloud(agent.agent_id)
    config_a = link.agent_config("A")
    cloud.script("GET", CONFIG, config_answer(config_a))
    cloud.script("POST", LOCAL_STATE, {"status": 500, "body": "state store down"})
    agent.start("start", env={"LOG_FILTER_LEVEL": "trace"})
    wait_count(agent, NOTIFIED, 1)
    lines = refresh_lines(agent.lines())
    assert ("ERROR", "QRV-E10011 - Cannot notify the server of the local system state. Status code of 500.") in lines
    assert ("ERROR", "Could not enable kernel packet forwarding (second layer)") in lines
    assert ("INFO", RESTARTED) in lines
    assert link.peer_reaches("10.77.0.2")

    # A key the tool refuses is echoed by it; the agent's line carries it redacted.
    bad_key = link.key_b[:20]
    broken = config_a.replace(link.key_a, bad_key)
    cloud.script("GET", CONFIG, config_answer(broken))
    send_command(cloud, agent, "wg-key")
    wait_count(agent, NOT_RESTARTED, 1)
    failed = [m for m in agent.messages("ERROR") if m.startswith(E10013)]
    assert len(failed) == 1 and "Key is not the correct length or format: `[redacted]'" in failed[0]
    log = agent.log_text()
    assert "TRACE" in log or "DEBUG" in log
    for secret in (link.key_a, bad_key, b64(config_a), b64(broken)):
        assert secret not in log
    assert len(cloud.requests(NOTIFY)) == 1


def local_tz(target):
    """A fixed-offset TZ value under which the local time of day is `target` (h, m, s) right now."""
    now = datetime.datetime.now(datetime.timezone.utc)
    utc_seconds = now.hour * 3600 + now.minute * 60 + now.second
    offset = (utc_seconds - (target[0] * 3600 + target[1] * 60 + target[2])) % 86400  # local = UTC - offset
    return f"<QRV>{offset // 3600}:{offset // 60 % 60:02}:{offset % 60:02}", offset


def local_seconds(offset):
    now = datetime.datetime.now(datetime.timezone.utc)
    return (now.hour * 3600 + now.minute * 60 + now.second - offset) % 86400


def test_the_quiet_window_follows_the_local_time_zone(make_agent):
    # The configuration is refused, so a refresh that runs never reaches the interface: no sandbox needed.
    quiet, boundary = make_agent(), make_agent()
    clouds = {}
    for a in (quiet, boundary):
        clouds[a] = FakeCloud(a.agent_id)
        clouds[a].script("GET", CONFIG, {"status": 404, "body": ""})
    quiet_tz, _ = local_tz((5, 1, 0))
    boundary_tz, boundary_offset = local_tz((5, 2, 40))
    quiet.start("start", env={"TZ": quiet_tz})
    boundary.start("start", env={"TZ": boundary_tz})

    # 05:01: the arrival online and the command are both skipped without a word.
    quiet.wait_for_line("Transitioning from autonomous mode to online mode.", timeout=60)
    send_command(clouds[quiet], quiet, "quiet-1")
    quiet.wait_for_line(RESPONDING)
    time.sleep(1)  # a skipped refresh leaves nothing to wait for
    assert INITIATING not in quiet.messages()
    assert [r for r in clouds[quiet].requests() if r["path"] in (LOCAL_STATE, CONFIG, NOTIFY)] == []

    # From 05:03:00 on, the command runs a refresh.
    wait_until(lambda: local_seconds(boundary_offset) >= 5 * 3600 + 3 * 60, timeout=90, what="05:03:00")
    send_command(clouds[boundary], boundary, "boundary-1")
    boundary.wait_for_line(RESPONDING)
    after = lambda: refresh_lines(since(boundary.lines(), 1))  # noqa: E731
    wait_until(lambda: len(after()) >= 3, timeout=60, what="the refresh after the command")
    assert after()[:3] == [("INFO", INITIATING), ("INFO", "Informed cloud of local system state."),
                           ("ERROR",
                            "QRV-E10015 - Could not make successful API request to get latest Wireguard config.. "
                            "Status code of 404.")]
