"""quorvel-check, the device check, run as a program in a scratch working directory against the
fake cloud, the real engine, real proxies and test TLS servers, small file systems of a mount
namespace of its own and a WireGuard interface in a network namespace of its own."""
import datetime
import email.utils
import json
import os
import re
import socket
import ssl
import subprocess
import threading
import time
import urllib.request
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from client import PORT, FakeCloud
from conftest import Agent
from helpers import IMAGE, docker, free_port
from relays import ConnectProxy

CHECK_BIN = os.path.join(
    os.environ.get("QRV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build-test")), "quorvel-check")
CHECKS = [
    "configuration", "data-use", "name-lookup", "proxy", "clock", "cloud-tls", "authentication", "command-link",
    "engine", "program-logs", "storage", "cloud-link", "agent"
]
# Empty values count as unset: nothing of the machine's own proxy settings applies.
NO_PROXIES = {"https_proxy": "", "HTTPS_PROXY": "", "http_proxy": "", "HTTP_PROXY": "", "no_proxy": "", "NO_PROXY": ""}
PROGRAMS_DIR = "/opt/quorvel/programs"


def http_date(offset_seconds=0.0):
    return email.utils.formatdate(time.time() + offset_seconds, usegmt=True)


class Device:
    """A working directory with the agent's configuration, where quorvel-check runs."""
    def __init__(self, workdir):
        self.workdir = str(workdir)
        self.agent_id = "check-" + uuid.uuid4().hex[:12]
        self.secret = "secret-" + uuid.uuid4().hex
        self.port = free_port()
        os.makedirs(os.path.join(self.workdir, "config"), exist_ok=True)
        self.config_path = os.path.join(self.workdir, "config", "default.yml")
        self.write_config()
        self.cloud = FakeCloud(self.agent_id)

    def write_config(self, text=None, mode=0o600):
        if text is None:
            text = f'agent_id: "{self.agent_id}"\nagent_secret: "{self.secret}"\nhttp_port: {self.port}\n'
        with open(self.config_path, "w") as f:
            f.write(text)
        os.chmod(self.config_path, mode)

    def run(self, *args, env=None, prefix=(), timeout=90):
        full_env = dict(os.environ, **NO_PROXIES)
        full_env.update(env or {})
        return subprocess.run([*prefix, CHECK_BIN, *args], cwd=self.workdir, env=full_env, capture_output=True,
                              text=True, timeout=timeout)

    def findings(self, env=None, prefix=(), expect_status=None):
        """Runs the JSON form; gives {check: finding} after checking its shape and that no secret shows."""
        result = self.run("--json", env=env, prefix=prefix)
        assert result.returncode in (0, 1), result.stderr
        if expect_status is not None:
            assert result.returncode == expect_status, result.stdout
        found = json.loads(result.stdout)
        assert [f["check"] for f in found] == CHECKS
        for f in found:
            assert list(f) == ["check", "status", "detail", "hint"]
            assert f["status"] in ("ok", "warn", "fail")
            assert (f["hint"] is None) == (f["status"] == "ok"), f
            assert "\n" not in f["detail"]
        assert result.returncode == (1 if any(f["status"] == "fail" for f in found) else 0)
        assert self.secret not in result.stdout + result.stderr
        assert f"token-{self.agent_id}" not in result.stdout + result.stderr
        return {f["check"]: f for f in found}


@pytest.fixture
def device(tmp_path):
    return Device(tmp_path)


