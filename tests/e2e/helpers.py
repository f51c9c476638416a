"""Small helpers shared by the end-to-end tests: the test registry and images, the fake cloud's paths the
agent reports builds to, the real engine's command line, pushes to the registry and polling."""
import os
import socket
import subprocess
import tempfile
import time

# The test registry (htpasswd, two accounts), its images, and an image the engine already holds.
REGISTRY = os.environ.get("QRV_REGISTRY", "localhost:5000")
REGISTRY_IMAGE = os.environ.get("QRV_REGISTRY_IMAGE", "apps/busybox:1")
BROKEN_IMAGE = os.environ.get("QRV_BROKEN_IMAGE", "apps/broken:1")
USER = os.environ.get("QRV_REGISTRY_USER", "qrvtest")
PASSWORD = os.environ.get("QRV_REGISTRY_PASSWORD", "qrv-test-password")
USER2 = os.environ.get("QRV_REGISTRY_USER2", "qrvtest2")
PASSWORD2 = os.environ.get("QRV_REGISTRY_PASSWORD2", "?>?>~~")
IMAGE = os.environ.get("QRV_TEST_IMAGE", "qrv-test/busybox:2")

# Where the agent keeps bundles; the cloud paths it lists its programs on and reports builds to.
PROGRAMS_DIR = "/opt/quorvel/programs"
PROGRAMS = "/agent/authenticated/programs"
ADD_LOG = "/agent/authenticated/builds/add-log"
SET_FAILED = "/agent/authenticated/builds/set-status/failed"
SET_COMPLETED = "/agent/authenticated/builds/set-status/completed"


def free_port(host="127.0.0.1"):
    """A TCP port free on `host` right now ("0.0.0.0": on every interface, as the agent's page listens)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def docker(*args, check=True, input=None, text=False, timeout=180, host=None):
    """Runs the docker command line against the test engine (or the engine at `host`); output captured."""
    env = dict(os.environ, DOCKER_HOST=host) if host else None
    return subprocess.run(["docker", *args], capture_output=True, check=check, timeout=timeout, input=input, text=text,
                          env=env)


def push_own_tag(image, tag):
    """Pushes a local image to the test registry as `tag` and drops the local tag again, so that a pull
    of it is real and no other test's untagging can take it away; gives the tag. The login has a client
    configuration of its own: the shared one is not touched by tests running beside it."""
    reference = f"{REGISTRY}/{tag}"
    docker("tag", image, reference)
    with tempfile.TemporaryDirectory() as config:
        docker("--config", config, "login", "-u", USER, "--password-stdin", REGISTRY, input=PASSWORD.encode())
        docker("--config", config, "push", "-q", reference)
    docker("rmi", reference)
    return tag


def wait_until(check, timeout=60, what="the condition", period=0.1, accept=bool, details=None):
    """The tests' one poll loop: calls `check` every `period` seconds until `accept` takes what it gives
    (by default: until that is true), and returns that. Past `timeout` seconds it fails naming `what`,
    followed by `details` of the last value where given."""
    deadline = time.time() + timeout
    while True:
        value = check()
        if accept(value):
            return value
        if time.time() > deadline:
            raise AssertionError(f"timed out waiting for {what}" + (f": {details(value)}" if details else ""))
        time.sleep(period)


def push_image_with_own_layer(tag, size):
    """Builds an image with a layer of `size` random bytes on the test image, pushes it to the registry
    as `tag` and drops the local copy, so that a pull of it really downloads that layer."""
    reference = f"{REGISTRY}/{tag}"
    with tempfile.TemporaryDirectory() as work:
        with open(f"{work}/Dockerfile", "w") as f:
            f.write(f"FROM {IMAGE}\nCOPY payload /payload\n")
        with open(f"{work}/payload", "wb") as f:
            f.write(os.urandom(size))
        docker("build", "-q", "-t", reference, work)
        os.makedirs(f"{work}/config")
        docker("--config", f"{work}/config", "login", "-u", USER, "--password-stdin", REGISTRY, input=PASSWORD.encode())
        docker("--config", f"{work}/config", "push", "-q", reference)
    docker("rmi", reference)
    return tag
