"""The real agent behind a forward proxy: it authenticates and opens its message-queue link through
tinyproxy's CONNECT tunnels, with the proxy's credentials from the proxy URL and never in its log."""
import socket
import subprocess
import time

import pytest

from client import PORT, FakeCloud
from helpers import free_port

CONNECTED = "Websocket connection created successfully"
USER, PASSWORD = "qrvproxy", "pr0xyS3cret"


@pytest.fixture
def tinyproxy(tmp_path):
    """tinyproxy with basic authentication on a free loopback port; its log lists the tunnels."""
    port = free_port()
    log = tmp_path / "tinyproxy.log"
    conf = tmp_path / "tinyproxy.conf"
    conf.write_text(f'Port {port}\nListen 127.0.0.1\nTimeout 120\nMaxClients 20\nLogFile "{log}"\n'
                    f"LogLevel Connect\nBasicAuth {USER} {PASSWORD}\n")
    proc = subprocess.Popen(["tinyproxy", "-d", "-c", str(conf)], stdout=subprocess.DEVNULL,
                            stderr=open(tmp_path / "tinyproxy.err", "wb"))
    try:
        deadline = time.time() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert proc.poll() is None and time.time() < deadline, "tinyproxy did not start"
                time.sleep(0.05)
        yield port, log
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def test_agent_authenticates_and_opens_its_link_through_the_proxy(agent, tinyproxy):
    port, log = tinyproxy
    cloud = FakeCloud(agent.agent_id)
    # Empty values count as unset: nothing is exempt whatever the machine's own settings are.
    agent.start(
        "start", env={
            "https_proxy": f"http://{USER}:{PASSWORD}@127.0.0.1:{port}", "HTTPS_PROXY": "", "no_proxy": "",
            "NO_PROXY": ""
        })
    agent.wait_for_line(CONNECTED, timeout=60)
    state = cloud.mq_wait(lambda s: s["connections"] and s["connections"][0]["open"])
    assert [name for name, _ in state["connections"][0]["headers"]
            ] == ["Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version"]
    assert cloud.requests("/agent/authenticate")

    # Both the authentication and the link went through tunnels to the cloud.
    tunnels = [line for line in log.read_text().splitlines() if f"CONNECT localhost:{PORT} " in line]
    assert len(tunnels) >= 2, log.read_text()
    assert PASSWORD not in agent.log_text()
