"""The local web server of the real agent: /state from the connection mode, /apps from the labels of
running containers on the real engine, the embedded files, and how the server holds up against
clients that send too much, too slowly or open too many connections."""
import json
import os
import socket
import threading
import time

import pytest

from client import FakeCloud
from fake_engine import FakeEngine
from web_util import REFUSED, Containers, docker, listening, request, start_web_agent

FRONT_END = os.path.join(os.path.dirname(__file__), "..", "..", "front-end")
ONLINE = "Transitioning from autonomous mode to online mode."
AUTONOMOUS = "Transitioning from online mode to autonomous mode."


def front_end_file(path):
    with open(os.path.join(FRONT_END, path), "rb") as f:
        return f.read()


@pytest.fixture
def containers():
    made = Containers()
    yield made
    made.remove_all()


@pytest.fixture
def engine():
    fake = FakeEngine()
    yield fake
    fake.close()


def mine(apps_body, token):
    return [a for a in json.loads(apps_body)["apps"]["list"] if token in a["appUrl"]]


def test_state_follows_the_connection_mode(agent):
    port = start_web_agent(agent)
    agent.wait_for_line(ONLINE)
    status, headers, body = request(port, "GET", "/state")
    assert (status, body) == (200, b'{"state":"online"}')
    assert "content-type" not in headers

    FakeCloud(agent.agent_id).script("POST", "/agent/authenticate", REFUSED)
    agent.wait_for_line(AUTONOMOUS)
    status, headers, body = request(port, "POST", "/state?x=1", body=b"ignored")
    assert (status, body) == (200, b'{"state":"offline"}')
    assert "content-type" not in headers


