"""Messages of the command-and-control link through the real agent: envelope decoding, dispatch
by type and the acknowledgements the fake cloud's message queue receives (backlogs: test_cc_burst.py)."""
import base64
import json

import pytest

from client import FakeCloud, envelope

MARKER = envelope("marker", {"type": "request:program-overview"})


def ack_texts(state):
    return [r["data"] for c in state["connections"] for r in c["received"] if r["kind"] == "text"]


def deliver(agent, *frames, last_ack):
    """Queues the frames before the agent connects, so they arrive back to back."""
    cloud = FakeCloud(agent.agent_id)
    cloud.mq_send(*frames)
    agent.start("start")
    return cloud.mq_wait(lambda s: last_ack in s["acks"], timeout=90)


def test_two_messages_back_to_back_are_acknowledged_in_order_after_their_handlers(agent):
    state = deliver(
        agent, {"text": envelope("m1", {"type": "request:start-program", "data": {"programId": "prog-1"}})},
        {"text": envelope('m"2', {"type": "request:reboot-device", "data": {}}, publishTime="2024-05-01T12:00:00Z")},
        last_ack='m"2')

    assert state["acks"] == ["m1", 'm"2']
    assert ack_texts(state) == ['{"ack":true,"messageId":"m1"}', '{"ack":true,"messageId":"m\\"2"}']
    assert len(state["connections"]) == 1
    relevant = [
        m for m in agent.messages() if m in ("Attempting to start program 'prog-1'.",
                                             "A message with an unsupported type arrived.", "Sent ACK for message")
    ]
    assert relevant == [
        "Attempting to start program 'prog-1'.", "Sent ACK for message", "A message with an unsupported type arrived.",
        "Sent ACK for message"
    ]


def b64(raw):
    return base64.b64encode(raw).decode()


NO_PADDING = b64(b'{"type":"request:program-overview","data":1}').rstrip("=")
assert len(b64(b'{"type":"request:program-overview","data":1}')) != len(NO_PADDING)

# (frame, acknowledged, (level, message) expected in the log or None, message that must start a line)
ROWS = {
    "not an envelope": ({"text": "not an envelope"}, False, ("INFO", "Unable to decode JSON")),
    "repeated messageId": ({"text": '{"messageId":"a","messageId":"b","payload":"e30="}'}, False,
                           ("INFO", "Unable to decode JSON")),
    "payload without padding": ({"text": json.dumps({"messageId": "row", "payload": NO_PADDING})}, False,
                                ("INFO", "Error: Message envelope base64 decode error: ")),
    "payload not UTF-8": ({"text": json.dumps({"messageId": "row", "payload": b64(b"\xff\xfe")})}, False,
                          ("INFO", "Error: Could not convert decoded bytes to utf8: ")),
    "payload not JSON": ({"text": envelope("row", "{not json")}, False, ("ERROR", "A malformed message arrived.")),
    "type missing": ({"text": envelope("row", {"data": {"programId": "x"}})}, False, None),
    "type not a string": ({"text": envelope("row", {"type": 7})}, False, None),
    "binary frame": ({"binary_b64": b64(envelope("row", {"type": "request:program-overview"}).encode())}, False, None),
    "unknown type": ({"text": envelope("row", {"type": "Request:Start-Program", "data": {"programId": "x"}})}, True,
                     ("ERROR", "A message with an unsupported type arrived.")),
    "unreadable start": ({"text": envelope("row", {"type": "request:start-program", "data": "prog"})}, True,
                         ("ERROR", "Got an advisory to start a program but could not deserialize the request.")),
    "unreadable remove": ({"text": envelope("row", {"type": "request:remove-program"})}, False,
                          ("ERROR",
                           "Got an advisory to remove a docker program but could not deserialize the request.")),
    "remove": ({"text": envelope("row", {"type": "request:remove-program", "data": {"programId": "p"}})}, False, None),
    "cloud link": ({"text": envelope("row", {"type": "wireguard:let-latest-config"})}, True,
                   ("INFO", "Responding to request to get latest Wireguard config.")),
}


@pytest.mark.parametrize("row", list(ROWS))
def test_each_fault_is_reported_and_acknowledged_as_the_rules_say(agent, row):
    frame, acknowledged, expected = ROWS[row]
    state = deliver(agent, frame, {"text": MARKER}, last_ack="marker")

    assert state["acks"] == (["row", "marker"] if acknowledged else ["marker"])
    assert agent.messages().count("Sent ACK for message") == len(state["acks"])
    if expected:
        level, text = expected
        assert any(m.startswith(text) for m in agent.messages(level)), agent.messages()
    else:
        assert "Unable to decode JSON" not in agent.messages()
        assert not [m for m in agent.messages("ERROR") if "message" in m or "advisory" in m]
