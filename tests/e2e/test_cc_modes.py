"""Connection modes of the real agent: the online check's transitions, the program-logs supervisor
around them, and the link frozen (but kept open) while autonomous."""
import time

from client import FakeCloud, envelope

ONLINE = "Transitioning from autonomous mode to online mode."
AUTONOMOUS = "Transitioning from online mode to autonomous mode."
REFUSED = {"status": 500, "body": "down"}


def default_auth(agent_id):
    return {
        "status": 200,
        "json": {"commandAndControlChannel": {"channel": f"persistent/agent-{agent_id}", "token": f"token-{agent_id}"}}
    }


def test_cloud_cut_off_and_back_freezes_and_resumes_the_link(agent):
    cloud = FakeCloud(agent.agent_id)
    agent.start("start", env={"LOG_FILTER_LEVEL": "debug"})
    cloud.mq_wait(lambda s: s["connections"] and s["connections"][0]["pings"] >= 1)
    assert agent.messages()[0] == "Parameter 'c2c_reconnect_time' set to 4 seconds"
    assert agent.messages().count(ONLINE) == 1

    cloud.script("POST", "/agent/authenticate", REFUSED)
    agent.wait_for_line(AUTONOMOUS)
    agent.wait_for_line("Program logs task stopped gracefully.")
    messages = agent.messages()
    assert messages.index("Sent shutdown signal to program logs task.") < messages.index(
        "Program logs task stopped gracefully.")
    cut = len(messages)
    time.sleep(1)  # a ping already on the wire when the mode changed lands now
    frozen = cloud.mq_state()["connections"][0]
    cloud.mq_send({"text": envelope("held", {"type": "request:program-overview"})})
    # Two more failed checks: nothing on the link moves, nothing is logged twice.
    before = len(cloud.requests("/agent/authenticate"))
    deadline = time.time() + 30
    while len(cloud.requests("/agent/authenticate")) < before + 2 and time.time() < deadline:
        time.sleep(0.2)
    time.sleep(2.5)
    state = cloud.mq_state()
    assert len(state["connections"]) == 1 and state["connections"][0]["open"]
    assert state["connections"][0]["pings"] == frozen["pings"]
    assert state["acks"] == []
    assert "Reconnecting" not in agent.messages()[cut:]
    assert agent.messages().count(AUTONOMOUS) == 1

    cloud.script("POST", "/agent/authenticate", default_auth(agent.agent_id))
    state = cloud.mq_wait(lambda s: s["acks"] == ["held"])
    assert len(state["connections"]) == 1  # the same link, resumed
    assert agent.messages().count(ONLINE) == 2
    assert agent.messages().count(AUTONOMOUS) == 1


def test_unreachable_cloud_at_start_keeps_the_agent_autonomous(agent):
    cloud = FakeCloud(agent.agent_id)
    cloud.script("POST", "/agent/authenticate", REFUSED)
    agent.start("start")
    agent.wait_for_line("Agent version 1.0.18")
    deadline = time.time() + 30
    while len(cloud.requests("/agent/authenticate")) < 3 and time.time() < deadline:
        time.sleep(0.2)
    assert ONLINE not in agent.messages() and AUTONOMOUS not in agent.messages()
    assert "Reconnecting" not in agent.messages()
    assert cloud.mq_state()["connections"] == []

    cloud.script("POST", "/agent/authenticate", default_auth(agent.agent_id))
    agent.wait_for_line("Websocket connection created successfully")
    messages = agent.messages()
    assert messages.count(ONLINE) == 1
    assert messages.index(ONLINE) < messages.index("Reconnecting")
