#!/usr/bin/env python3
"""sweep.py -- the fault sweep: each scenario runs once clean, which counts how often every point
of failure is passed, then once for every point and pass with only that one pass failing; every
run is checked against the invariants, and the table gives point, passes, runs and outcomes.

  python3 sweep.py BUILD [--first N] [--spread N] [--jobs N] [--scenario NAME]... [--point PREFIX]...
  python3 sweep.py BUILD --clean     each scenario once without a failure: checks the sweep itself

BUILD is a build with KORRIN_FAULTS (a sanitizer build is best: a run's report is a crash).
Passes 1 to --first of each point fail in turn, then --spread passes spaced out over the rest.
Exit status 0 when no run broke an invariant, 1 otherwise, 2 when the sweep cannot run.

The invariants, for every run:
  hang      the run ends within 10 s of its clean time; Stop and close take at most 1 s
  crash     the exit status is one the program documents, and no sanitizer reports
  damaged   a replaced file is the old one or the whole new one, a saved document is absent or
            what the device sent, the record's lines all parse and none is cut
  silent    a failure shows its box (korrin-exchange: its line on standard error), and a run whose
            output could not be written does not exit 0
  unusable  in the window, Start, a request and Stop work again after the failure
"""
import argparse
import concurrent.futures
import errno
import json
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from pki import make_pki  # noqa: E402  (tests/pki.py, shared with the other suites)

SOURCE = os.path.dirname(os.path.dirname(HERE))
POINT = re.compile(r'(?:fiu_do_on|fiu_return_on|KORRIN_FAIL_WITH_ERRNO)\(\s*"([^"]+)"')
VIOLATIONS = ("hang", "crash", "damaged", "silent", "unusable", "broken")
OUTCOMES = ("ok", "reported", "unreached") + VIOLATIONS
SANITIZER_EXIT = 86
SANITIZER_TEXT = re.compile(rb"AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:")
HANG_MARGIN_S = 10.0
STOP_LIMIT_S = 1.0
# What korrin-exchange writes between its close and its summary: the last saved document, the
# record's last lines and the JUnit report, each put on the disk (fsync) before it is renamed.
# About 20 ms on an idle machine; a busy disk and a busy processor stretch each flush.
OUTPUT_WRITE_S = 1.0
EXCHANGE_STATUSES = {0, 1, 2, 3}  # korrin-exchange --help: 64 and 130 need a wrong call or a signal
# Other codes a call really gives, each swept as a row of its own beside the point's usual one:
# "would block" where a non-blocking call may say so, the peer's reset where a peer may cause it.
VARIANTS = {
    "posix/socket/accept": [errno.EAGAIN],
    "posix/socket/recv": [errno.EAGAIN, errno.ECONNRESET],
    "posix/socket/recvfrom": [errno.EAGAIN],
    "posix/socket/send": [errno.EAGAIN, errno.ECONNRESET],
    "posix/file/write": [errno.EIO],
}

REQUEST = b'<?xml version="1.0" encoding="UTF-8"?>\n<REQUEST>\n  <TD/>\n  <CMD>STATUS</CMD>\n</REQUEST>\n'
# Longer than the text the console first holds for showing a document (16 KiB), so that showing
# it takes memory sized by the wire.
ANSWER = (b'<?xml version="1.0" encoding="UTF-8"?>\n<ANSWER>\n<STATE>ready</STATE>\n' +
          b"".join(b"<ITEM n=\"%d\">value %d</ITEM>\n" % (i, i) for i in range(800)) + b"</ANSWER>")
DOCUMENTS = {"ONE": b'<?xml version="1.0" encoding="UTF-8"?>\n<ONE><N>1</N></ONE>',
             "TWO": b'<?xml version="1.0" encoding="UTF-8"?>\n<TWO><N>2</N></TWO>',
             "THREE": b'<?xml version="1.0" encoding="UTF-8"?>\n<THREE><N>3</N></THREE>'}