def test_a_healthy_device_in_both_forms(device):
    found = device.findings()
    assert found["configuration"]["status"] == "ok"
    assert device.agent_id in found["configuration"]["detail"]
    assert f"http_port {device.port}" in found["configuration"]["detail"]
    assert found["name-lookup"]["status"] == "ok" and "127.0.0.1" in found["name-lookup"]["detail"]
    assert found["proxy"]["status"] == "ok" and "direct (no HTTPS_PROXY)" in found["proxy"]["detail"]
    assert found["clock"]["status"] == "ok", found["clock"]
    assert found["cloud-tls"]["status"] == "ok" and "Quorvel Test CA" in found["cloud-tls"]["detail"]
    assert found["authentication"]["status"] == "ok"
    assert f"persistent/agent-{device.agent_id}" in found["authentication"]["detail"]
    assert found["command-link"]["status"] == "ok"
    # Other tests' program containers on the shared engine may be in any state.
    assert found["engine"]["status"] in ("ok", "warn") and found["engine"]["detail"].startswith("engine ")
    assert found["storage"]["status"] in ("ok", "warn") and "programs' folder" in found["storage"]["detail"]
    # No interface and no agent here: both worth a word, neither a failure.
    assert found["cloud-link"]["status"] == "warn" and "quorvel0 is absent" in found["cloud-link"]["detail"]
    assert found["agent"] == {
        "check": "agent", "status": "warn", "detail": f"no agent answers on port {device.port} (nothing listens there)",
        "hint": found["agent"]["hint"]
    }

    # One authentication, and a link that was opened and closed again.
    assert len(device.cloud.requests("/agent/authenticate")) == 1
    state = device.cloud.mq_wait(lambda s: s["connections"] and not s["connections"][-1]["open"], timeout=10)
    assert len(state["connections"]) == 1 and state["connections"][0]["received"] == []

    # The same as lines: status, name, what was found, and for warn and fail what to do.
    result = device.run()
    lines = result.stdout.splitlines()
    assert [line.split()[1] for line in lines] == CHECKS
    for line in lines:
        status = line.split()[0]
        assert status in ("ok", "warn", "fail")
        assert (" -> " in line) == (status != "ok"), line
    assert device.secret not in result.stdout


def test_an_agent_running_beside_is_undisturbed(device):
    agent = Agent(os.path.join(device.workdir, "agent"), device.agent_id)
    agent.write_config(agent_id=f'"{device.agent_id}"', agent_secret=f'"{device.secret}"', http_port=device.port)
    agent.start("start", env=NO_PROXIES)
    try:
        agent.wait_for_line("Websocket connection created successfully", timeout=60)
        found = device.findings()
        assert found["agent"]["status"] == "ok"
        assert found["agent"]["detail"] == f"an agent answers on port {device.port}: online"
        assert found["command-link"]["status"] == "ok"
        # The agent's own link is still the one it opened, and it goes on.
        state = device.cloud.mq_state()
        assert state["connections"][0]["open"]
        assert agent.proc.poll() is None
        with urllib.request.urlopen(f"http://127.0.0.1:{device.port}/state", timeout=10) as answer:
            assert json.loads(answer.read()) == {"state": "online"}
    finally:
        agent.stop()


@pytest.mark.parametrize(
    "answer, check, status, words",
    [
        ({"status": 401, "json": {"message": "Unknown agent or wrong secret"}
          }, "authentication", "fail", ["(401): Unknown agent or wrong secret"]),
        ({"status": 500, "body": "upstream broke"}, "authentication", "fail", ["answered 500", "'upstream broke'"]),
        # The cloud's clock an hour behind the device's, then two minutes ahead of it.
        ({"date": -3600}, "clock", "fail", ["1 h 0 min", "ahead of the cloud's"]),
        ({"date": 130}, "clock", "warn", ["2 min", "behind the cloud's"]),
    ],
    ids=["401", "500", "date-hour-off", "date-minutes-off"])
def test_what_the_cloud_answers(device, answer, check, status, words):
    if "date" in answer:
        answer = {
            "status": 200, "headers": {"Date": http_date(answer["date"])}, "json": {
                "commandAndControlChannel": {
                    "channel": f"persistent/agent-{device.agent_id}", "token": f"token-{device.agent_id}"
                }
            }
        }
    device.cloud.script("POST", "/agent/authenticate", answer)
    found = device.findings(expect_status=1 if status == "fail" else None)
    assert found[check]["status"] == status, found[check]
    for word in words:
        assert word in found[check]["detail"], found[check]
    if check == "authentication":
        assert found["command-link"]["status"] == "warn"
        assert "not tried" in found["command-link"]["detail"]
    else:
        assert found["authentication"]["status"] == "ok"
        assert "time synchronisation" in found[check]["hint"]


