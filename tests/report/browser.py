"""Headless Chromium driven through the DevTools protocol over a pipe (--remote-debugging-pipe:
the browser reads commands on its descriptor 3 and writes answers and events on 4, each a JSON
text ended by a zero byte), with the Python standard library only. Shared by the report suite
and its benchmark.

A Page opens one file and keeps what the page did: console messages, exceptions, the requests
it attempted and the Content-Security-Policy violations it met.
"""
import base64
import fcntl
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

CHROMIUM = os.environ.get("KORRIN_CHROMIUM", "/usr/bin/chromium")

# Flags for a quiet, self-contained browser: no first-run pages, no background traffic of its own.
FLAGS = [
    "--headless", "--disable-gpu", "--no-first-run", "--no-default-browser-check", "--disable-extensions",
    "--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-default-apps",
    "--disable-domain-reliability", "--disable-client-side-phishing-detection", "--metrics-recording-only",
    "--mute-audio", "--hide-scrollbars", "--password-store=basic", "--use-mock-keychain",
    "--disable-features=Translate,MediaRouter,OptimizationHints", "--remote-debugging-pipe",
]

# Seen by the page before its own scripts: every policy violation, kept for the test to read.
WATCH_VIOLATIONS = """
window.__violations = [];
document.addEventListener('securitypolicyviolation', function (e) {
  window.__violations.push(e.violatedDirective + ' ' + e.blockedURI);
});
"""


class BrowserError(Exception):
    pass


