"""Readiness and watchdog messages of the real binary, with a datagram socket standing in for the service
manager; and that the agent still has no signal handler."""
import os
import shutil
import signal
import socket
import tempfile
import time
import uuid

import pytest

WATCHDOG_USEC = "2000000"  # the agent then sends WATCHDOG=1 every second


@pytest.fixture(params=["path", "abstract"])
def manager(request):
    """The service manager's notification socket: (NOTIFY_SOCKET's value, the bound socket)."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    directory = None
    if request.param == "abstract":
        name = "@qrv-notify-" + uuid.uuid4().hex
        sock.bind("\0" + name[1:])
    else:
        # Short enough for an AF_UNIX address, wherever pytest keeps its temporary files.
        directory = tempfile.mkdtemp(prefix="qrv-notify.", dir="/tmp")
        name = os.path.join(directory, "notify")
        sock.bind(name)
    yield name, sock
    sock.close()
    if directory:
        shutil.rmtree(directory)


def receive(sock, timeout):
    """The next datagram, or None when none arrives within `timeout` seconds."""
    sock.settimeout(timeout)
    try:
        return sock.recv(512)
    except socket.timeout:
        return None


def assert_a_termination_signal_ends_it_at_once(agent):
    agent.proc.send_signal(signal.SIGTERM)
    assert agent.proc.wait(timeout=10) == -signal.SIGTERM


def test_ready_after_the_version_line_then_watchdog_every_half_time_out(agent, manager):
    name, sock = manager
    agent.start("start", env={"NOTIFY_SOCKET": name, "WATCHDOG_USEC": WATCHDOG_USEC})
    assert receive(sock, 60) == b"READY=1", agent.log_text()[-2000:]
    assert "Agent version 1.0.18" in agent.messages("INFO")
    started = time.monotonic()
    for _ in range(3):
        assert receive(sock, 10) == b"WATCHDOG=1"
    # Paced by the period (1 s, the first one a period after READY=1), not a burst.
    assert time.monotonic() - started >= 2
    assert agent.proc.poll() is None
    assert_a_termination_signal_ends_it_at_once(agent)


def test_watchdog_of_another_process_gets_ready_but_no_watchdog_messages(agent, manager):
    name, sock = manager
    agent.start("start", env={"NOTIFY_SOCKET": name, "WATCHDOG_USEC": WATCHDOG_USEC, "WATCHDOG_PID": str(os.getpid())})
    assert receive(sock, 60) == b"READY=1", agent.log_text()[-2000:]
    assert receive(sock, 2.5) is None
    assert agent.proc.poll() is None
    assert_a_termination_signal_ends_it_at_once(agent)


@pytest.mark.parametrize("notify_socket, warning", [
    (None, None),
    ("/nonexistent/qrv-notify", "Could not send READY=1 to the service manager: No such file or directory"),
    ("relative/notify", 'NOTIFY_SOCKET "relative/notify" is neither an absolute path nor an abstract socket name; '
     "the service manager is not notified."),
])
def test_without_a_service_manager_the_agent_runs_as_before(agent, monkeypatch, notify_socket, warning):
    monkeypatch.delenv("NOTIFY_SOCKET", raising=False)
    env = {"WATCHDOG_USEC": WATCHDOG_USEC}
    if notify_socket:
        env["NOTIFY_SOCKET"] = notify_socket
    agent.start("start", env=env)
    agent.wait_for_line("Agent version 1.0.18", timeout=60)
    agent.wait_for_line("Websocket connection created successfully")  # online as ever
    time.sleep(2.5)  # a few watchdog periods
    assert agent.proc.poll() is None
    # At most one line about it, however many watchdog periods have passed.
    about_notifying = [m for m in agent.messages() if "NOTIFY_SOCKET" in m or "service manager" in m]
    assert about_notifying == ([warning] if warning else []), agent.log_text()
    assert_a_termination_signal_ends_it_at_once(agent)
