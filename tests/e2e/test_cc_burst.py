"""A backlog on the command-and-control link of the real agent: messages queued together are handled
one at a time, in order, and acknowledged on the one link, and frames queued ahead of the pongs never
make a working link look dead. The fake's queue redelivers what a dropped link left unacknowledged,
as a real one does, so a drop shows as a second connection rather than as lost messages."""
from client import FakeCloud, envelope

PROGRAMS = "/agent/authenticated/programs"


def open_link(agent, cloud):
    cloud.mq_config(redeliver=True)
    agent.start("start")
    # Past the first keep-alive round: the link is up and answering.
    cloud.mq_wait(lambda s: s["connections"] and s["connections"][0]["pings"] >= 1)
    return cloud


def test_a_backlog_longer_than_four_pings_is_handled_in_order_on_the_one_link(agent):
    cloud = FakeCloud(agent.agent_id)
    # Each overview asks for the program list; a slow answer makes the backlog outlast four
    # keep-alive rounds, whose pongs queue up behind the messages.
    cloud.script("GET", PROGRAMS, {"status": 200, "json": {"programs": []}, "delay": 0.4})
    open_link(agent, cloud)
    before = len(cloud.requests(PROGRAMS))
    ids = [f"burst-{i:02d}" for i in range(24)]
    cloud.mq_send(*({"text": envelope(i, {"type": "request:program-overview"})} for i in ids))
    state = cloud.mq_wait(lambda s: set(ids) <= set(s["acks"]), timeout=90)

    assert state["acks"] == ids
    assert len(state["connections"]) == 1 and state["connections"][0]["open"]
    # Pings went out between the handlers all along, and never dropped the link.
    assert state["connections"][0]["pings"] >= 5
    messages = agent.messages()
    assert "Maximum pings of 3 lost" not in messages
    assert messages.count("Reconnecting") == 1
    assert messages.count("Sent ACK for message") == len(ids)
    # Every handler ran before its acknowledgement: one program-list request each (the periodic
    # state report adds a few more).
    assert len(cloud.requests(PROGRAMS)) - before >= len(ids)


def test_a_flood_of_frames_ahead_of_the_pongs_keeps_the_link(agent):
    cloud = open_link(agent, FakeCloud(agent.agent_id))
    cloud.mq_send(*[{"text": "x" * 1000}] * 3000, {"text": envelope("after", {"type": "request:program-overview"})})
    state = cloud.mq_wait(lambda s: "after" in s["acks"], timeout=90)

    assert state["acks"] == ["after"]
    assert len(state["connections"]) == 1 and state["connections"][0]["open"]
    messages = agent.messages()
    assert messages.count("Unable to decode JSON") == 3000
    assert "Maximum pings of 3 lost" not in messages
    assert not [m for m in messages if m.startswith("Could not send a ping: ")]
