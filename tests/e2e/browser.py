"""Debian's Chromium driven through playwright-core (tests/browser/bridge.mjs, one JSON line per request)."""
import json
import os
import queue
import subprocess
import threading

BROWSER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser")


class BrowserError(AssertionError):
    pass


class Browser:
    def __init__(self, log_path):
        if not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
            raise BrowserError("playwright-core is not installed: run `npm ci` in tests/browser (scripts/test.sh does)")
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(["node", os.path.join(BROWSER_DIR, "bridge.mjs")], cwd=BROWSER_DIR,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.next_id = 0
        self.lock = threading.Lock()
        ready = self._next(60)
        if not ready.get("ready"):
            raise BrowserError(f"the browser bridge did not start: {ready}")
        self.version = ready.get("version")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def _next(self, timeout):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise BrowserError("the browser bridge did not answer in time")
        if line is None:
            raise BrowserError("the browser bridge ended; see its log")
        return json.loads(line)

    def call(self, op, _timeout=60, **args):
        """One request to the bridge; _timeout (seconds) bounds the wait for its answer."""
        with self.lock:
            self.next_id += 1
            request = {"id": self.next_id, "op": op, **args}
            self.proc.stdin.write(json.dumps(request) + "\n")
            self.proc.stdin.flush()
            answer = self._next(_timeout)
            if answer.get("id") != request["id"]:
                raise BrowserError(f"out-of-order answer {answer} for {request}")
            if "error" in answer:
                raise BrowserError(f"{op} failed: {answer['error']}")
            return answer.get("value")

    def open(self, width, height, user_agent=None, mobile=False):
        page = self.call("open", width=width, height=height, userAgent=user_agent, isMobile=mobile, hasTouch=mobile)
        return Page(self, page)

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        except Exception:
            self.proc.kill()
        self.log.close()


class Page:
    def __init__(self, browser, page_id):
        self.browser = browser
        self.id = page_id

    def __getattr__(self, op):
        def call(**args):
            return self.browser.call(op, page=self.id, **args)

        return call

    def wait_for(self, expr, timeout=10000):
        return self.browser.call("wait", _timeout=timeout / 1000 + 30, page=self.id, expr=expr, timeout=timeout)