class Browser:
    """One Chromium process in a fresh profile folder; close() ends it (by its pid) and removes
    the folder."""

    def __init__(self, deadline_s=60):
        self.profile = tempfile.mkdtemp(prefix="korrin-report-browser-")
        # The browser's ends of the pipes, above the numbers it wants them at, so that the shell
        # below can move them there without clobbering one with the other.
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()
        to_browser_r, from_browser_w = (self._above(fd) for fd in (to_browser_r, from_browser_w))
        args = [CHROMIUM, *FLAGS, "--user-data-dir=" + self.profile, "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # Chromium's sandbox refuses to run as root
        # The shell gives the pipes the numbers the browser reads and writes, then becomes it.
        script = 'exec "$@" 3<&%d 4>&%d %d<&- %d>&-' % (to_browser_r, from_browser_w, to_browser_r, from_browser_w)
        self.process = subprocess.Popen(["bash", "-c", script, "bash", *args], pass_fds=(to_browser_r, from_browser_w),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=open(os.path.join(self.profile, "stderr.txt"), "wb"),
                                        start_new_session=True)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._lock = threading.Condition()
        self._next_id = 0
        self._answers = {}
        self._events = []
        self._ended = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.call("Target.setDiscoverTargets", {"discover": False}, timeout=deadline_s)

    @staticmethod
    def _above(fd):
        high = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
        os.close(fd)
        return high

    def _read(self):
        pending = b""
        while True:
            try:
                chunk = os.read(self._from_browser, 1 << 20)
            except OSError:
                chunk = b""
            if not chunk:
                with self._lock:
                    self._ended = True
                    self._lock.notify_all()
                return
            pending += chunk
            *messages, pending = pending.split(b"\0")
            with self._lock:
                for raw in messages:
                    message = json.loads(raw)
                    if "id" in message:
                        self._answers[message["id"]] = message
                    else:
                        self._events.append(message)
                self._lock.notify_all()

    def call(self, method, params=None, session=None, timeout=60):
        """Sends a command and waits for its answer; raises BrowserError on an error answer."""
        with self._lock:
            self._next_id += 1
            ident = self._next_id
        message = {"id": ident, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        with self._lock:
            while ident not in self._answers:
                left = deadline - time.monotonic()
                if left <= 0 or self._ended:
                    raise BrowserError("no answer to %s within %d s%s" % (method, timeout, self._stderr_tail()))
                self._lock.wait(left)
            answer = self._answers.pop(ident)
        if "error" in answer:
            raise BrowserError("%s: %s" % (method, answer["error"]))
        return answer.get("result", {})

    def events(self, session):
        """The events of a session so far."""
        with self._lock:
            return [e for e in self._events if e.get("sessionId") == session]

    def wait_event(self, session, method, timeout=60):
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for e in self._events:
                    if e.get("sessionId") == session and e["method"] == method:
                        return e
                left = deadline - time.monotonic()
                if left <= 0 or self._ended:
                    raise BrowserError("no %s within %d s%s" % (method, timeout, self._stderr_tail()))
                self._lock.wait(left)

    def page(self, **kw):
        return Page(self, **kw)

    def _stderr_tail(self):
        try:
            with open(os.path.join(self.profile, "stderr.txt"), "rb") as f:
                return "; browser's last words: %r" % f.read()[-600:]
        except OSError:
            return ""

    def close(self):
        try:
            if self.process.poll() is None:
                self.call("Browser.close", timeout=10)
                self.process.wait(timeout=20)
        except (BrowserError, OSError, subprocess.TimeoutExpired):
            pass
        if self.process.poll() is None:
            # The browser's own processes are in the session it was started in.
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait()
        for fd in (self._to_browser, self._from_browser):
            try:
                os.close(fd)
            except OSError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)


class Page:
    """A tab of the browser, watched from before it loads anything."""

    def __init__(self, browser, width=1400, height=1000, scripts=True):
        self.browser = browser
        target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.target = target
        self.session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.width = width
        for method in ("Page.enable", "Runtime.enable", "Log.enable", "Network.enable"):
            self.call(method)
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        if not scripts:
            self.call("Emulation.setScriptExecutionDisabled", {"value": True})
        self.call("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH_VIOLATIONS})
        self.url = None

    def call(self, method, params=None, timeout=60):
        return self.browser.call(method, params, session=self.session, timeout=timeout)

    def open(self, path, timeout=60):
        """Loads a file and waits for its load event."""
        self.url = "file://" + os.path.abspath(path)
        self.call("Page.navigate", {"url": self.url})
        self.browser.wait_event(self.session, "Page.loadEventFired", timeout)

    def evaluate(self, expression, timeout=60):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True}, timeout=timeout)
        if "exceptionDetails" in result:
            raise BrowserError("%s: %s" % (expression[:80], result["exceptionDetails"]))
        return result["result"].get("value")

    def wait_for(self, expression, timeout=60, what=None):
        """Waits until expression is true in the page; its last value otherwise fails."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError("in time: %s" % (what or expression))
            time.sleep(0.05)

    def errors(self):
        """Console errors, uncaught exceptions and log entries of level error, as texts."""
        found = []
        for e in self.browser.events(self.session):
            p = e.get("params", {})
            if e["method"] == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
                words = (str(a.get("value", a.get("description"))) for a in p.get("args", []))
                found.append("console: " + " ".join(words))
            elif e["method"] == "Runtime.exceptionThrown":
                found.append("exception: %s" % p.get("exceptionDetails", {}).get("exception", {}).get("description"))
            elif e["method"] == "Log.entryAdded" and p.get("entry", {}).get("level") == "error":
                found.append("log: %s" % p["entry"].get("text"))
        return found

    def requests(self):
        """Every request the page attempted, other than the file it was opened on."""
        urls = {}
        for e in self.browser.events(self.session):
            p = e.get("params", {})
            if e["method"] == "Network.requestWillBeSent":
                urls[p["requestId"]] = p["request"]["url"]
        failed = ["%s (failed: %s)" % (urls.get(e["params"]["requestId"], e["params"]["requestId"]),
                                       e["params"].get("errorText"))
                  for e in self.browser.events(self.session) if e["method"] == "Network.loadingFailed"]
        return [u for u in urls.values() if u != self.url] + [f for f in failed if not f.startswith(self.url + " ")]

    def violations(self):
        return self.evaluate("window.__violations || []")

    def screenshot(self, path, selector=None):
        """A PNG of the whole page, as tall as it is (up to 16000 pixels), or of the element that
        selector finds."""
        height = self.evaluate("Math.ceil(document.documentElement.scrollHeight)")
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": self.width, "height": max(200, min(int(height), 16000)), "deviceScaleFactor": 1,
                   "mobile": False})
        params = {"format": "png", "captureBeyondViewport": False}
        if selector:
            box = self.evaluate("(function (r) { return [r.left + scrollX, r.top + scrollY, r.width, r.height]; })"
                                "(document.querySelector(%s).getBoundingClientRect())" % json.dumps(selector))
            params["clip"] = {"x": box[0], "y": box[1], "width": max(1, box[2]), "height": max(1, min(box[3], 16000)),
                              "scale": 1}
        data = self.call("Page.captureScreenshot", params)["data"]
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path

    def close(self):
        try:
            self.browser.call("Target.closeTarget", {"targetId": self.target}, timeout=10)
        except BrowserError:
            pass