OLD_SAVE = b"<OLD>the file Save replaces</OLD>\r\n"


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Run:
    """One run of a scenario: its folder, its processes, what it found."""

    def __init__(self, sweep, fault, timeout):
        self.sweep = sweep
        self.fault = fault
        self.timeout = timeout
        self.dir = tempfile.mkdtemp(prefix="run-", dir=sweep.work)
        self.report = os.path.join(self.dir, "points.txt")
        self.procs = []
        self.violations = []
        self.told = []       # what the program showed of a failure
        self.elapsed = 0.0

    def env(self, program):
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = "exitcode=%d:detect_leaks=1:abort_on_error=0" % SANITIZER_EXIT
        env["UBSAN_OPTIONS"] = "exitcode=%d:print_stacktrace=1:halt_on_error=1" % SANITIZER_EXIT
        env["QT_QPA_PLATFORM"] = "offscreen"
        env.pop("KORRIN_FAULT", None)
        if program:
            env["KORRIN_FAULT_POINTS"] = ",".join(self.sweep.points)
            env["KORRIN_FAULT_REPORT"] = self.report
            if self.fault:
                name, k, code = self.fault
                env["KORRIN_FAULT"] = "%s:%d" % (name, k) + (":%d" % code if code else "")
        return env

    def violate(self, kind, text):
        self.violations.append((kind, text))

    def start(self, args, program=False, **kw):
        p = subprocess.Popen(args, env=self.env(program), stdin=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def device(self, *args):
        """korrin-device listening on a port of the system's choice; returns its port."""
        d = self.start([self.sweep.device, "--listen", "127.0.0.1:0", *args],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = d.stdout.readline()
        m = re.search(rb"listening on 127\.0\.0\.1:(\d+)", line)
        if not m:
            raise RuntimeError("korrin-device did not tell its port: %r" % line)
        return int(m.group(1))

    def program(self, args):
        """The program under test, its standard output read line by line with the time of each."""
        p = self.start(args, program=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        p.lines = queue.Queue()
        p.stamped = []
        p.err = b""

        def out():
            for line in p.stdout:
                p.stamped.append((time.monotonic(), line))
                p.lines.put(line)

        def err():
            p.err = p.stderr.read()

        p.readers = [threading.Thread(target=out, daemon=True), threading.Thread(target=err, daemon=True)]
        for t in p.readers:
            t.start()
        return p

    def finish(self, p, started):
        """Waits for the program within the run's time; a hang is killed. The exit status, or None."""
        left = self.timeout - (time.monotonic() - started)
        try:
            p.wait(timeout=max(left, 0.1))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            self.violate("hang", "still running %.1f s after its start" % self.timeout)
            status = None
        else:
            status = p.returncode
        for t in p.readers:
            t.join(5)
        self.elapsed = time.monotonic() - started
        if status is not None:
            if SANITIZER_TEXT.search(p.err):
                first = SANITIZER_TEXT.search(p.err)
                self.violate("crash", "sanitizer: " + p.err[first.start():first.start() + 300].decode(errors="replace"))
            elif status < 0:
                self.violate("crash", "signal %d" % -status)
            elif status == SANITIZER_EXIT:
                self.violate("crash", "sanitizer exit status")
        return status

    def output(self, p):
        return b"".join(line for _, line in p.stamped).decode(errors="replace")

    def errors(self, p):
        """The program's lines on standard error: what it showed."""
        text = p.err.decode(errors="replace")
        cut = SANITIZER_TEXT.search(p.err)
        if cut:
            text = p.err[:cut.start()].decode(errors="replace")
        return [l for l in text.splitlines() if l.strip() and not l.startswith("=")]

    def points(self):
        fired, counts = None, {}
        try:
            with open(self.report) as f:
                for line in f:
                    parts = line.split()
                    if parts[:1] == ["fired"]:
                        fired = (parts[1], int(parts[2]))
                    elif parts[:1] == ["pass"]:
                        counts[parts[1]] = counts.get(parts[1], 0) + int(parts[2])
        except FileNotFoundError:
            pass
        return fired, counts

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
            for stream in (p.stdout, p.stderr):
                if stream:
                    stream.close()
        shutil.rmtree(self.dir, ignore_errors=True)


# --- Checks shared by the korrin-exchange scenarios ------------------------------------------------


def check_exit(run, status, p):
    if status is not None and status >= 0 and status != SANITIZER_EXIT and status not in EXCHANGE_STATUSES:
        run.violate("crash", "exit status %d is not documented" % status)
    errors = run.errors(p)
    run.told.extend(errors)
    if status not in (None, 0) and not errors:
        run.violate("silent", "exit status %s with nothing on standard error" % status)


def check_stop_time(run, p):
    """korrin-exchange closes the window before its summary, and writes its last outputs: the
    summary follows the line before it within the time of a close and those writes."""
    lines = p.stamped
    for i, (t, line) in enumerate(lines):
        if line.startswith(b"summary ") and i > 0:
            took = t - lines[i - 1][0]
            if took > STOP_LIMIT_S + OUTPUT_WRITE_S:
                run.violate("hang", "the close and the last writes before the summary took %.2f s" % took)


def check_record(run, path, complete):
    """Every line parses and none is cut. complete: the lines the whole run writes (dir, root),
    without the summary, which comes last with the exit status."""
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        data = f.read()
    if data and not data.endswith(b"\n"):
        run.violate("damaged", "the record ends in a cut line: %r" % data[-60:])
    lines = []
    for n, text in enumerate(data.splitlines(), 1):
        try:
            lines.append(json.loads(text))
        except ValueError:
            run.violate("damaged", "record line %d does not parse: %r" % (n, text[:80]))
            continue
        # Every peer is a device on loopback: a peer the run could not learn is no peer.
        peer = lines[-1].get("peer")
        if peer is not None and not re.fullmatch(r"127\.0\.0\.1:[1-9]\d*", str(peer)):
            run.violate("damaged", "record line %d names the peer %r" % (n, peer))
    return lines


def check_saved(run, scenario, folder, names):
    """Every saved document is absent or one the device sent, as Save writes it (the clean run
    tells how that reads); no other file is there, a temporary one neither."""
    if not os.path.isdir(folder):
        return
    for name in sorted(os.listdir(folder)):
        if name not in names:
            run.violate("damaged", "an unexpected file in the --save folder: " + name)
            continue
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        if run.fault is None:
            scenario.saved.add(data)
        elif data not in scenario.saved:
            run.violate("damaged", "%s is not a document the device sent (%d bytes)" % (name, len(data)))


def check_junit(run, path):
    """A JUnit report is absent or whole: it parses as XML."""
    if not os.path.exists(path):
        return
    import xml.dom.minidom
    try:
        xml.dom.minidom.parse(path)
    except Exception as e:  # any parse failure is a cut or damaged file
        run.violate("damaged", "the JUnit report does not parse: %s" % e)


def check_exchange_outputs(run, status, p, outputs, summary, record_lines, saved):
    """A run that exits 0 wrote all its outputs: the summary, the record's lines and the saved
    files. outputs: what the run was asked to write."""
    out = run.output(p)
    if status != 0:
        return
    if summary not in out:
        run.violate("silent", "exit status 0 without the summary %r" % summary)
    if "record" in outputs:
        lines = check_record(run, outputs["record"], None) or []
        got = [(l.get("dir"), l.get("root", l.get("event"))) for l in lines]
        if got[:-1] != record_lines or not lines or lines[-1].get("event") != "summary":
            run.violate("silent", "exit status 0 with an incomplete record: %s" % got)
    if "save" in outputs:
        names = sorted(os.listdir(outputs["save"])) if os.path.isdir(outputs["save"]) else []
        if names != saved:
            run.violate("silent", "exit status 0 with saved files %s, not %s" % (names, saved))
    if "junit" in outputs:
        import xml.dom.minidom
        try:
            cases = len(xml.dom.minidom.parse(outputs["junit"]).getElementsByTagName("testcase"))
        except Exception:  # absent or damaged, with exit status 0
            cases = -1
        if cases != len(saved):
            run.violate("silent", "exit status 0 with a JUnit report of %d cases, not %d" % (cases, len(saved)))


# --- The scenarios ----------------------------------------------------------------------------------


class Scenario:
    name = ""

    def __init__(self, sweep):
        self.sweep = sweep
        self.saved = set()  # the documents as the clean run saved them

    def run(self, run):
        raise NotImplementedError


class Client(Scenario):
    """korrin-exchange as client: three requests to korrin-device, each answer saved and recorded."""
    name = "client"

    def run(self, run):
        port = run.device("--quiet", "--reply", self.sweep.files["answer"])
        save, record = os.path.join(run.dir, "saved"), os.path.join(run.dir, "record.jsonl")
        junit = os.path.join(run.dir, "report.xml")
        outputs = {"save": save, "record": record, "junit": junit}
        # Each output the run writes, and its own check; a new one is one more line here.
        checks = [
            (["--save", save], lambda: check_saved(run, self, save, ["0001.xml", "0002.xml", "0003.xml"])),
            (["--record", record], lambda: check_record(run, record, None)),
            (["--junit", junit], lambda: check_junit(run, junit)),
        ]
        args = [self.sweep.exchange, "--connect", "127.0.0.1:%d" % port, "--send", self.sweep.files["request"],
                "--repeat", "3", "--timeout", "3000"]
        for extra, _ in checks:
            args += extra
        started = time.monotonic()
        p = run.program(args)
        status = run.finish(p, started)
        check_exit(run, status, p)
        check_stop_time(run, p)
        for _, check in checks:
            check()
        check_exchange_outputs(run, status, p, outputs, "summary sent 3 received 3 missing 0",
                               [("event", "connected")] + [("out", "REQUEST"), ("in", "ANSWER")] * 3,
                               ["0001.xml", "0002.xml", "0003.xml"])


class Server(Scenario):
    """korrin-exchange --listen: a device connects and sends a document; a second one replaces it,
    sends its own and ends; a third one connects and sends its own."""
    name = "listen"
    tls = False

    def tls_args(self, server):
        f = self.sweep.files
        if not self.tls:
            return []
        if server:
            return ["--tls", "--protocol", "TLS12", "--cert", f["server.pem"], "--key", f["server.key"], "--ca", f["ca.pem"]]
        return ["--tls", "--cert", f["client.pem"], "--key", f["client.key"], "--ca", f["ca.pem"]]

    def connect_device(self, run, port, document, p, deadline):
        """Starts a device that connects to the exchange and sends its document; returns it once
        the exchange has taken its connection, or once it ended some other way (the exchange
        refused it and said so). A device that came before the exchange listened is started again."""
        while time.monotonic() < deadline and p.poll() is None:
            taken = self.connections(p)
            d = run.start([self.sweep.device, "--connect", "127.0.0.1:%d" % port, "--quiet",
                           "--send", self.sweep.files[document], *self.tls_args(False)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            while time.monotonic() < deadline and d.poll() is None and p.poll() is None:
                if self.connections(p) > taken:
                    return d  # connected, and being served
                time.sleep(0.02)
            if d.poll() is None:
                return d  # the exchange ended, or the run's time is up: the checks say which
            if b"connect failed" not in d.stderr.read():
                return d  # it ran and ended: the exchange took it, or refused it
            time.sleep(0.05)
        return None

    @staticmethod
    def connections(p):
        return sum(1 for _, line in list(p.stamped) if b" event connected " in line)

    def wait_line(self, p, pattern, deadline):
        """Waits for the exchange's line, until it ends or the run's time is up; the exchange's own
        time-out bounds the wait for a document that does not come."""
        while time.monotonic() < deadline:
            if any(re.search(pattern, line) for _, line in list(p.stamped)):
                return True
            if p.poll() is not None:
                return False
            time.sleep(0.02)
        return False

    def run(self, run):
        port = free_port()
        save, record = os.path.join(run.dir, "saved"), os.path.join(run.dir, "record.jsonl")
        outputs = {"save": save, "record": record}
        args = [self.sweep.exchange, "--listen", str(port), "--first", "3", "--timeout", "4000",
                "--save", save, "--record", record, *self.tls_args(True)]
        started = time.monotonic()
        p = run.program(args)
        deadline = started + run.timeout
        # Each device comes once the exchange has the document of the one before. The second one
        # ends once its document is in (it is this sweep's own process); the third one may find
        # its end seen or not yet: either way it replaces the second.
        if self.connect_device(run, port, "ONE", p, deadline):
            self.wait_line(p, rb" in \d+ ONE", deadline)
            two = self.connect_device(run, port, "TWO", p, deadline)
            if two:
                self.wait_line(p, rb" in \d+ TWO", deadline)
                if two.poll() is None:
                    two.kill()
                two.wait()
            self.connect_device(run, port, "THREE", p, deadline)
        status = run.finish(p, started)
        check_exit(run, status, p)
        check_stop_time(run, p)
        names = ["0001.xml", "0002.xml", "0003.xml"]
        check_saved(run, self, save, names)
        check_record(run, record, None)
        connected = [("event", "connected")] + ([("event", "tls")] if self.tls else [])
        record_lines = connected + [("in", "ONE")] + connected + [("in", "TWO")] + connected + [("in", "THREE")]
        check_exchange_outputs(run, status, p, outputs, "summary sent 0 received 3 missing 0", record_lines, names)


class ServerTls(Server):
    """The same over TLS: the devices show client certificates, verified against the CA."""
    name = "listen-tls"
    tls = True


class Discovery(Scenario):
    """korrin-exchange --discover while two devices announce themselves."""
    name = "discover"

    def run(self, run):
        port = free_port(socket.SOCK_DGRAM)
        for n in (7, 8):
            run.start([self.sweep.device, "--announce", "127.0.0.1:%d" % port, "--from", "127.0.0.%d" % n,
                       "--fr", "KF-%d" % n, "--sn", "%d00%d" % (n, n), "--every", "100", "--quiet"],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started = time.monotonic()
        p = run.program([self.sweep.exchange, "--discover", str(port), "--for", "1500"])
        status = run.finish(p, started)
        check_exit(run, status, p)
        if status == 0:
            listed = sorted(line.split("\t")[0] for line in run.output(p).splitlines() if "\t" in line)
            if listed != ["127.0.0.7", "127.0.0.8"] and not run.errors(p):
                run.violate("silent", "exit status 0 listing %s, with nothing on standard error" % listed)


class Window(Scenario):
    """The window on the offscreen platform: tests/faults/window_journey.cpp."""
    name = "window"

    def run(self, run):
        port = run.device("--quiet", "--reply", self.sweep.files["answer"])
        target = os.path.join(run.dir, "answer-saved.xml")
        with open(target, "wb") as f:
            f.write(OLD_SAVE)
        args = [self.sweep.journey, str(port), self.sweep.files["request"], target]
        if run.fault:
            args.append(self.sweep.files["window-saved"])
        started = time.monotonic()
        p = run.program(args)
        status = run.finish(p, started)
        if run.fault is None and os.path.exists(target):
            # What Save writes of the answer, for the runs with a failure to compare.
            shutil.copy(target, self.sweep.files.setdefault("window-saved", os.path.join(self.sweep.work, "window-saved.xml")))
        out = run.output(p)
        for line in out.splitlines():
            m = re.match(r"violation: (\w+) (.*)", line)
            if m:
                run.violate(m.group(1) if m.group(1) in VIOLATIONS else "broken", m.group(2))
            elif " reported: " in line:
                run.told.append(line)
        if status is not None and status not in (0, 1, SANITIZER_EXIT) and status >= 0:
            run.violate("crash", "exit status %d" % status)
        if status == 1 and not any(l.startswith("violation:") for l in out.splitlines()):
            run.violate("broken", "exit status 1 without a violation line")
        if status is not None and "journey " not in out:
            run.violate("crash", "the journey ended before its last line")


SCENARIOS = [Client, Server, ServerTls, Discovery, Window]


# --- The sweep -------------------------------------------------------------------------------------


class Sweep:
    def __init__(self, build, jobs):
        self.build = os.path.abspath(build)
        self.exchange = os.path.join(self.build, "korrin-exchange")
        self.device = os.path.join(self.build, "korrin-device")
        self.journey = os.path.join(self.build, "tests", "window_journey")
        self.jobs = jobs
        self.work = tempfile.mkdtemp(prefix="korrin-fault-sweep-")
        self.files = {}
        self.points = find_points()
        self.write("request", "request.xml", REQUEST)
        self.write("answer", "answer.xml", ANSWER)
        for root, text in DOCUMENTS.items():
            self.write(root, root.lower() + ".xml", text)
        self.files.update(make_pki(self.work, "Sweep CA", ("server", "client")))

    def write(self, key, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        self.files[key] = path

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def once(self, scenario, fault, timeout):
        run = Run(self, fault, timeout)
        try:
            scenario.run(run)
            fired, counts = run.points()
            return run.violations, run.told, fired, counts, run.elapsed
        finally:
            run.close()


def find_points():
    """The names of the points of failure in the console's sources."""
    names = set()
    for folder in ("app", "connection", "discovery", "exchange", "platform", "requests"):
        for root, _, files in os.walk(os.path.join(SOURCE, folder)):
            for name in files:
                if name.endswith((".cpp", ".h")):
                    with open(os.path.join(root, name), encoding="utf-8") as f:
                        names.update(POINT.findall(f.read()))
    return sorted(names)


def outcome_of(violations, told, fired):
    if violations:
        for kind in VIOLATIONS:
            if any(k == kind for k, _ in violations):
                return kind
    if not fired:
        return "unreached"
    return "reported" if told else "ok"


def passes_to_fail(count, first, spread):
    ks = list(range(1, min(count, first) + 1))
    if count > first and spread > 0:
        step = (count - first) / spread
        ks += sorted({first + max(1, round(step * (i + 1))) for i in range(spread)})
    return ks


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--first", type=int, default=20, help="passes failed one by one from the first (20)")
    ap.add_argument("--spread", type=int, default=10, help="passes failed spaced out over the rest (10)")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--scenario", action="append", choices=[s.name for s in SCENARIOS])
    ap.add_argument("--point", action="append", help="only the points whose names start so")
    ap.add_argument("--clean", action="store_true", help="each scenario once, without a failure")
    ap.add_argument("--verbose", action="store_true", help="a line for every run")
    a = ap.parse_args()

    sweep = Sweep(a.build, a.jobs)
    scenarios = [s(sweep) for s in SCENARIOS if not a.scenario or s.name in a.scenario]
    began = time.monotonic()
    broken = 0
    totals = {}
    try:
        for scenario in scenarios:
            violations, told, _, counts, elapsed = sweep.once(scenario, None, 120)
            print("%s: clean run %.1f s, %d points passed" % (scenario.name, elapsed, len(counts)), flush=True)
            if a.verbose:
                print("  " + ", ".join("%s %d" % (n, counts[n]) for n in sorted(counts)), flush=True)
            for kind, text in violations:
                print("  clean run: %s: %s" % (kind, text), flush=True)
            if violations:
                broken += 1
                continue
            if a.clean:
                continue
            timeout = elapsed + HANG_MARGIN_S
            # A row per point and error code: the point's usual code, then its variants.
            rows = {}
            for n in sorted(counts):
                if a.point and not any(n.startswith(p) for p in a.point):
                    continue
                rows[n] = (n, None)
                for code in VARIANTS.get(n, []):
                    rows["%s %s" % (n, errno.errorcode[code])] = (n, code)
            points = list(rows)
            counts = {row: counts[name] for row, (name, _) in rows.items()}
            jobs = [(row, k) for row in points for k in passes_to_fail(counts[row], a.first, a.spread)]
            table = {n: dict.fromkeys(OUTCOMES, 0) for n in points}
            with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
                futures = {pool.submit(sweep.once, scenario, rows[row][:1] + (k,) + rows[row][1:], timeout): (row, k)
                           for row, k in jobs}
                for future in concurrent.futures.as_completed(futures):
                    name, k = futures[future]
                    v, t, fired, _, took = future.result()
                    outcome = outcome_of(v, t, fired)
                    table[name][outcome] += 1
                    if outcome in VIOLATIONS:
                        broken += 1
                    if outcome in VIOLATIONS or a.verbose:
                        print("  %s pass %d: %s (%.1f s)%s%s" % (name, k, outcome, took,
                              "".join("\n    %s: %s" % vt for vt in v),
                              "".join("\n    told: %s" % line for line in t) if a.verbose else ""), flush=True)
            print_table(scenario.name, points, counts, table)
            for n in points:
                row = totals.setdefault(n, dict.fromkeys(OUTCOMES, 0))
                row["passes"] = row.get("passes", 0) + counts[n]
                for o in OUTCOMES:
                    row[o] += table[n][o]
        if not a.clean and len(scenarios) > 1:
            print_table("all scenarios", sorted(totals), {n: totals[n]["passes"] for n in totals}, totals)
    finally:
        sweep.close()
    print("sweep: %.0f s, %s" % (time.monotonic() - began,
          "every run kept the invariants" if not broken else "%d runs broke an invariant" % broken), flush=True)
    return 1 if broken else 0


def print_table(title, points, counts, table):
    columns = ("runs",) + OUTCOMES
    width = max([len(n) for n in points] + [len("point")])
    print("\n%s\n%-*s %7s %s" % (title, width, "point", "passes", " ".join("%9s" % c for c in columns)))
    total = dict.fromkeys(columns, 0)
    for n in points:
        runs = sum(table[n][o] for o in OUTCOMES)
        cells = [runs] + [table[n][o] for o in OUTCOMES]
        for c, v in zip(columns, cells):
            total[c] += v
        print("%-*s %7d %s" % (width, n, counts[n], " ".join("%9d" % v for v in cells)))
    print("%-*s %7s %s\n" % (width, "total", "", " ".join("%9d" % total[c] for c in columns)), flush=True)


if __name__ == "__main__":
    sys.exit(main())
