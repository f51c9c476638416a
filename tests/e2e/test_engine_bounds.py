"""What the agent holds of the container engine stays bounded over a long life: log streams that
are dropped while their reader waits for a slow shipper give their connections back, and an image
pull whose registry stops sending mid-layer ends as a failed deployment instead of holding the
command link for ever. Real agent, real engine and registry, the fake cloud."""
import json
import os
import time
import uuid

import pytest

from client import FakeChannel, FakeCloud, envelope, grant, grants_answer
from helpers import ADD_LOG, IMAGE, REGISTRY, docker, push_image_with_own_layer, wait_until
from relays import SlowProxy
from test_faults import Rig

DEBUG = {"LOG_FILTER_LEVEL": "debug"}
PROGRAMS_PATH = "/agent/authenticated/programs"

# ---- log streams dropped while their reader waits --------------------------------------------------

# About 2,000 lines a second, far more than shipping sends (a batch of at most 100 lines, then a
# 500 ms pause): the follower's reader soon waits with a full queue and its connection resting.
CHATTY = ("busybox awk 'BEGIN { for (;;) { for (i = 0; i < 200; i++) printf \"line %d\\n\", n++; "
          "fflush(); system(\"usleep 100000\") } }'")


def descriptors(pid):
    """The fewest open descriptors of the process over a second: kept cloud connections come and go."""
    counts = []
    for _ in range(5):
        counts.append(len(os.listdir(f"/proc/{pid}/fd")))
        time.sleep(0.2)
    return min(counts)


def follower_shipping(agent, program_id, count):
    """Whether `count` followers of the program have resumed from a stored position so far and the
    newest of them has shipped a batch."""
    messages = agent.messages()
    resumed = [i for i, m in enumerate(messages) if m.startswith(f"Backtracking logs for program_id: {program_id} ")]
    return len(resumed) >= count and any(
        m.startswith("Sent ") and m.endswith(" logs for batching.") for m in messages[resumed[-1] + 1:])


@pytest.fixture
def chatty_program():
    program_id = "bound-" + uuid.uuid4().hex[:12]
    docker("run", "-d", "--name", program_id, IMAGE, "sh", "-c", CHATTY)
    yield program_id
    docker("rm", "-f", program_id, check=False)
    try:
        os.remove(f"/opt/quorvel/programs/log_positions/{program_id}.json")
    except FileNotFoundError:
        pass


def test_restarts_of_log_shipping_behind_a_chatty_program_keep_descriptors_flat(agent, chatty_program):
    cloud = FakeCloud(agent.agent_id)
    channel = FakeChannel("program-log-channel-" + chatty_program)
    cloud.script(
        "GET", PROGRAMS_PATH,
        {"status": 200, "json": {"programs": [{"id": chatty_program, "name": "Chatty", "hardRealtime": False}]}})
    cloud.script_grants(grants_answer(grant(chatty_program)))
    agent.start("start", env=DEBUG)
    channel.wait_records(300, timeout=90)
    before = descriptors(agent.proc.pid)

    restarts = 12
    for n in range(1, restarts + 1):
        message_id = f"restart-{n}"
        cloud.mq_send(
            {"text": envelope(message_id, {"type": "request:start-program", "data": {"programId": chatty_program}})})
        cloud.mq_wait(lambda s: message_id in s["acks"], timeout=60)
        # The new follower resumes from the position the start stored and falls behind at once;
        # the next restart drops its stream while the reader waits for room.
        wait_until(lambda: follower_shipping(agent, chatty_program, n), timeout=60, what=f"follower {n} shipping")

    after = descriptors(agent.proc.pid)
    print(f"descriptors: {before} before, {after} after {restarts} restarts of log shipping")
    # Growth is what a dropped stream's leak looks like. Fewer is not: a kept cloud connection that
    # was open before (a socket and the data-use counter's duplicate) may have reached its idle end.
    assert after - before <= 2, f"{before} descriptors before {restarts} restarts, {after} after"
    assert agent.proc.poll() is None


# ---- an image pull whose registry stops sending ----------------------------------------------------


@pytest.fixture
def rig(tmp_path):
    r = Rig(tmp_path)
    yield r
    r.cleanup()


@pytest.fixture
def big_image():
    """A registry image with a 6 MB layer of its own under a tag of this test (pulled by nobody else)."""
    tag = push_image_with_own_layer(f"apps/qrv-bound:{uuid.uuid4().hex[:12]}", 6_000_000)
    yield tag
    docker("rmi", "-f", f"{REGISTRY}/{tag}", check=False)


def build_messages(rig):
    return [json.loads(r["body"])["message"] for r in rig.cloud.requests(ADD_LOG)]


def test_a_pull_that_makes_no_progress_for_2_minutes_fails_and_the_link_goes_on(rig, big_image):
    rig.start()
    rig.link_up()
    first = rig.advise("first")
    assert rig.wait_outcome(first) == "completed"
    container = json.loads(docker("inspect", rig.deployed).stdout)[0]["Id"]

    relay = SlowProxy(REGISTRY, rate=50_000_000, stall_after=1_500_000)
    relay.start()
    try:
        stalled = rig.advise("stalled", image=big_image, host=f"localhost:{relay.port}")
        probe = "probe-" + uuid.uuid4().hex[:8]
        rig.cloud.mq_send({"text": envelope(probe, {"type": "request:nothing-to-do"})})
        wait_until(lambda: relay.stalled_at, timeout=90, what="the registry to stop mid-layer")
        time.sleep(10)
        assert rig.outcome(stalled) is None, "the pull was meant to be still waiting"
        assert probe not in rig.cloud.mq_state()["acks"], "the deployment was meant to hold the link"

        assert rig.wait_outcome(stalled, timeout=150) == "failed"
        took = time.monotonic() - relay.stalled_at
        print(f"pull failed {took:.1f} s after the registry stopped sending")
        assert took < 150
        rig.cloud.mq_wait(lambda s: probe in s["acks"], timeout=30)
        assert any("Deployment failed. Could not perform image pull step successfully." in m
                   for m in build_messages(rig)), build_messages(rig)
        assert any(
            m.startswith(f"Unexpected error while pulling image {big_image}: ") and "no progress for 2 minutes" in m
            for m in rig.agent.messages("ERROR")), rig.agent.log_text()[-4000:]
        # The previous program stays as it was.
        state = json.loads(docker("inspect", rig.deployed).stdout)[0]
        assert state["Id"] == container and state["State"]["Running"]
        with open(f"/opt/quorvel/programs/{rig.deployed}/start.sh") as f:
            assert "bundle first running" in f.read()

        # The registry sends again: the same image deploys.
        relay.resume()
        again = rig.advise("again", image=big_image, host=f"localhost:{relay.port}")
        assert rig.wait_outcome(again, timeout=150) == "completed", rig.agent.log_text()[-4000:]
        rig.assert_healthy(deploy=False)
    finally:
        relay.cut()
        docker("rmi", "-f", f"localhost:{relay.port}/{big_image}", check=False)
