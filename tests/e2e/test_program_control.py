"""Program control and program state through the real agent, the real container engine and the
fake cloud: start, stop and remove messages act on real containers, and the periodic report tells
the cloud each program's state."""
import json
import os
import subprocess
import time
import uuid

import pytest

from client import FakeCloud, envelope
from helpers import wait_until

IMAGE = os.environ.get("QRV_TEST_IMAGE", "qrv-test/busybox:2")
POSITIONS = "/opt/quorvel/programs/log_positions"
REPORT = "/agent/authenticated/programs/report-status"


def docker(*args, check=True):
    return subprocess.run(["docker", *args], capture_output=True, text=True, check=check, timeout=120)


@pytest.fixture
def containers():
    """Creates uniquely named test containers and removes them afterwards."""
    made = []

    def make(running=True, name=None):
        name = name or "prog-" + uuid.uuid4().hex[:10]
        docker("create", "--name", name, IMAGE, "sleep", "3600")
        if running:
            docker("start", name)
        made.append(name)
        return name

    yield make
    for name in made:
        docker("rm", "-f", name, check=False)


def state_of(name):
    result = docker("inspect", "--format", "{{.State.Status}}", name, check=False)
    return result.stdout.strip() if result.returncode == 0 else None


def created_of(name):
    """The engine's Created value in whole seconds, as the container list reports it."""
    out = docker("ps", "-a", "--no-trunc", "--filter", f"name=^/{name}$", "--format", "{{.ID}}").stdout.strip()
    listed = json.loads(
        subprocess.run([
            "curl", "-s", "--unix-socket", os.environ["DOCKER_HOST"][len("unix://"):],
            "http://engine/containers/json?all=true"
        ], capture_output=True, text=True, timeout=60).stdout)
    return next(c["Created"] for c in listed if c["Id"] == out)


