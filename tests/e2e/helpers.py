"""Small helpers shared by the end-to-end tests: the real engine's command line and polling."""
import subprocess
import time


def docker(*args, check=True, input=None, text=False, timeout=180):
    """Runs the docker command line against the test engine; output captured."""
    return subprocess.run(["docker", *args], capture_output=True, check=check, timeout=timeout, input=input,
                          text=text)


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
