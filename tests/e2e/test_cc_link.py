"""The command-and-control link of the real agent against the fake cloud's message queue over WSS:
the link URL, keep-alive pings, drops and reconnects, and a server that misbehaves."""
import re

import pytest

from client import PORT, FakeCloud, envelope

SEGMENT = re.compile(r"^[A-Za-z0-9]{10}$")
CONNECTED = "Websocket connection created successfully"


def auth_answer(channel, token):
    return {"status": 200, "json": {"commandAndControlChannel": {"channel": channel, "token": token}}}


def connections(state):
    return state["connections"]


def test_link_url_headers_and_answered_pings(agent):
    cloud = FakeCloud(agent.agent_id)
    channel = f"tenant-{agent.agent_id}/ns-one"
    token = "tok en+/&=~é"
    cloud.script("POST", "/agent/authenticate", auth_answer(channel, token))
    agent.start("start")
    # With every ping answered the first link stays up through several keep-alive rounds.
    state = cloud.mq_wait(lambda s: connections(s) and connections(s)[0]["pings"] >= 4)

    assert len(connections(state)) == 1 and connections(state)[0]["open"]
    first = connections(state)[0]
    segment = first["path"].rsplit("/", 1)[1]
    assert first["path"] == f"/mq/{channel}/{segment}"
    assert SEGMENT.match(segment), segment
    assert first["query"] == "subscriptionType=Key_Shared&receiverQueueSize=50&token=tok+en%2B%2F%26%3D%7E%C3%A9"
    assert [name for name, _ in first["headers"]
            ] == ["Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version"]
    assert dict(first["headers"])["Host"] == f"localhost:{PORT}"

    messages = agent.messages()
    assert "Maximum pings of 3 lost" not in messages
    connecting = f"Connecting to command and control channel {channel} at wss://localhost:{PORT}/mq"
    assert messages.index("Reconnecting") < messages.index(connecting) < messages.index(CONNECTED)
    assert "tok en" not in agent.log_text() and "tok+en" not in agent.log_text()


def test_fourth_unanswered_ping_drops_the_link_and_a_new_segment_follows(agent):
    cloud = FakeCloud(agent.agent_id)
    cloud.mq_config(answer_pings=False)
    agent.start("start")
    agent.wait_for_line("Maximum pings of 3 lost", timeout=60)
    state = cloud.mq_wait(lambda s: len(connections(s)) >= 2 and not connections(s)[0]["open"])

    first, second = connections(state)[:2]
    assert first["pings"] == 4
    assert first["end"] == "closed"  # dropped without a close handshake
    assert first["segment"] != second["segment"] and SEGMENT.match(second["segment"])
    assert agent.messages().count("Reconnecting") >= 2


def test_a_late_pong_resets_the_unanswered_count(agent):
    cloud = FakeCloud(agent.agent_id)
    cloud.mq_config(answer_pings=False)
    agent.start("start")
    cloud.mq_wait(lambda s: connections(s) and connections(s)[0]["pings"] >= 1)
    cloud.mq_send({"pong": 1})  # read by the agent before its fourth ping
    agent.wait_for_line("Maximum pings of 3 lost", timeout=60)
    state = cloud.mq_wait(lambda s: not connections(s)[0]["open"])
    # Without the reset the fourth ping would have dropped the link.
    assert connections(state)[0]["pings"] >= 5
    assert agent.messages().count("Maximum pings of 3 lost") == 1


@pytest.mark.parametrize(
    "trouble,frames,reconnects",
    [
        ("close frame", [{"close": 1000}], True),
        ("abrupt close", [{"abort": 1}], True),
        ("frame over the size limit", [{"huge": 16 * 1024 * 1024}], True),
        # A flood of frames ahead of the pongs keeps the link: test_cc_burst.py.
        ("garbage and binary frames", [{"text": "\x00not json"}, {"binary_b64": "AAEC/w=="}, {"text": "{}"}], False),
    ])
def test_link_recovers_from_a_misbehaving_server(agent, trouble, frames, reconnects):
    cloud = FakeCloud(agent.agent_id)
    agent.start("start")
    agent.wait_for_line(CONNECTED)
    cloud.mq_send(*frames)
    if reconnects:
        cloud.mq_wait(lambda s: len(connections(s)) >= 2 and connections(s)[-1]["open"], timeout=60)
    cloud.mq_send({"text": envelope("after", {"type": "request:program-overview"})})
    state = cloud.mq_wait(lambda s: "after" in s["acks"])

    assert state["acks"] == ["after"], trouble
    assert agent.proc.poll() is None
    if reconnects:
        assert any(m.startswith("Could not send a ping: ") or m == "Maximum pings of 3 lost"
                   for m in agent.messages()), trouble
    else:
        assert len(connections(state)) == 1
        assert agent.messages().count("Unable to decode JSON") == 2


@pytest.mark.parametrize("handshake,error", [
    ("refuse", "Could not create web socket connection: WebSocket handshake: HTTP error: 401 Unauthorized"),
    ("stall", "Could not create web socket connection: WebSocket handshake: timed out"),
])
def test_failed_handshakes_are_retried_with_a_fresh_authentication(agent, handshake, error):
    cloud = FakeCloud(agent.agent_id)
    cloud.mq_config(handshake=handshake)
    agent.start("start")
    agent.wait_for_line(error, timeout=60)
    before = len(cloud.requests("/agent/authenticate"))
    cloud.mq_config(handshake="accept")
    agent.wait_for_line(CONNECTED, timeout=60)

    messages = agent.messages()
    failed = messages.index(error)
    assert "Reconnecting" in messages[failed:]
    assert len(cloud.requests("/agent/authenticate")) > before
    assert "token-" not in agent.log_text()
