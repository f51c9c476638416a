"""What the agent holds of the container engine stays bounded over a long life: log streams that
are dropped while their reader waits for a slow shipper give their connections back. Real agent,
real engine, the fake cloud."""
import os
import time
import uuid

import pytest

from client import FakeChannel, FakeCloud, envelope, grant, grants_answer
from helpers import IMAGE, docker, wait_until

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
    assert abs(after - before) <= 2, f"{before} descriptors before {restarts} restarts, {after} after"
    assert agent.proc.poll() is None