def test_apps_lists_the_labelled_running_containers(agent, containers):
    containers.app("First", icon="http://localhost:9000/first.png")
    containers.app("Shouting", visible="TRUE")
    containers.app("Hidden", visible="false")
    containers.make({
        "qrv.app.appUrl": f"http://localhost:9000/{containers.token}/no-visibility", "qrv.app.appName": "No visibility"
    })
    containers.make(
        {"qrv.app.appurl": f"http://localhost:9000/{containers.token}/lower-case", "qrv.app.isVisible": "true"})
    containers.make({"com.example.owner": containers.token})
    stopped = containers.app("Stopped", running=False)
    containers.make({"qrv.app.appUrl": f"newtab=1;https://example.com/{containers.token}", "qrv.app.isVisible": "true"})
    port = start_web_agent(agent, online=False, device_name="Press 4")

    status, headers, body = request(port, "GET", "/apps")
    assert status == 200
    assert headers["content-type"] == "application/json"
    parsed = json.loads(body)
    # Compact, keys in ascending order, nothing escaped that needs no escaping.
    assert body.decode() == json.dumps(parsed, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    assert parsed["apps"]["deviceName"] == "Press 4"
    # The engine lists the newest container first.
    assert mine(body, containers.token) == [
        {
            "appIcon": "none", "appUrl": f"newtab=1;https://example.com/{containers.token}", "isVisible": True,
            "name": "Unnamed"
        },
        {
            "appIcon": "none", "appUrl": f"http://localhost:9000/{containers.token}/Hidden", "isVisible": False,
            "name": "Hidden"
        },
        {
            "appIcon": "none", "appUrl": f"http://localhost:9000/{containers.token}/Shouting", "isVisible": False,
            "name": "Shouting"
        },
        {
            "appIcon": "http://localhost:9000/first.png", "appUrl": f"http://localhost:9000/{containers.token}/First",
            "isVisible": True, "name": "First"
        },
    ]
    skipped = [
        m for m in agent.messages("ERROR")
        if m.startswith("Container skipped due to missing required labels: ") and containers.token in m
    ]
    assert len(skipped) == 3, skipped
    assert any(f'"qrv.app.appName": "No visibility", "qrv.app.appUrl": "http://localhost:9000/{containers.token}/'
               f'no-visibility"' in m for m in skipped), skipped

    # The same answer for a query string or another method; a stopped container shows once started.
    assert mine(request(port, "POST", "/apps?x=1", body=b"{}")[2], containers.token) == mine(body, containers.token)
    docker("stop", "-t", "0", containers.names[0])  # "First"
    docker("start", stopped)
    names = [a["name"] for a in mine(request(port, "GET", "/apps")[2], containers.token)]
    assert "First" not in names and "Stopped" in names


def test_apps_reads_the_device_name_afresh(agent, engine):
    port = start_web_agent(agent, env={"DOCKER_HOST": engine.host}, online=False)
    status, headers, body = request(port, "GET", "/apps")
    assert (status, body) == (200, b'{"apps":{"deviceName":"Quorvel","list":[]}}')
    assert {"all": ["false"], "size": ["false"], "filters": ["{}"]} in engine.list_requests

    agent.write_config(http_port=port, device_name='"Hall \\"B\\" ü"')
    engine.set([{
        "Id": "x", "Names": ["/x"], "State": "running", "Labels": {"qrv.app.appUrl": "u", "qrv.app.isVisible": "true"}
    }])
    assert request(port, "GET",
                   "/apps")[2].decode() == ('{"apps":{"deviceName":"Hall \\"B\\" ü","list":'
                                            '[{"appIcon":"none","appUrl":"u","isVisible":true,"name":"Unnamed"}]}}')


def test_apps_without_an_engine_answers_500(agent, tmp_path):
    port = start_web_agent(agent, env={"DOCKER_HOST": "unix:///tmp/qrv-no-engine-here.sock"}, online=False)
    status, _, body = request(port, "GET", "/apps")
    assert (status, body) == (500, b"Failed to fetch app info")
    assert any(m.startswith("Failed to list containers: ") for m in agent.messages("ERROR"))
    # The page keeps polling and the server keeps answering.
    assert request(port, "GET", "/state")[0] == 200


def test_embedded_files(agent):
    port = start_web_agent(agent, online=False)
    status, headers, body = request(port, "GET", "/")
    assert (status, body) == (200, front_end_file("index.html"))
    assert "content-type" not in headers
    for path, kind in [("/index.html", "text/html"), ("/favicon.ico", "application/octet-stream"),
                       ("/quorvel-logo.svg", "application/octet-stream"),
                       ("/assets/index-b4d110b8.js", "application/javascript"),
                       ("/assets/index-d106aabd.css", "text/css"), ("/assets/bg-7a158861.png", "image/png"),
                       ("/android-chrome-512x512.png?v=1", "image/png")]:
        status, headers, body = request(port, "GET", path)
        assert status == 200, path
        assert headers["content-type"] == kind, path
        assert body == front_end_file(path[1:].split("?")[0]), path
        assert headers["content-length"] == str(len(body))


@pytest.mark.parametrize("path", [
    "/assets", "/assets/", "/assets/index-deadbeef.js", "//index.html", "/INDEX.html", "/config/default.yml",
    "/../README.md"
])
def test_not_found(agent, path):
    port = start_web_agent(agent, online=False)
    status, headers, body = request(port, "GET", path)
    assert (status, body) == (404, b"Not Found")
    agent.wait_for_line(f"File not found: {path}")
    assert ("ERROR", f"File not found: {path}") in agent.lines()


def test_a_port_in_use_ends_only_the_server(agent):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        port = taken.getsockname()[1]
        agent.write_config(http_port=port)
        agent.start("start")
        line = agent.wait_for_line(lambda m: m.startswith("Web server error"))
        assert line == f"Web server error: cannot listen on 0.0.0.0:{port}: Address already in use"
        agent.wait_for_line(ONLINE)
        time.sleep(1)
        assert agent.proc.poll() is None


def test_keep_alive_serves_many_requests_on_one_connection(agent):
    import http.client
    port = start_web_agent(agent, online=False)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.connect()
    local = conn.sock.getsockname()
    for path in ["/state", "/", "/assets/index-b4d110b8.js", "/nothing", "/state"]:
        conn.request("GET", path)
        resp = conn.getresponse()
        resp.read()
        assert resp.status in (200, 404)
        assert conn.sock is not None and conn.sock.getsockname() == local
    conn.close()


def raw_exchange(port, data, timeout=5):
    """Sends bytes and reads until the server closes or the time runs out; gives what came back."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        except socket.timeout:
            pass
        return b"".join(chunks)


def test_oversized_headers_and_bodies_are_refused(agent):
    port = start_web_agent(agent, online=False)
    answer = raw_exchange(port, b"GET /state HTTP/1.1\r\nHost: d\r\nX-Fill: " + b"a" * 20000 + b"\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 431 ")
    answer = raw_exchange(port, b"POST /state HTTP/1.1\r\nHost: d\r\nContent-Length: 10000000\r\n\r\n" + b"x" * 5000)
    assert answer.startswith(b"HTTP/1.1 413 ")
    # A body within the bound is read and dropped; the connection stays usable.
    answer = raw_exchange(
        port, b"POST /state HTTP/1.1\r\nHost: d\r\nContent-Length: 30000\r\n\r\n" + b"x" * 30000 +
        b"GET /state HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n")
    assert answer.count(b'{"state":"offline"}') == 2
    assert request(port, "GET", "/state")[0] == 200


def test_a_slow_client_is_dropped_while_others_are_served(agent):
    port = start_web_agent(agent, online=False)
    silent = socket.create_connection(("127.0.0.1", port))
    slow = socket.create_connection(("127.0.0.1", port))
    started = time.time()
    ended = {}

    def trickle():
        try:
            for ch in b"GET /state HTTP/1.1\r\nHost: d\r\nX-Slow: " + b"s" * 40:
                slow.sendall(bytes([ch]))
                time.sleep(0.5)
        except OSError:
            ended["at"] = time.time()

    t = threading.Thread(target=trickle)
    t.start()
    while time.time() - started < 5:
        assert request(port, "GET", "/state")[0] == 200
        time.sleep(0.5)
    silent.settimeout(20)
    assert silent.recv(100) == b""  # closed by the server
    t.join(timeout=40)
    slow.settimeout(1)
    try:
        closed = slow.recv(100) == b""
    except (ConnectionResetError, socket.timeout):
        closed = True
    assert closed or "at" in ended
    silent.close()
    slow.close()


def test_many_connections_do_not_lock_others_out(agent):
    port = start_web_agent(agent, online=False)
    idle = []
    try:
        for _ in range(400):
            idle.append(socket.create_connection(("127.0.0.1", port)))
        time.sleep(1)
        status, _, body = request(port, "GET", "/state")
        assert (status, body) == (200, b'{"state":"offline"}')
        # The agent holds a bounded number of them.
        open_fds = len(os.listdir(f"/proc/{agent.proc.pid}/fd"))
        assert open_fds < 256 + 64, open_fds
    finally:
        for s in idle:
            s.close()
    assert listening(port)
    assert request(port, "GET", "/state")[0] == 200
