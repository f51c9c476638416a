"""Small helpers shared by the end-to-end tests: the real engine's command line and polling."""
import os
import subprocess
import time


def docker(*args, check=True, input=None, text=False, timeout=180, host=None):
    """Runs the docker command line against the test engine (or the engine at `host`); output captured."""
    env = dict(os.environ, DOCKER_HOST=host) if host else None
    return subprocess.run(["docker", *args], capture_output=True, check=check, timeout=timeout, input=input,
                          text=text, env=env)


def wait_until(check, timeout=60, what="the condition"):
    """Polls `check` every 100 ms until it gives a true value, which it returns."""
    deadline = time.time() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.time() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)
