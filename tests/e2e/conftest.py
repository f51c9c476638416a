"""Shared fixtures for end-to-end tests: they run the real agent binary in a scratch directory."""
import os
import re
import signal
import subprocess
import sys
import uuid

import pytest

from helpers import wait_until

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakecloud"))

AGENT_BIN = os.environ.get("QRV_AGENT_BIN",
                           os.path.join(os.path.dirname(__file__), "..", "..", "build-test", "quorvel-agent"))
LINE_RE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[Quorvel Agent\] (ERROR|WARN|INFO|DEBUG|TRACE): (.*)$")


class Agent:
    """One agent process in its own working directory with its own config/default.yml."""
    def __init__(self, workdir, agent_id):
        self.workdir = workdir
        self.agent_id = agent_id
        self.proc = None
        self.log_path = os.path.join(workdir, "agent.log")
        os.makedirs(os.path.join(workdir, "config"), exist_ok=True)

    @property
    def config_path(self):
        return os.path.join(self.workdir, "config", "default.yml")

    def write_config(self, text=None, **keys):
        if text is None:
            keys.setdefault("agent_id", self.agent_id)
            keys.setdefault("agent_secret", "secret-" + self.agent_id)
            keys.setdefault("http_port", 0)
            text = "".join(f"{k}: {v}\n" for k, v in keys.items())
        with open(self.config_path, "w") as f:
            f.write(text)

    def start(self, *args, env=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen([AGENT_BIN, *args], cwd=self.workdir, env=full_env, stdout=subprocess.PIPE,
                                     stderr=self.log_file)
        return self

    def run(self, *args, env=None, timeout=30):
        full_env = dict(os.environ)
        full_env.update(env or {})
        return subprocess.run([AGENT_BIN, *args], cwd=self.workdir, env=full_env, capture_output=True, timeout=timeout)

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def lines(self):
        """(level, message) for every well-formed log line so far."""
        out = []
        for raw in self.log_text().splitlines():
            m = LINE_RE.match(raw)
            if m:
                out.append((m.group(1), m.group(2)))
        return out

    def messages(self, level=None):
        return [msg for lvl, msg in self.lines() if level is None or lvl == level]

    def wait_for_line(self, predicate, timeout=30):
        """Waits until a message satisfies predicate (a string means equality); returns it."""
        check = predicate if callable(predicate) else (lambda m: m == predicate)

        def found():
            match = next((m for m in self.messages() if check(m)), None)
            if match is None and self.proc and self.proc.poll() is not None:
                raise AssertionError(f"the agent ended ({self.proc.returncode}) with no log line matching "
                                     f"{predicate!r}; log:\n{self.log_text()[-4000:]}")
            return match

        return wait_until(found, timeout, f"a log line matching {predicate!r}", period=0.05,
                          accept=lambda match: match is not None, details=lambda _: "log:\n" + self.log_text()[-4000:])

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=10)
        if getattr(self, "log_file", None):
            self.log_file.close()


@pytest.fixture
def agent(tmp_path):
    """An agent with a unique id and a default configuration, stopped at the end of the test."""
    a = Agent(str(tmp_path), "agent-" + uuid.uuid4().hex[:12])
    a.write_config()
    yield a
    a.stop()


def agent_factory(tmp_path, build):
    """For a fixture to yield from: a factory of agents, each `build(folder, agent_id, ...)` with the
    factory's arguments and its configuration written; every agent made is stopped when the test ends."""
    made = []

    def make(*args, **kwargs):
        a = build(str(tmp_path / f"a{len(made)}"), "agent-" + uuid.uuid4().hex[:12], *args, **kwargs)
        a.write_config()
        made.append(a)
        return a

    yield make
    for a in made:
        a.stop()


@pytest.fixture
def make_agent(tmp_path):
    """Factory for several agents in one test."""
    yield from agent_factory(tmp_path, Agent)
