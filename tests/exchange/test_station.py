"""korrin-exchange from outside as a test runner for many units: station runs over a units table
or the units that announce themselves, against korrin-device --fleet on loopback; measurements
with limits and {{NAME}} variables in plain runs against one korrin-device.

Run by CTest as: python3 test_station.py BUILD_DIR [pytest arguments]
"""
import csv
import json
import os
import pty
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ElementTree

import pytest

BUILD = os.environ.get("KORRIN_BUILD", "build")
DEVICE = os.path.join(BUILD, "korrin-device")
EXCHANGE = os.path.join(BUILD, "korrin-exchange")
REQUEST = b'<?xml version="1.0" encoding="UTF-8"?>\n<REQUEST>\n  <TD/>\n  <CMD>STATUS</CMD>\n</REQUEST>\n'
# What a good unit answers: its own serial number and a supply voltage inside 4.75 to 5.25 V.
GOOD = b"<ANSWER><SN>{{SN}}</SN><V>5.0</V></ANSWER>"
# The checks and the measurement every station run here puts to each unit.
ASKS = ["--check", "/ANSWER/SN = '{{SN}}'", "--measure", "supply=/ANSWER/V", "--unit", "V",
        "--low", "4.75", "--high", "5.25"]
UNIT_LINE = re.compile(r"(\d\d:\d\d:\d\d\.\d{3}) unit (\S+) (\S+) (passed|failed|missing|error) (\d+\.\d) s(?:: (.*))?")
SUMMARY = re.compile(r"station units (\d+) passed (\d+) failed (\d+) missing (\d+) error (\d+) in \d+\.\d s")


def left(deadline):
    return max(0.0, deadline - time.monotonic())


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_record(path):
    """Every line of a record, parsed; fails the test on a line that does not parse."""
    with open(path, "rb") as f:
        data = f.read()
    assert data == b"" or data.endswith(b"\n"), "the record ends with a whole line: %r" % data[-80:]
    return [json.loads(line) for line in data.decode("utf-8").splitlines()]


class Lines:
    """A pipe read line by line with deadlines, straight from its descriptor: a buffered reader
    could hold lines that select does not see."""

    def __init__(self, pipe):
        self.fd = pipe.fileno()
        self.text = b""
        self.ended = False

    def next(self, deadline, what):
        while b"\n" not in self.text:
            assert not self.ended, "the output ended before %s: %r" % (what, self.text)
            ready, _, _ = select.select([self.fd], [], [], left(deadline))
            assert ready, "in time: %s (so far %r)" % (what, self.text)
            chunk = os.read(self.fd, 65536)
            self.ended = not chunk
            self.text += chunk
        line, self.text = self.text.split(b"\n", 1)
        return line.decode()

    def rest(self, deadline):
        while not self.ended:
            ready, _, _ = select.select([self.fd], [], [], left(deadline))
            assert ready, "the output ends in time"
            chunk = os.read(self.fd, 65536)
            self.ended = not chunk
            self.text += chunk
        return self.text.decode()


class Programs:
    """The programs a test starts, each in a session of its own so that a station that has to be
    ended takes the unit runs it started with it; all of them end with the test."""

    def __init__(self):
        self.started = []

    def start(self, args, **kw):
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        p = subprocess.Popen(args, start_new_session=True, **kw)
        self.started.append(p)
        return p

    def device(self, *args, listening=1):
        """korrin-device (a fleet, or one device) and the (host, port) of each unit it says
        listens."""
        d = self.start([DEVICE, "--quiet", *args])
        lines = Lines(d.stdout)
        deadline = time.monotonic() + 20
        units = []
        while len(units) < listening:
            line = lines.next(deadline, "korrin-device tells where unit %d listens" % len(units))
            host, port = re.fullmatch(r"listening on (127\.[0-9.]+):(\d+)", line).groups()
            units.append((host, int(port)))
        return d, units

    def run(self, args, timeout=60, **kw):
        """A program run to its end: (exit status, standard output, standard error)."""
        p = self.start(args, **kw)
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            pytest.fail("%s did not end within %d s" % (args[:3], timeout))
        return p.returncode, (out or b"").decode(), (err or b"").decode()

    def end(self):
        for p in self.started:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            p.communicate()


@pytest.fixture
def programs():
    p = Programs()
    yield p
    p.end()


def station(programs, *args, timeout=60, **kw):
    return programs.run([EXCHANGE, *args], timeout=timeout, **kw)