def read_position(program_id):
    path = os.path.join(POSITIONS, program_id + ".json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return f.read()


def deliver(agent, *messages, wait_for, cloud=None):
    """Queues the messages before the agent connects and waits until `wait_for` is acknowledged."""
    cloud = cloud or FakeCloud(agent.agent_id)
    cloud.mq_send(*({"text": m} for m in messages))
    agent.start("start")
    return cloud, cloud.mq_wait(lambda s: wait_for in s["acks"], timeout=90)


def control(kind, program_id, message_id="m1"):
    return envelope(message_id, {"type": f"request:{kind}-program", "data": {"programId": program_id}})


MARKER = envelope("marker", {"type": "request:reboot-device"})


def test_start_runs_the_container_and_resets_its_log_position(agent, containers):
    name = containers(running=False)
    before = int(time.time() * 1_000_000)
    deliver(agent, control("start", name), wait_for="m1")
    after = int(time.time() * 1_000_000)

    assert state_of(name) == "running"
    messages = agent.messages()
    assert f"Attempting to start program '{name}'." in messages
    assert f"Container with name {name} exists, starting." in messages
    stored = json.loads(read_position(name))
    assert list(stored) == ["last_position", "refresh_tailing"]
    assert stored["refresh_tailing"] is False
    assert before <= int(stored["last_position"][name]["timestamp"]) <= after
    assert oct(os.stat(os.path.join(POSITIONS, name + ".json")).st_mode & 0o777) == "0o640"


def test_start_of_a_running_container_is_accepted_and_resets_the_position(agent, containers):
    name = containers(running=True)
    os.makedirs(POSITIONS, exist_ok=True)
    with open(os.path.join(POSITIONS, name + ".json"), "w") as f:
        f.write('{"last_position":{"%s":{"timestamp":"5"}},"refresh_tailing":true}' % name)
    deliver(agent, control("start", name), wait_for="m1")

    stored = json.loads(read_position(name))
    assert stored["refresh_tailing"] is False
    assert int(stored["last_position"][name]["timestamp"]) > 5
    assert state_of(name) == "running"


@pytest.mark.parametrize("kind", ["start", "stop"])
def test_an_id_matching_no_container_changes_nothing(agent, containers, kind):
    name = containers(running=(kind == "stop"))
    prefix = name[:-2]  # only a prefix of a real container's name
    deliver(agent, control(kind, prefix), MARKER, wait_for="marker")

    verb = "start" if kind == "start" else "stop"
    assert f"Attempting to {verb} program '{prefix}'." in agent.messages()
    assert not [m for m in agent.messages() if m.startswith("Container with name")]
    assert read_position(prefix) is None
    assert state_of(name) == ("running" if kind == "stop" else "created")


def test_stop_stops_the_container_and_leaves_its_position(agent, containers):
    name = containers(running=True)
    deliver(agent, control("stop", name), wait_for="m1")

    assert state_of(name) == "exited"
    assert f"Container with name {name} exists, stopping." in agent.messages()
    assert read_position(name) is None


def test_remove_deletes_the_container_and_is_never_acknowledged(agent, containers):
    name = containers(running=True)
    cloud, _ = deliver(agent, control("remove", name, "rm"), MARKER, wait_for="marker")

    assert state_of(name) is None
    assert "rm" not in cloud.mq_state()["acks"]
    messages = agent.messages()
    expected = [
        f"Attempting to remove container {name}.", f"Container with name {name} exists, starting removal.",
        "Mandatory sleep of 8 seconds", f"Successfully removed container {name}."
    ]
    assert [m for m in messages if m in expected] == expected


def test_remove_of_a_missing_container_only_says_so(agent):
    name = "missing-" + uuid.uuid4().hex[:8]
    deliver(agent, control("remove", name, "rm"), MARKER, wait_for="marker")
    assert f"No container with name {name} found." in agent.messages()
    assert "Mandatory sleep of 8 seconds" not in agent.messages()


def test_periodic_report_lists_the_clouds_programs_in_order(agent, containers):
    running = containers(running=True)
    stopped = containers(running=True)
    docker("stop", "-t", "1", stopped)
    foreign = containers(running=True)
    absent = "absent-" + uuid.uuid4().hex[:8]
    cloud = FakeCloud(agent.agent_id)
    programs = [{"id": absent, "name": "Absent",
                 "hardRealtime": False}, {"id": running, "name": "Running \u00e9", "hardRealtime": True},
                {"id": stopped, "name": "Stopped", "hardRealtime": False}]
    cloud.script("GET", "/agent/authenticated/programs", {"status": 200, "json": {"programs": programs}})
    agent.start("start")

    report = wait_until(lambda: cloud.requests(REPORT), 60, "a program-state report", period=0.2)[0]
    assert [h[0] for h in report["headers"]][1:5] == ["Content-Type", "Accept", "Agent-Id", "Agent-Secret"]
    body = report["body"]
    assert " " not in body.replace("Running \u00e9", "")
    assert json.loads(body) == {
        "programs": [
            {"id": absent, "name": "Absent", "state": "not-deployed", "createdAt": None},
            {"id": running, "name": "Running \u00e9", "state": "running", "createdAt": created_of(running)},
            {"id": stopped, "name": "Stopped", "state": "exited", "createdAt": created_of(stopped)},
        ]
    }
    assert list(json.loads(body)["programs"][0]) == ["id", "name", "state", "createdAt"]
    assert foreign not in body


def test_refused_report_is_logged_with_the_clouds_body(agent):
    cloud = FakeCloud(agent.agent_id)
    cloud.script("GET", "/agent/authenticated/programs",
                 {"status": 200, "json": {"programs": [{"id": "p", "name": "P", "hardRealtime": False}]}})
    cloud.script("POST", REPORT, {"status": 500, "body": "database down"})
    agent.start("start")
    agent.wait_for_line("QRV-E10011 - Cannot notify the server of the local system state.. database down", timeout=60)
    assert ("ERROR", "QRV-E10011 - Cannot notify the server of the local system state.. database down") in agent.lines()


def test_unavailable_program_list_sends_no_report(agent):
    cloud = FakeCloud(agent.agent_id)
    cloud.script("GET", "/agent/authenticated/programs", {"status": 500, "body": "no"})
    agent.start("start")
    agent.wait_for_line("Could not get remote state, so didn't check local program state.", timeout=60)
    assert cloud.requests(REPORT) == []


def test_empty_program_list_sends_no_report(agent):
    cloud = FakeCloud(agent.agent_id)
    agent.start("start")
    deadline = time.time() + 60
    while len(cloud.requests("/agent/authenticated/programs")) < 2 and time.time() < deadline:
        time.sleep(0.2)
    assert len(cloud.requests("/agent/authenticated/programs")) >= 2
    assert cloud.requests(REPORT) == []


def test_overview_request_reports_before_it_is_acknowledged(agent):
    cloud = FakeCloud(agent.agent_id)
    cloud.script("GET", "/agent/authenticated/programs",
                 {"status": 200, "json": {"programs": [{"id": "p", "name": "P", "hardRealtime": False}]}})
    # The periodic report waits for the link reader while the message is handled, so the
    # first report may be either; what matters is that one has arrived when the ack does.
    deliver(agent, envelope("ov", {"type": "request:program-overview"}), wait_for="ov", cloud=cloud)
    assert cloud.requests(REPORT)
