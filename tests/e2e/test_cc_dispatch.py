"""Messages of the command-and-control link through the real agent: envelope decoding, dispatch
by type and the acknowledgements the fake cloud's message queue receives."""
import base64
import json

from client import FakeCloud, envelope


def acks_of(state):
    return [r["data"] for c in state["connections"] for r in c["received"] if r["kind"] == "text"]


def run_messages(agent, frames, last_ack):
    """Queues the frames before the agent connects; they arrive back to back."""
    cloud = FakeCloud(agent.agent_id)
    cloud.mq_send(*frames)
    agent.start("start")
    state = cloud.mq_wait(lambda s: last_ack in s["acks"], timeout=90)
    return state


def test_acknowledged_messages_follow_their_handlers_in_arrival_order(agent):
    frames = [
        {"text": envelope("m1", {"type": "request:program-overview"}, publishTime="2024-05-01T12:00:00Z")},
        {"text": envelope("m2", {"type": "request:reboot-device", "data": {}})},
        {"text": envelope("m3", {"type": "request:start-program"})},
        {"text": envelope("m4", {"type": "wireguard:let-latest-config"})},
        {"text": envelope("m\"5", {"type": "request:start-program", "data": {"programId": "prog-1", "x": 1}})},
    ]
    state = run_messages(agent, frames, 'm"5')

    assert state["acks"] == ["m1", "m2", "m3", "m4", 'm"5']
    assert acks_of(state) == ['{"ack":true,"messageId":"m1"}', '{"ack":true,"messageId":"m2"}',
                              '{"ack":true,"messageId":"m3"}', '{"ack":true,"messageId":"m4"}',
                              '{"ack":true,"messageId":"m\\"5"}']
    handled = [
        "A message with an unsupported type arrived.",
        "Got an advisory to start a program but could not deserialize the request.",
        "Responding to request to get latest Wireguard config.",
        "Attempting to start program 'prog-1'.",
    ]
    relevant = [m for m in agent.messages() if m in handled or m == "Sent ACK for message"]
    # Each acknowledgement comes after its handler's line.
    assert relevant == ["Sent ACK for message", handled[0], "Sent ACK for message", handled[1],
                        "Sent ACK for message", handled[2], "Sent ACK for message", handled[3],
                        "Sent ACK for message"]


def test_undecodable_frames_are_neither_handled_nor_acknowledged(agent):
    no_padding = base64.b64encode(json.dumps({"type": "request:program-overview"}).encode()).decode().rstrip("=")
    frames = [
        {"text": "not an envelope"},
        {"text": '{"messageId":"a","messageId":"b","payload":"e30="}'},
        {"text": json.dumps({"messageId": "p", "payload": no_padding})},
        {"text": json.dumps({"messageId": "u", "payload": base64.b64encode(b"\xff\xfe").decode()})},
        {"text": envelope("j", "{not json")},
        {"binary_b64": base64.b64encode(envelope("b", {"type": "request:program-overview"}).encode()).decode()},
        {"text": envelope("last", {"type": "request:program-overview"})},
    ]
    state = run_messages(agent, frames, "last")

    assert state["acks"] == ["last"]
    messages = agent.messages()
    assert messages.count("Unable to decode JSON") == 2
    assert any(m.startswith("Error: Message envelope base64 decode error: ") for m in messages)
    assert any(m.startswith("Error: Could not convert decoded bytes to utf8: ") for m in messages)
    assert "A malformed message arrived." in agent.messages("ERROR")


def test_silent_and_unacknowledged_types(agent):
    frames = [
        {"text": envelope("e", {})},
        {"text": envelope("n", {"type": None, "data": {"programId": "x"}})},
        {"text": envelope("r1", {"type": "request:remove-program", "data": {"programId": "prog-2"}})},
        {"text": envelope("r2", {"type": "request:remove-program", "data": 5})},
        {"text": envelope("last", {"type": "request:program-overview"})},
    ]
    state = run_messages(agent, frames, "last")

    assert state["acks"] == ["last"]
    errors = agent.messages("ERROR")
    assert errors.count("Got an advisory to remove a docker program but could not deserialize the request.") == 1
    assert "A malformed message arrived." not in errors
    assert "A message with an unsupported type arrived." not in errors