@pytest.mark.parametrize("text, mode, status, words", [
    (None, 0o644, "warn", ["readable by everyone (mode 0644)"]),
    ("agent_id: a\nhttp_port: abc\n", 0o600, "fail", ["agent_secret is not set", "http_port 'abc' is not a port"]),
    ("agent_id: [a\n", 0o600, "fail", ["not a YAML mapping"]),
    ("", None, "fail", ["is missing"]),
], ids=["readable", "no-secret", "malformed", "missing"])
def test_configuration_findings(device, text, mode, status, words):
    if mode is None:
        os.remove(device.config_path)
    else:
        device.write_config(text, mode)
    found = device.findings()
    assert found["configuration"]["status"] == status, found["configuration"]
    for word in words:
        assert word in found["configuration"]["detail"]
    if status == "warn":
        assert found["configuration"]["hint"] == "chmod 600 config/default.yml"
        assert found["authentication"]["status"] == "ok"
    else:
        assert found["authentication"]["status"] == "fail"
        assert "not tried" in found["authentication"]["detail"]
        assert not device.cloud.requests("/agent/authenticate")


@pytest.fixture
def tinyproxy(tmp_path):
    """Starts tinyproxy on a free loopback port; `connect_port` limits the ports it tunnels to."""
    started = []

    def start(connect_port=None):
        port = free_port()
        conf = tmp_path / f"tinyproxy-{port}.conf"
        conf.write_text(f"Port {port}\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n" +
                        (f"ConnectPort {connect_port}\n" if connect_port else ""))
        proc = subprocess.Popen(["tinyproxy", "-d", "-c", str(conf)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        started.append(proc)
        deadline = time.time() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return port
            except OSError:
                assert proc.poll() is None and time.time() < deadline, "tinyproxy did not start"
                time.sleep(0.05)

    yield start
    for proc in started:
        proc.terminate()
        proc.wait(timeout=10)


def test_through_a_proxy_that_tunnels_and_one_that_refuses(device, tinyproxy):
    password = "pr0xy-" + uuid.uuid4().hex[:8]
    good = tinyproxy()
    found = device.findings(env={"https_proxy": f"http://qrv:{password}@127.0.0.1:{good}"})
    assert found["proxy"]["status"] == "ok"
    assert f"proxy 127.0.0.1:{good} from HTTPS_PROXY with credentials, tunnel opened" in found["proxy"]["detail"]
    assert found["authentication"]["status"] == "ok" and found["command-link"]["status"] == "ok"

    # Only port 443 may be tunnelled: the cloud's port is refused.
    refusing = tinyproxy(connect_port=443)
    result = device.run("--json", env={"https_proxy": f"http://qrv:{password}@127.0.0.1:{refusing}"})
    assert result.returncode == 1
    assert password not in result.stdout + result.stderr
    found = {f["check"]: f for f in json.loads(result.stdout)}
    assert found["proxy"]["status"] == "fail"
    assert "proxy refused the tunnel: 403" in found["proxy"]["detail"]
    assert f"CONNECT to localhost:{PORT}" in found["proxy"]["hint"]
    assert found["cloud-tls"]["status"] == "fail" and found["authentication"]["status"] == "fail"

    # Nothing listens where the proxy should be.
    found = device.findings(env={"HTTPS_PROXY": f"http://127.0.0.1:{free_port()}"}, expect_status=1)
    assert "connect to proxy: Connection refused" in found["proxy"]["detail"]
    # The API's host is exempt: the proxy is not even asked.
    found = device.findings(env={"HTTPS_PROXY": f"http://127.0.0.1:{free_port()}", "NO_PROXY": "localhost"})
    assert found["proxy"]["status"] == "ok" and "direct (exempt by NO_PROXY)" in found["proxy"]["detail"]


def test_no_engine(device, tmp_path):
    found = device.findings(env={"DOCKER_HOST": f"unix://{tmp_path}/nothing.sock"}, expect_status=1)
    assert found["engine"]["status"] == "fail"
    assert found["engine"]["detail"].startswith(f"no engine answers at unix://{tmp_path}/nothing.sock")
    assert "systemctl start docker" in found["engine"]["hint"]
    assert found["program-logs"]["status"] == "warn" and "not checked" in found["program-logs"]["detail"]
    assert "data root is not known" in found["storage"]["detail"]


def test_program_containers_and_their_logs(device):
    suffix = uuid.uuid4().hex[:8]
    bounded, unbounded = f"qrv-check-bounded-{suffix}", f"qrv-check-unbounded-{suffix}"
    labels = [
        "--label", "qrv.app.isVisible=true", "--label", "qrv.app.appName=check", "--label", "qrv.app.appUrl=none",
        "--label", "qrv.app.appIcon=none"
    ]
    try:
        docker("create", "--name", bounded, *labels, "--log-driver", "json-file", "--log-opt", "max-size=1m", IMAGE,
               "true")
        docker("create", "--name", unbounded, *labels, "--log-driver", "json-file", IMAGE, "true")
        found = device.findings()
        version = docker("version", "-f", "{{.Server.Version}}", text=True).stdout.strip()
        assert f"engine {version} at {os.environ['DOCKER_HOST']}" in found["engine"]["detail"]
        assert f"{bounded} created" in found["engine"]["detail"]
        assert f"{unbounded} created" in found["engine"]["detail"]
        logs = found["program-logs"]
        assert logs["status"] == "warn"
        assert f"{unbounded} (json-file without max-size)" in logs["detail"]
        assert f"{bounded} (json-file, max-size 1m)" in logs["detail"]
        assert "log-opts" in logs["hint"] and "max-size" in logs["hint"]
    finally:
        docker("rm", "-f", bounded, unbounded, check=False)


def tmpfs_prefix(options, files=0, boot=None, own_network=False):
    """Runs the check in a mount namespace of its own with a small tmpfs over the programs' folder and,
    given a folder, that folder over /boot; with own_network, in a network namespace of its own too,
    with nothing but its loopback interface."""
    return [
        "unshare", "-m", *(["-n"] if own_network else []), "--propagation", "private", "sh", "-c",
        ("ip link set lo up && " if own_network else "") +
        f"mkdir -p {PROGRAMS_DIR} && mount -t tmpfs -o {options} tmpfs {PROGRAMS_DIR} && " +
        (f"mount --bind {boot} /boot && " if boot else "") +
        f"i=0; while [ $i -lt {files} ]; do : > {PROGRAMS_DIR}/f$i; i=$((i+1)); done; "
        'exec "$0" "$@"'
    ]


def boot_folder(tmp_path, kernel_config_size):
    """A folder to mount over /boot, holding a kernel configuration of that many bytes for the running
    kernel (none for None)."""
    boot = tmp_path / "boot"
    boot.mkdir(exist_ok=True)
    if kernel_config_size is not None:
        (boot / ("config-" + os.uname().release)).write_bytes(b"CONFIG_X=y\n" * (kernel_config_size // 11) + b"#" *
                                                              (kernel_config_size % 11))
    return boot


@pytest.mark.parametrize("size, setting, status, words", [
    (280_000, None, "warn", ["kernel configuration 280 kB sent with every authentication: about 6.0 GB a day"]),
    (280_000, "on_change", "ok", ["280 kB sent once per start of the agent and per change", "about 6.0 GB a day"]),
    (280_000, "weekly", "warn", ['kernel_config "weekly" is not a known value, so the agent uses always', "6.0 GB"]),
    (2_000, "always", "ok", ["kernel configuration 2.0 kB sent with every authentication: about 43 MB a day"]),
    (None, None, "ok", ["no kernel configuration at /boot/config-", ": authentication sends none"]),
], ids=["large", "large-on-change", "large-unknown-setting", "small", "none"])
def test_what_the_kernel_configuration_costs_a_day(device, tmp_path, size, setting, status, words):
    if setting:
        device.write_config(f'agent_id: "{device.agent_id}"\nagent_secret: "{device.secret}"\n'
                            f'http_port: {device.port}\nkernel_config: {setting}\n')
    found = device.findings(env={"DOCKER_HOST": f"unix://{tmp_path}/nothing.sock"},
                            prefix=tmpfs_prefix("size=2g", boot=boot_folder(tmp_path, size)))
    data_use = found["data-use"]
    assert data_use["status"] == status, data_use
    for word in words:
        assert word in data_use["detail"], data_use
    if status == "warn":
        assert data_use["hint"].startswith("set kernel_config: on_change in config/default.yml"), data_use


@pytest.mark.parametrize("options, files, status, words", [
    ("size=1m", 0, "fail", ["1.0 MB free of 1.0 MB"]),
    ("size=512m", 0, "warn", ["537 MB free of 537 MB (100 %)"]),
    ("size=2g,nr_inodes=100", 98, "fail", ["1 of 100 inodes free (1 %)"]),
], ids=["nearly-no-space", "under-a-gigabyte", "out-of-inodes"])
def test_a_small_or_full_file_system(device, tmp_path, options, files, status, words):
    # Without an engine only the programs' folder is measured, so its verdict is the check's.
    found = device.findings(env={"DOCKER_HOST": f"unix://{tmp_path}/nothing.sock"}, prefix=tmpfs_prefix(options, files))
    storage = found["storage"]
    assert storage["status"] == status, storage
    assert storage["detail"].startswith(f"programs' folder {PROGRAMS_DIR}: ")
    for word in words:
        assert word in storage["detail"], storage
    assert PROGRAMS_DIR in storage["hint"]


def test_a_run_with_everything_down_ends(device, tmp_path):
    """Every peer takes connections and never answers: each check gives up on its own."""
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(64)
    engine = socket.socket(socket.AF_UNIX)
    engine.bind(str(tmp_path / "engine.sock"))
    engine.listen(64)
    device.port = silent.getsockname()[1]
    device.write_config()
    try:
        started = time.time()
        result = device.run(
            "--json", env={
                "HTTPS_PROXY": f"http://127.0.0.1:{silent.getsockname()[1]}",
                "DOCKER_HOST": f"unix://{tmp_path}/engine.sock"
            }, timeout=90)
        took = time.time() - started
    finally:
        silent.close()
        engine.close()
    assert result.returncode == 1
    found = {f["check"]: f for f in json.loads(result.stdout)}
    assert [name for name in found] == CHECKS
    for name in ("proxy", "cloud-tls", "authentication", "engine", "agent"):
        assert found[name]["status"] == "fail", found[name]
        assert "timed out" in found[name]["detail"] or "no answer" in found[name]["detail"], found[name]
    print(f"everything down: the check took {took:.1f} s")


# ---- a cloud whose certificate is not valid by the device's clock --------------------------------


def make_certificate(tls_dir, not_before, not_after):
    """A certificate for localhost from the test CA with the given validity; gives (cert, key) paths."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    with open(os.path.join(os.environ["QRV_TLS_DIR"], "ca.pem"), "rb") as f:
        ca = x509.load_pem_x509_certificate(f.read())
    with open(os.path.join(os.environ["QRV_TLS_DIR"], "ca.key"), "rb") as f:
        ca_key = serialization.load_pem_private_key(f.read(), password=None)
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(
        NameOID.COMMON_NAME, "localhost")])).issuer_name(ca.subject).public_key(key.public_key()).serial_number(
            x509.random_serial_number()).not_valid_before(not_before).not_valid_after(not_after).add_extension(
                x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False).sign(ca_key, hashes.SHA256()))
    cert_path, key_path = tls_dir / "cert.pem", tls_dir / "key.pem"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(
        key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    return str(cert_path), str(key_path)


class Servers:
    """A TLS server that answers every request with 503 and the Date it is given, and a CONNECT proxy
    that tunnels every CONNECT to it whatever the target, so the check meets it at the cloud's address."""
    def __init__(self, cert, key, date):
        class Handler(BaseHTTPRequestHandler):
            def date_time_string(self, timestamp=None):
                return date

            def do_HEAD(self):
                self.send_response(503)
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_GET = do_POST = do_HEAD

            def log_message(self, *args):
                pass

        self.tls = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.tls.socket = context.wrap_socket(self.tls.socket, server_side=True)
        threading.Thread(target=self.tls.serve_forever, daemon=True).start()
        self.proxy = ConnectProxy(self.tls.server_address)

    def close(self):
        self.proxy.close()
        self.tls.shutdown()
        self.tls.server_close()


@pytest.mark.parametrize("case", ["not-yet-valid", "expired"])
def test_a_certificate_outside_its_validity_points_at_the_clock(device, tmp_path, case):
    now = datetime.datetime.now(datetime.timezone.utc)
    if case == "not-yet-valid":
        # The device's clock is a year behind: the cloud's certificate and its Date are both "in the future".
        validity = (now + datetime.timedelta(days=365), now + datetime.timedelta(days=400))
        date = http_date(366.5 * 86400)
    else:
        validity = (now - datetime.timedelta(days=30), now - datetime.timedelta(days=1))
        date = http_date()
    cert, key = make_certificate(tmp_path, *validity)
    servers = Servers(cert, key, date)
    try:
        found = device.findings(env={"HTTPS_PROXY": servers.proxy.url}, expect_status=1)
    finally:
        servers.close()
    tls, clock = found["cloud-tls"], found["clock"]
    assert tls["status"] == "fail"
    wording = "certificate is not yet valid" if case == "not-yet-valid" else "certificate has expired"
    assert wording in tls["detail"], tls
    assert "clock is the likely cause" in tls["hint"]
    assert found["authentication"]["status"] == "fail"
    assert "an unverified request without credentials" in clock["detail"], clock
    if case == "not-yet-valid":
        assert clock["status"] == "fail"
        assert "366 d" in clock["detail"] and "behind the cloud's" in clock["detail"]
        assert "not yet valid by this clock" in clock["detail"]
    else:
        assert clock["status"] == "warn"
        assert "has expired by this clock" in clock["detail"]
        assert "clock is the likely cause" in clock["hint"]


# ---- the cloud link's interface ----------------------------------------------------------------


@pytest.mark.parametrize("reachable", [True, False], ids=["handshake", "no-handshake"])
def test_the_cloud_link_interface(device, reachable):
    from wgsandbox import Link
    link = Link()
    try:
        config = link.agent_config("A")
        if not reachable:
            config = config.replace(f"Endpoint = {link.PEER_IP}:", "Endpoint = 192.168.77.9:")
        script = ("umask 077 && cat > /etc/wireguard/quorvel0.conf && wg-quick up quorvel0 >/dev/null 2>&1 && "
                  "busybox ping -c 3 -W 1 10.77.0.1 >/dev/null 2>&1; cd \"$1\" && exec \"$2\" --json")
        result = link.agent_ns.private(script, device.workdir, CHECK_BIN, check=False, input=config)
    finally:
        link.close()
    assert result.returncode in (0, 1), result.stderr
    found = {f["check"]: f for f in json.loads(result.stdout)}
    cloud_link = found["cloud-link"]
    assert "wg-quick at /usr/bin/wg-quick" in cloud_link["detail"]
    assert "interface quorvel0 up" in cloud_link["detail"]
    if reachable:
        assert cloud_link["status"] == "ok", cloud_link
        assert "latest handshake" in cloud_link["detail"] and cloud_link["detail"].endswith(" ago")
    else:
        assert cloud_link["status"] == "warn", cloud_link
        assert "no handshake with the cloud's relay yet" in cloud_link["detail"]
        assert "UDP" in cloud_link["hint"]
    # The fake cloud is reached from the namespace through the test's forwarder.
    assert found["authentication"]["status"] == "ok"


# ---- golden runs: the whole output for fixed situations, byte for byte ---------------------------

GOLDEN_DIR = os.path.join(os.path.dirname(__file__), "check_golden")
HTTP_DATE_RE = re.compile(r"[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT")
UTC_TIME_RE = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC")


def golden_engine():
    """A fake engine with one program container of each kind of log settings, one restarting, and a
    container that is not a program; its data root is the programs' folder of golden_prefix."""
    from fake_engine import FakeEngine, app_labels, container
    engine = FakeEngine()
    engine.info = {"DockerRootDir": PROGRAMS_DIR, "LoggingDriver": "json-file"}
    engine.set([
        container("bounded", app_labels("bounded")),
        container("unbounded", app_labels("unbounded"), state="exited"),
        container("unknown", app_labels("unknown"), state="restarting"),
        container("helper"),
    ])

    def inspection(log_config):
        return {"State": {"Running": True}, "HostConfig": {"LogConfig": log_config}}

    engine.inspections = {
        "bounded": inspection({"Type": "json-file", "Config": {"max-size": "10m", "max-file": "3"}}),
        "unbounded": inspection({"Type": "local", "Config": {"max-size": "-1"}}),
    }
    return engine


def golden_run(device, form, env, variables, boot, own_network=False):
    """Runs the check in a mount namespace with a small file system of fixed size over the programs'
    folder and the given folder over /boot; gives the exit status and the output with the run's variable parts named."""
    result = device.run(*form, env=env, prefix=tmpfs_prefix("size=2g,nr_inodes=1000", boot=boot,
                                                            own_network=own_network))
    text = result.stdout
    for value, name in variables:
        text = text.replace(value, name)
    text = HTTP_DATE_RE.sub("{date}", UTC_TIME_RE.sub("{time}", text))
    return result.returncode, re.sub(r"within \d+ s of", "within {n} s of", text)


@pytest.mark.parametrize("situation, form", [
    ("healthy", ()),
    ("refused", ("--json",)),
    ("unreachable", ()),
])
def test_golden_runs(device, tmp_path, situation, form):
    """The same situation always prints the same findings, to the byte: a healthy device beside a
    fake engine; a configuration readable by its group, a cloud that refuses the agent (with a message
    that quotes the secret) and no engine; no configuration and a proxy that is not there."""
    env = {"DOCKER_HOST": f"unix://{tmp_path}/nothing.sock"}
    variables = [(device.agent_id, "{agent}"), (f":{PORT}", ":{cloud_port}"), (f"port {device.port}", "port {port}"),
                 (str(tmp_path), "{tmp}"), ("config-" + os.uname().release, "config-{release}")]
    # A large kernel configuration on the healthy device, none on the others.
    boot = boot_folder(tmp_path, 280_000 if situation == "healthy" else None)
    engine = None
    if situation == "healthy":
        engine = golden_engine()
        env["DOCKER_HOST"] = engine.host
        variables.append((engine.host, "{engine}"))
    elif situation == "refused":
        device.write_config(mode=0o640)
        device.cloud.script(
            "POST", "/agent/authenticate",
            {"status": 401, "json": {"message": f"agent {device.agent_id} with secret {device.secret} is unknown"}})
    else:
        os.remove(device.config_path)
        proxy_port = free_port()
        env["HTTPS_PROXY"] = f"http://qrv:pr0xy-pass@127.0.0.1:{proxy_port}"
        variables.append((f"127.0.0.1:{proxy_port}", "127.0.0.1:{proxy_port}"))
    try:
        # Unreachable: in a network of its own, where no other test's agent can answer on the default
        # port the check falls back to without a configuration.
        status, text = golden_run(device, form, env, variables, boot, own_network=situation == "unreachable")
    finally:
        if engine:
            engine.close()
    path = os.path.join(GOLDEN_DIR, situation + (".json" if form else ".txt"))
    if os.environ.get("QRV_GOLDEN_UPDATE"):
        with open(path, "w") as f:
            f.write(text)
    with open(path) as f:
        assert text == f.read()
    assert status == (0 if situation == "healthy" else 1)