def write(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


def unit_line(line):
    """One unit line's parts: the clock, name, address, outcome, seconds and reason."""
    m = UNIT_LINE.fullmatch(line)
    assert m, "a unit line: %r" % line
    return m


def unit_lines(out):
    """The unit lines of a station's output, by unit name: (address, outcome, seconds, reason)."""
    units = {}
    for line in out.splitlines():
        m = UNIT_LINE.fullmatch(line)
        if m:
            assert m.group(2) not in units, "one line per unit: %s" % line
            units[m.group(2)] = (m.group(3), m.group(4), float(m.group(5)), m.group(6))
    return units


def summary(out):
    """The station's last line, as (units, passed, failed, missing, error)."""
    last = out.splitlines()[-1]
    m = SUMMARY.fullmatch(last)
    assert m, last
    return tuple(int(n) for n in m.groups())


def junit_suites(path):
    """The station report's suites by name: (properties, [(case, failure or error message)])."""
    root = ElementTree.parse(path).getroot()
    assert root.tag == "testsuites"
    suites = {}
    for suite in root.findall("testsuite"):
        properties = suite.find("properties")
        props = {p.get("name"): p.get("value") for p in properties.findall("property")}
        cases = []
        for case in suite.findall("testcase"):
            bad = case.find("failure") if case.find("failure") is not None else case.find("error")
            cases.append((case.get("name"), bad.get("message") if bad is not None else None))
        assert suite.get("name") not in suites
        suites[suite.get("name")] = (props, cases)
    return suites


# --- Station runs over a fleet ---------------------------------------------------------------------

# What each kind of unit answers, or how it fails, and what the station makes of it.
KINDS = {
    "pass": "passed",
    "mute": "missing",         # connected, never answers
    "down": "error",           # refuses the connection
    "wrong-sn": "failed",      # answers with another serial number: the check fails
    "low": "failed",           # answers 4.61 V: the measurement fails
}


def fleet_args(tmp_path, kinds):
    """korrin-device's arguments for a fleet whose unit i is of kinds[i]."""
    args = ["--fleet", str(len(kinds)), "--listen", "127.0.0.1:0", "--reply", write(tmp_path, "good.xml", GOOD)]
    replies = {"wrong-sn": write(tmp_path, "wrong-sn.xml", b"<ANSWER><SN>XX1</SN><V>5.0</V></ANSWER>"),
               "low": write(tmp_path, "low.xml", b"<ANSWER><SN>{{SN}}</SN><V>4.61</V></ANSWER>")}
    for kind in ("mute", "down", "wrong-sn", "low"):
        indexes = ",".join(str(i) for i, k in enumerate(kinds) if k == kind)
        if indexes and kind in replies:
            args += ["--fleet-reply", "%s=%s" % (indexes, replies[kind])]
        elif indexes:
            args += ["--fleet-" + kind, indexes]
    return args


def expected_reason(kind, sn, host, port):
    """The reason a unit line gives for a unit of this kind: a text, a pattern, or None."""
    return {
        "pass": None,
        "mute": 'missing: step "status.xml": 1 of 1 answer did not arrive within 2000 ms',
        "down": re.compile(r".*\b%s:%d\b.*" % (re.escape(host), port)),
        "wrong-sn": 'check failed: step "status.xml" answer 1: /ANSWER/SN = \'%s\' (/ANSWER/SN is "XX1")' % sn,
        "low": 'measure failed: step "status.xml" answer 1: supply is 4.61 V, limits 4.75 to 5.25 V',
    }[kind]


@pytest.mark.parametrize("kinds, status", [
    (["pass", "pass", "pass"], 0),
    (["pass", "wrong-sn", "low"], 4),
    (["pass", "mute", "wrong-sn"], 1),
    (["pass", "pass", "mute", "down", "wrong-sn", "low"], 2),
], ids=["all-pass-0", "failed-4", "missing-beats-failed-1", "every-fault-error-beats-all-2"])
def test_each_units_outcome_from_a_table(programs, tmp_path, kinds, status):
    table = str(tmp_path / "units.csv")
    _, units = programs.device(*fleet_args(tmp_path, kinds), "--fleet-csv", table,
                               listening=len(kinds) - kinds.count("down"))
    port = units[0][1]
    request = write(tmp_path, "status.xml", REQUEST)
    junit, records, saved = tmp_path / "station.xml", tmp_path / "records", tmp_path / "saved"
    code, out, err = station(programs, "--units", table, "--send", request, *ASKS, "--timeout", "2000",
                             "--junit", str(junit), "--record", str(records), "--save", str(saved))
    assert code == status, (out, err)
    assert err == ""
    lines = unit_lines(out)
    suites = junit_suites(junit)
    assert len(out.splitlines()) == len(kinds) + 1
    assert sorted(lines) == sorted(suites) == ["KS%d" % (100000 + i) for i in range(len(kinds))]
    for i, kind in enumerate(kinds):
        sn, host = "KS%d" % (100000 + i), "127.0.1.%d" % (i + 1)
        address, outcome, _, reason = lines[sn]
        assert (address, outcome) == (host, KINDS[kind]), sn
        wanted = expected_reason(kind, sn, host, port)
        if isinstance(wanted, re.Pattern):
            assert wanted.fullmatch(reason), reason
        else:
            assert reason == wanted, sn
        # The unit's suite: its own texts, then its cases; the first bad case says what the line says.
        props, cases = suites[sn]
        assert props == {"FR": "KF-1", "SN": sn, "VERSION": "1.0", "ADDRESS": host, "PORT": str(port)}
        assert cases
        messages = [message for _, message in cases if message is not None]
        assert (messages[0] if messages else None) == reason, sn
        # Its record is whole and ends with its summary; what it answered is in its save folder.
        record = read_record(records / (sn + ".jsonl"))
        assert record[-1]["event"] == "summary"
        answers = [l for l in record if l["dir"] == "in"]
        if kind in ("mute", "down"):
            assert answers == [] and os.listdir(saved / sn) == []
            continue
        assert [a["measurements"][0]["outcome"] for a in answers] == ["fail" if kind == "low" else "pass"]
        with open(saved / sn / "0001.xml", "rb") as f:
            assert (b"XX1" if kind == "wrong-sn" else sn.encode()) in f.read()
    counts = [list(KINDS[k] for k in kinds).count(o) for o in ("passed", "failed", "missing", "error")]
    assert summary(out) == (len(kinds), *counts)


@pytest.mark.parametrize("check", [
    "/ANSWER/V = '{{want}}'",
    "/ANSWER/V = {{want}}",
], ids=["as-text", "as-number"])
def test_table_with_extra_columns_and_no_serial_numbers(programs, tmp_path, check):
    """Only address is needed, in any column; an extra column is a variable of its unit, and a
    --var cannot take a unit's own names. Without a serial number a unit goes by ADDRESS:PORT."""
    _, units = programs.device("--fleet", "3", "--listen", "127.0.0.1:0", "--reply",
                               write(tmp_path, "v.xml", b"<ANSWER><V>5.{{N}}</V></ANSWER>"), listening=3)
    port = units[0][1]
    rows = [["want", "address", "port"]] + [[want, host, str(port)] for want, (host, _) in zip(["5.0", "5.1", "9"], units)]
    table = tmp_path / "units.csv"
    with open(table, "w", newline="") as t:
        csv.writer(t).writerows(rows)
    junit, records = tmp_path / "station.xml", tmp_path / "records"
    request = write(tmp_path, "status.xml", b'<?xml version="1.0"?>\n<REQUEST><TD/><W>{{want}}</W><A>{{ADDRESS}}</A></REQUEST>')
    code, out, err = station(programs, "--units", str(table), "--send", request, "--check", check, "--var", "PORT=1", "--var", "ADDRESS=127.0.0.1",
                             "--junit", str(junit), "--record", str(records))
    assert (code, err) == (4, ""), out
    names = ["127.0.1.%d:%d" % (i, port) for i in (1, 2, 3)]
    assert {name: (l[0], l[1], l[3]) for name, l in unit_lines(out).items()} == {
        names[0]: ("127.0.1.1", "passed", None),
        names[1]: ("127.0.1.2", "passed", None),
        names[2]: ("127.0.1.3", "failed",
                   'check failed: step "status.xml" answer 1: %s (/ANSWER/V is "5.2")' % check.replace("{{want}}", "9")),
    }
    assert summary(out) == (3, 2, 1, 0, 0)
    suites = junit_suites(junit)
    assert sorted(suites) == names
    assert suites[names[2]][0] == {"FR": "", "SN": "", "VERSION": "", "ADDRESS": "127.0.1.3", "PORT": str(port)}
    assert sorted(os.listdir(records)) == ["127.0.1.%d_%d.jsonl" % (i, port) for i in (1, 2, 3)]
    # The request files take the same values.
    for i, want in ((1, "5.0"), (3, "9")):
        sent = [l["document"] for l in read_record(records / ("127.0.1.%d_%d.jsonl" % (i, port))) if l["dir"] == "out"]
        assert len(sent) == 1 and "<W>%s</W><A>127.0.1.%d</A>" % (want, i) in sent[0]


@pytest.mark.parametrize("connect", [
    'connect: "{{ADDRESS}}:{{PORT}}"\n',
    "",
], ids=["scenario-connect", "default-connect"])
def test_station_runs_a_scenario_with_each_units_own_names(programs, tmp_path, connect):
    """A unit's own names win over the scenario's vars:; without a connect of its own the
    scenario goes to each unit's address and port."""
    _, units = programs.device("--fleet", "2", "--listen", "127.0.0.1:0", "--reply", write(tmp_path, "good.xml", GOOD),
                               listening=2)
    table = write(tmp_path, "units.csv", b"address,port,sn\n" + b"".join(
        b"%s,%d,KS%d\n" % (host.encode(), port, 100000 + i) for i, (host, port) in enumerate(units)))
    write(tmp_path, "status.xml", REQUEST)
    scenario = write(tmp_path, "unit.yaml", ('vars:\n  SN: "KS999"\n  ADDRESS: "127.0.0.1"\n%s'
                                             'steps:\n  - send: status.xml\n    checks: ["/ANSWER/SN = \'{{SN}}\'"]\n'
                                             % connect).encode())
    code, out, err = station(programs, "--units", table, "--scenario", scenario)
    assert (code, err) == (0, ""), out
    assert {sn: line[:2] for sn, line in unit_lines(out).items()} == {
        "KS100000": ("127.0.1.1", "passed"), "KS100001": ("127.0.1.2", "passed")}


def test_a_duplicate_serial_number_is_tested_under_a_name_of_its_own(programs, tmp_path):
    _, units = programs.device("--fleet", "2", "--listen", "127.0.0.1:0", listening=2)
    port = units[0][1]
    table = write(tmp_path, "units.csv", b"address,port,sn\n127.0.1.1,%d,KS7\n127.0.1.2,%d,KS7\n" % (port, port))
    junit, records, saved = tmp_path / "station.xml", tmp_path / "records", tmp_path / "saved"
    code, out, err = station(programs, "--units", table, "--send", write(tmp_path, "status.xml", REQUEST),
                             "--junit", str(junit), "--record", str(records), "--save", str(saved))
    assert code == 0, (out, err)
    lines = unit_lines(out)
    assert {name: line[:2] for name, line in lines.items()} == {
        "KS7": ("127.0.1.1", "passed"), "KS7-2": ("127.0.1.2", "passed")}
    assert [l for l in err.splitlines() if "duplicate serial number" in l] == [
        "korrin-exchange: duplicate serial number KS7: 127.0.1.2 after 127.0.1.1; its results are named KS7-2"]
    suites = junit_suites(junit)
    assert sorted(suites) == ["KS7", "KS7-2"]
    assert [suites[n][0]["ADDRESS"] for n in ("KS7", "KS7-2")] == ["127.0.1.1", "127.0.1.2"]
    assert [suites[n][0]["SN"] for n in ("KS7", "KS7-2")] == ["KS7", "KS7"]
    assert sorted(os.listdir(records)) == ["KS7-2.jsonl", "KS7.jsonl"]
    for name, host in (("KS7", "127.0.1.1"), ("KS7-2", "127.0.1.2")):
        assert {l.get("peer") for l in read_record(records / (name + ".jsonl"))} == {"%s:%d" % (host, port)}
        assert os.listdir(saved / name) == ["0001.xml"]
    assert summary(out) == (2, 2, 0, 0, 0)


def test_a_unit_past_its_time_is_ended_as_an_error(programs, tmp_path):
    _, units = programs.device("--fleet", "2", "--listen", "127.0.0.1:0", "--fleet-mute", "1", listening=2)
    table = write(tmp_path, "units.csv", b"address,port,sn\n%s,%d,A1\n%s,%d,A2\n" % (
        units[0][0].encode(), units[0][1], units[1][0].encode(), units[1][1]))
    junit = tmp_path / "station.xml"
    began = time.monotonic()
    code, out, err = station(programs, "--units", table, "--send", write(tmp_path, "status.xml", REQUEST),
                             "--timeout", "60000", "--unit-timeout", "3000", "--junit", str(junit))
    took = time.monotonic() - began
    assert (code, err) == (2, ""), out
    assert took < 30, "the unit's own time-out (60 s) did not end it"
    lines = unit_lines(out)
    reason = "ended after 3000 ms (--unit-timeout)"
    assert (lines["A1"][1], lines["A1"][3]) == ("passed", None)
    assert (lines["A2"][1], lines["A2"][3]) == ("error", reason)
    assert 3.0 <= lines["A2"][2] < 30
    assert summary(out) == (2, 1, 0, 0, 1)
    assert [m for _, m in junit_suites(junit)["A2"][1]] == [reason]


def test_ctrl_c_ends_the_running_units_and_starts_no_more(programs, tmp_path):
    """Two units pass, the next two hang when the interrupt comes, two more wait their turn."""
    table = str(tmp_path / "units.csv")
    programs.device("--fleet", "6", "--listen", "127.0.0.1:0", "--fleet-mute", "2-5", "--fleet-csv", table,
                    listening=6)
    junit, records = tmp_path / "station.xml", tmp_path / "records"
    p = programs.start([EXCHANGE, "--units", table, "--send", write(tmp_path, "status.xml", REQUEST),
                        "--jobs", "2", "--timeout", "60000", "--junit", str(junit), "--record", str(records)])
    out = Lines(p.stdout)
    deadline = time.monotonic() + 30
    passed = [unit_line(out.next(deadline, "unit line %d" % i)).group(2, 4) for i in (1, 2)]
    assert sorted(passed) == [("KS100000", "passed"), ("KS100001", "passed")]
    # The two hanging units have sent their request: both are well inside their runs.
    for sn in ("KS100002", "KS100003"):
        path = records / (sn + ".jsonl")
        while not (path.exists() and b'"dir":"out"' in path.read_bytes()):
            assert time.monotonic() < deadline, "%s sends its request" % sn
            time.sleep(0.05)
    os.kill(p.pid, signal.SIGINT)
    rest = out.rest(deadline)
    code = p.wait(timeout=left(deadline))
    err = p.stderr.read().decode()
    assert code == 130, (rest, err)
    assert unit_lines(rest) == {}
    assert summary(rest) == (2, 2, 0, 0, 0)
    assert [l for l in err.splitlines() if "cut short" in l] == [
        "korrin-exchange: 2 units cut short by the interrupt: left out of the summary and the report"]
    assert sorted(junit_suites(junit)) == ["KS100000", "KS100001"]
    # The units that ran have whole records, the ones cut short say so; the rest never started.
    assert sorted(os.listdir(records)) == ["KS10000%d.jsonl" % i for i in range(4)]
    for i, exit_status in enumerate((0, 0, 130, 130)):
        record = read_record(records / ("KS10000%d.jsonl" % i))
        assert (record[-1]["event"], record[-1]["exit"]) == ("summary", exit_status)


@pytest.mark.parametrize("terminal", [True, False], ids=["terminal", "pipe"])
def test_progress_line_only_on_a_terminal(programs, tmp_path, terminal):
    table = str(tmp_path / "units.csv")
    programs.device("--fleet", "3", "--listen", "127.0.0.1:0", "--fleet-csv", table, listening=3)
    args = [EXCHANGE, "--units", table, "--send", write(tmp_path, "status.xml", REQUEST)]
    if not terminal:
        # Nothing on standard error; with --quiet no unit lines either, only the summary.
        code, out, err = station(programs, *args[1:], "--quiet")
        assert (code, err) == (0, ""), out
        assert len(out.splitlines()) == 1 and summary(out) == (3, 3, 0, 0, 0)
        return
    master, slave = pty.openpty()
    try:
        p = programs.start(args, stderr=slave)
        os.close(slave)
        slave = None
        seen = b""
        deadline = time.monotonic() + 60
        # Until the terminal has no writer left (EIO), or nothing more comes.
        while True:
            ready, _, _ = select.select([master], [], [], left(deadline))
            assert ready, "the station ends in time: %r" % seen
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        out, _ = p.communicate(timeout=left(deadline))
    finally:
        os.close(master)
        if slave is not None:
            os.close(slave)
    assert p.returncode == 0, seen
    text = seen.decode()
    assert re.search(r"\runits [0-3]/3  passed [0-3]  failed 0  running [0-3]  0:\d\d", text), text
    assert "units 3/3  passed 3  failed 0  running 0  " in text
    assert summary(out.decode()) == (3, 3, 0, 0, 0)


# --- Units that announce themselves ----------------------------------------------------------------

def test_discovery_tests_every_unit_that_announced(programs, tmp_path):
    listen = free_port(socket.SOCK_DGRAM)
    _, units = programs.device("--fleet", "4", "--listen", "127.0.0.1:0", "--fleet-down", "3",
                               "--announce", "127.0.0.1:%d" % listen, "--announce-every", "200",
                               "--fr", "KF-9", "--version-text", "2.5", listening=3)
    port = units[0][1]
    junit = tmp_path / "station.xml"
    code, out, err = station(programs, "--units", "discover:%d" % listen, "--for", "1500",
                             "--connect", "{{ADDRESS}}:%d" % port, "--send", write(tmp_path, "status.xml", REQUEST),
                             "--junit", str(junit))
    assert code == 2, (out, err)
    lines = unit_lines(out)
    assert {sn: line[:2] for sn, line in lines.items()} == {
        "KS100000": ("127.0.1.1", "passed"), "KS100001": ("127.0.1.2", "passed"),
        "KS100002": ("127.0.1.3", "passed"), "KS100003": ("127.0.1.4", "error")}
    assert summary(out) == (4, 3, 0, 0, 1)
    props = junit_suites(junit)["KS100001"][0]
    assert (props["FR"], props["SN"], props["VERSION"], props["ADDRESS"]) == ("KF-9", "KS100001", "2.5", "127.0.1.2")


def test_no_unit_announced_exits_1(programs, tmp_path):
    listen = free_port(socket.SOCK_DGRAM)
    code, out, err = station(programs, "--units", "discover:%d" % listen, "--for", "500",
                             "--connect", "{{ADDRESS}}:1", "--send", write(tmp_path, "status.xml", REQUEST))
    assert (code, out, err) == (1, "", "no units announced on port %d in 500 ms\n" % listen)


def test_watch_tests_a_unit_when_it_first_announces(programs, tmp_path):
    listen = free_port(socket.SOCK_DGRAM)
    _, units = programs.device("--fleet", "2", "--listen", "127.0.0.1:0", "--announce",
                               "127.0.0.1:%d" % listen, "--announce-every", "100", listening=2)
    port = units[0][1]
    began = time.monotonic()
    p = programs.start([EXCHANGE, "--units", "discover:%d" % listen, "--watch", "--for", "8000",
                        "--connect", "{{ADDRESS}}:%d" % port, "--send", write(tmp_path, "status.xml", REQUEST)])
    out = Lines(p.stdout)
    deadline = time.monotonic() + 30
    first = sorted(unit_line(out.next(deadline, "unit line %d" % i)).group(2, 3, 4) for i in (1, 2))
    assert first == [("KS100000", "127.0.1.1", "passed"), ("KS100001", "127.0.1.2", "passed")]
    # A unit that comes later: it listens at the fleet's port on an address of its own, then
    # starts announcing.
    programs.device("--listen", "127.0.3.1:%d" % port)
    programs.start([DEVICE, "--quiet", "--announce", "127.0.0.1:%d" % listen, "--from", "127.0.3.1",
                    "--sn", "LATE1", "--every", "100"])
    late = unit_line(out.next(deadline, "the late unit's line"))
    assert late.group(2, 3, 4) == ("LATE1", "127.0.3.1", "passed")
    rest = out.rest(deadline)
    assert p.wait(timeout=left(deadline)) == 0, p.stderr.read()
    assert time.monotonic() - began >= 8.0, "watching ends after --for"
    # Each unit once, however often it announced.
    assert unit_lines(rest) == {}
    assert summary(rest) == (3, 3, 0, 0, 0)


# --- Measurements ----------------------------------------------------------------------------------

LIMITS = ["--low", "4.75", "--high", "5.25"]


@pytest.mark.parametrize("answer, options, status, line, outcome, value", [
    (b"5.0", LIMITS, 0, None, "pass", 5.0),
    (b"4.61", LIMITS, 4, "supply is 4.61 V, limits 4.75 to 5.25 V", "fail", 4.61),
    (b"5.3", LIMITS, 4, "supply is 5.3 V, limits 4.75 to 5.25 V", "fail", 5.3),
    (b"4.75", LIMITS, 0, None, "pass", 4.75),
    (b"5.25", LIMITS, 0, None, "pass", 5.25),
    (b"4.8", LIMITS + ["--marginal", "4.9:5.1"], 0, None, "marginal", 4.8),
    (None, LIMITS, 4, "supply is absent", "fail", None),
    (b"n/a", LIMITS, 4, 'supply is not a number ("n/a")', "fail", None),
    (b"4.61", ["--low", "4.75"], 4, "supply is 4.61 V, at least 4.75 V", "fail", 4.61),
    (b"5.3", ["--high", "5.25"], 4, "supply is 5.3 V, at most 5.25 V", "fail", 5.3),
    (b"-100", ["--high", "5.25"], 0, None, "pass", -100.0),
], ids=["within", "below-low", "above-high", "on-low", "on-high", "marginal", "absent", "not-a-number",
        "no-high", "no-low", "no-low-far-below"])
def test_measurement(programs, tmp_path, answer, options, status, line, outcome, value):
    reply = b"<R><V>%s</V></R>" % answer if answer is not None else b"<R/>"
    _, units = programs.device("--listen", "127.0.0.1:0", "--reply", write(tmp_path, "reply.xml", reply))
    record, junit = tmp_path / "record.jsonl", tmp_path / "report.xml"
    code, out, err = station(programs, "--connect", "127.0.0.1:%d" % units[0][1], "--quiet",
                             "--send", write(tmp_path, "status.xml", REQUEST),
                             "--measure", "supply=/R/V", "--unit", "V", *options,
                             "--record", str(record), "--junit", str(junit))
    assert code == status, err
    assert err == ("" if line is None else 'measure failed: step "status.xml" answer 1: %s\n' % line)
    assert " measurements 1 failed %d marginal %d " % (outcome == "fail", outcome == "marginal") in out
    low = float(options[options.index("--low") + 1]) if "--low" in options else None
    high = float(options[options.index("--high") + 1]) if "--high" in options else None
    expected = {"name": "supply", "value": value, "unit": "V", "low": low, "high": high, "outcome": outcome}
    if "--marginal" in options:
        expected["marginal"] = [4.9, 5.1]
    assert [l["measurements"] for l in read_record(record) if l["dir"] == "in"] == [[expected]]
    if value is not None:
        case = ElementTree.parse(junit).getroot().find("testsuite/testcase")
        assert [(p.get("name"), float(p.get("value"))) for p in case.findall("properties/property")] == [
            ("supply", value)]


# --- Variables -------------------------------------------------------------------------------------

@pytest.mark.parametrize("text, variables, status, missing", [
    (b"<REQUEST><TD/><W>{{who}}</W><P>{{place}}</P></REQUEST>", ["who=a&b", "place=x"], 0, None),
    (b"<REQUEST><TD/><W>{{who}}</W><P>{{place}}</P></REQUEST>", ["who=a"], 3, "place"),
    # No captures and no variables at all: the placeholder is refused all the same, not sent as
    # it stands.
    (b"<REQUEST><TD/><SID>{{sid}}</SID></REQUEST>", [], 3, "sid"),
], ids=["filled", "one-missing", "no-captures-no-variables"])
def test_variables_in_a_request_file(programs, tmp_path, text, variables, status, missing):
    log = tmp_path / "device.log"
    _, units = programs.device("--listen", "127.0.0.1:0", "--log", str(log))
    request = write(tmp_path, "ask.xml", b'<?xml version="1.0"?>\n' + text)
    args = [a for v in variables for a in ("--var", v)]
    code, out, err = station(programs, "--connect", "127.0.0.1:%d" % units[0][1], "--send", request, *args)
    assert code == status, err
    if missing is None:
        assert err == ""
        # The device logs what it received before it answers, and the answer has come.
        assert re.search(rb"<W>a&amp;b</W><P>x</P>", log.read_bytes())
        return
    assert err == "korrin-exchange: --send %s: {{%s}} has no value: no step has captured it\n" % (request, missing)
    assert "summary sent 0 " in out


@pytest.mark.parametrize("args, line", [
    (["--check", "/R/SN = '{{SN}}'"], "korrin-exchange: --check '/R/SN = '{{SN}}'': {{SN}} has no value"),
    (["--capture", "sid=string(/R/{{tag}})"], "korrin-exchange: --capture sid='string(/R/{{tag}})': {{tag}} has no value"),
    (["--measure", "v=/R/{{tag}}"], "korrin-exchange: --measure v='/R/{{tag}}': {{tag}} has no value"),
    (["--var", "sid=1", "--capture", "sid=string(/R/V)"], "korrin-exchange: --capture sid: a variable has that name"),
], ids=["check", "capture", "measure", "capture-named-like-a-variable"])
def test_variable_mistakes_in_expressions_are_usage_errors(programs, tmp_path, args, line):
    # Nobody listens there: a usage error comes before any connect.
    code, out, err = station(programs, "--connect", "127.0.0.1:%d" % free_port(),
                             "--send", write(tmp_path, "status.xml", REQUEST), *args)
    assert (code, out) == (64, ""), err
    assert err.splitlines()[0].startswith(line), err


def test_variable_missing_in_connect_is_a_usage_error(programs, tmp_path):
    code, out, err = station(programs, "--connect", "127.0.0.1:{{port}}", "--send", write(tmp_path, "s.xml", REQUEST))
    assert (code, out) == (64, ""), err
    assert err.splitlines()[0].startswith("korrin-exchange: --connect 127.0.0.1:{{port}}: {{port}} has no value"), err


def test_command_line_variables_win_over_the_scenarios(programs, tmp_path):
    _, units = programs.device("--listen", "127.0.0.1:0", "--reply", write(tmp_path, "r.xml", b"<R><V>5</V></R>"))
    write(tmp_path, "status.xml", REQUEST)
    scenario = write(tmp_path, "power.yaml", b"""\
vars:
  port: "%d"
  want: "7"
connect: "127.0.0.1:{{port}}"
steps:
  - name: power
    send: status.xml
    checks: ["/R/V = {{want}}"]
    measure:
      - {name: supply, value: "/R/V", unit: V, low: 4.75, high: 5.25, marginal: [4.9, 5.1]}
""" % free_port())
    record = tmp_path / "record.jsonl"
    # The scenario's port goes nowhere and its want is wrong; the command line's win.
    code, out, err = station(programs, "--scenario", scenario, "--var", "port=%d" % units[0][1],
                             "--record", str(record))
    assert (code, err) == (4, 'check failed: step "power" answer 1: /R/V = 7 (/R/V is "5")\n'), out
    code, out, err = station(programs, "--scenario", scenario, "--var", "port=%d" % units[0][1],
                             "--var", "want=5", "--record", str(record))
    assert (code, err) == (0, ""), out
    assert [l["measurements"] for l in read_record(record) if l["dir"] == "in"] == [[{
        "name": "supply", "value": 5.0, "unit": "V", "low": 4.75, "high": 5.25, "outcome": "pass",
        "marginal": [4.9, 5.1]}]]


class WarmingUnit:
    """A unit that answers "warming" to its first requests and "ready" from then on, on a
    connection it accepts once; it counts the requests it read."""

    def __init__(self, warming):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.warming = warming
        self.requests = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.listener.settimeout(60)
        try:
            c, _ = self.listener.accept()
        except OSError:
            return
        with c:
            c.settimeout(60)
            data = b""
            while True:
                try:
                    chunk = c.recv(65536)
                except OSError:
                    return
                if not chunk:
                    return
                data += chunk
                while b"\0" in data:
                    request, data = data.split(b"\0", 1)
                    self.requests.append(request)
                    state = b"warming" if len(self.requests) <= self.warming else b"ready"
                    c.sendall(b"<R><STATE>" + state + b"</STATE></R>\0")

    def close(self):
        self.listener.close()


@pytest.mark.parametrize("warming, retry, status", [
    (2, "50:20000", 0),  # ready at the third attempt
    (1000, "50:600", 4),  # never ready in the time given
], ids=["warms-up", "never-ready"])
def test_a_failing_step_is_sent_again_until_it_passes(programs, tmp_path, warming, retry, status):
    unit = WarmingUnit(warming)
    record, report = tmp_path / "record.jsonl", tmp_path / "report.xml"
    try:
        code, out, err = station(programs, "--connect", "127.0.0.1:%d" % unit.port,
                                 "--send", write(tmp_path, "status.xml", REQUEST), "--check", "/R/STATE = 'ready'",
                                 "--retry", retry, "--record", str(record), "--junit", str(report))
    finally:
        unit.close()
    assert code == status, err
    attempts = len(unit.requests)
    # Each attempt went out, stamped, on the one connection.
    assert attempts == (3 if status == 0 else attempts) and attempts >= 3
    assert all(b"<TD>" in r and b"<TD/>" not in r for r in unit.requests)
    lines = read_record(record)
    assert sorted({l["attempt"] for l in lines if l.get("dir") == "in"}) == list(range(1, attempts + 1))
    assert sum(1 for l in lines if l.get("event") == "connected") == 1
    case = ElementTree.parse(report).getroot().find("testsuite").find("testcase")
    assert {p.get("name"): p.get("value") for p in case.iter("property")}["attempts"] == str(attempts)
    if status == 0:
        assert err == "" and case.find("failure") is None
        assert "checks 1 failed 0" in out, out
    else:
        # One line, of the last attempt, telling how many there were.
        assert re.fullmatch(r'check failed: step "status.xml" answer %d: /R/STATE = \'ready\' '
                            r'\(/R/STATE is "warming"\) after %d attempts in \d+\.\d s\n' % (attempts, attempts), err), err
        assert case.find("failure").get("message") == err.strip()


def test_a_step_whose_capture_never_came_is_skipped(programs, tmp_path):
    """A unit that never answers: its later step, which needs a value from that answer, is not sent
    and is a skipped case; the run is missing (1), not refused (3)."""
    _, units = programs.device("--listen", "127.0.0.1:0", "--no-reply")
    report = tmp_path / "report.xml"
    code, out, err = station(programs, "--connect", "127.0.0.1:%d" % units[0][1], "--timeout", "300",
                             "--send", write(tmp_path, "hello.xml", REQUEST), "--capture", "sid=/R/SID",
                             "--send", write(tmp_path, "use.xml", REQUEST.replace(b"<TD/>", b"<TD/><S>{{sid}}</S>")),
                             "--junit", str(report))
    assert code == 1, err
    cases = ElementTree.parse(report).getroot().find("testsuite").findall("testcase")
    assert [c.get("name") for c in cases] == ["hello.xml", "use.xml"]
    assert cases[0].find("failure").get("type") == "missing"
    skipped = cases[1].find("skipped")
    assert skipped is not None and "{{sid}}" in skipped.get("message"), ElementTree.tostring(cases[1])
    assert "summary sent 1 " in out, out


if __name__ == "__main__":
    os.environ["KORRIN_BUILD"] = os.path.abspath(sys.argv[1])
    sys.exit(pytest.main([__file__, "-q", "-p", "no:cacheprovider", *sys.argv[2:]]))
