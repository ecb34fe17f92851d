"""korrin-device --fleet from outside: many units in one process, on their own loopback
addresses (or ports), answering, announcing and failing as told.

Run by CTest as: python3 test_fleet.py BUILD_DIR [pytest arguments]
"""
import csv
import os
import re
import select
import socket
import subprocess
import sys
import time

import pytest

DEVICE = os.path.join(os.environ.get("KORRIN_BUILD", "build"), "korrin-device")
REQUEST = b'<?xml version="1.0" encoding="UTF-8"?>\n<REQUEST>\n  <TD/>\n  <CMD>STATUS</CMD>\n</REQUEST>\n'
DEFAULT_ANSWER = b"<ANSWER_TO>REQUEST</ANSWER_TO>"


def left(deadline):
    return max(0.0, deadline - time.monotonic())


class Fleet:
    """A running korrin-device --fleet and the units it said it listens on, as (host, port)."""

    def __init__(self, args, listening):
        self.process = subprocess.Popen([DEVICE, "--quiet", *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.units = []
        deadline = time.monotonic() + 20
        # Read straight from the pipe: a buffered reader could hold lines that select does not see.
        out = self.process.stdout.fileno()
        text = b""
        while len(self.units) < listening:
            while b"\n" not in text:
                ready, _, _ = select.select([out], [], [], left(deadline))
                assert ready, "korrin-device tells where its units listen (%d of %d)" % (len(self.units), listening)
                chunk = os.read(out, 65536)
                assert chunk, "korrin-device ended: %r" % self.process.stderr.read()
                text += chunk
            line, text = text.split(b"\n", 1)
            host, port = re.fullmatch(rb"listening on (127\.[0-9.]+):(\d+)", line).groups()
            self.units.append((host.decode(), int(port)))

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate()


@pytest.fixture
def fleet():
    started = []

    def start(*args, listening=3):
        f = Fleet(args, listening)
        started.append(f)
        return f

    yield start
    for f in started:
        f.end()


def free_ports(count):
    """A first port of count free consecutive loopback ports, each bound a moment to be sure."""
    for _ in range(50):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            first = probe.getsockname()[1]
        if first + count > 65536:
            continue
        held = []
        try:
            for port in range(first, first + count):
                s = socket.socket()
                held.append(s)
                s.bind(("127.0.0.1", port))
            return first
        except OSError:
            pass
        finally:
            for s in held:
                s.close()
    pytest.fail("no %d consecutive free ports" % count)


def ask(unit, wait=10.0, request=REQUEST):
    """Sends one request to a unit; its answer without the zero byte, or None when none came
    within wait seconds."""
    with socket.create_connection(unit, timeout=10) as s:
        s.sendall(request + b"\0")
        deadline = time.monotonic() + wait
        data = b""
        while b"\0" not in data:
            ready, _, _ = select.select([s], [], [], left(deadline))
            if not ready:
                return None
            chunk = s.recv(65536)
            assert chunk, "the unit closed the connection without an answer"
            data += chunk
        return data[:data.index(b"\0")]


def write(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


@pytest.mark.parametrize("ports, expected", [
    (False, lambda port: [("127.0.1.1", port), ("127.0.1.2", port), ("127.0.1.3", port)]),
    (True, lambda port: [("127.0.0.1", port), ("127.0.0.1", port + 1), ("127.0.0.1", port + 2)]),
], ids=["addresses", "fleet-ports"])
def test_units_listen_where_told_and_answer(fleet, ports, expected):
    base = free_ports(3) if ports else 0
    f = fleet("--fleet", "3", "--listen", "127.0.0.1:%d" % base, *(["--fleet-ports"] if ports else []))
    assert f.units == expected(f.units[0][1] if not ports else base)
    for unit in f.units:
        assert DEFAULT_ANSWER in ask(unit)


def test_a_thousand_units_serve_at_once(fleet):
    """Every unit of 1,000 holds a connection open at the same time and answers on it."""
    f = fleet("--fleet", "1000", "--listen", "127.0.0.1:0", listening=1000)
    assert f.units[-1][0] == "127.0.4.250"
    links = [socket.create_connection(unit, timeout=10) for unit in f.units]
    try:
        for s in links:
            s.sendall(REQUEST + b"\0")
        got = {s: b"" for s in links}
        deadline = time.monotonic() + 30
        waiting = set(links)
        while waiting:
            ready, _, _ = select.select(list(waiting), [], [], left(deadline))
            assert ready, "%d of 1000 units did not answer" % len(waiting)
            for s in ready:
                got[s] += s.recv(65536)
                if b"\0" in got[s]:
                    waiting.discard(s)
        assert all(DEFAULT_ANSWER in answer for answer in got.values())
    finally:
        for s in links:
            s.close()


@pytest.mark.parametrize("args, sources", [
    ([], ["127.0.1.1", "127.0.1.2", "127.0.1.3"]),
    (["--fleet-ports"], ["127.0.0.1"] * 3),
    (["--fleet-down", "1", "--fleet-mute", "2"], ["127.0.1.1", "127.0.1.2", "127.0.1.3"]),
], ids=["addresses", "fleet-ports", "down-and-mute-announce-too"])
def test_each_unit_announces_from_its_address(fleet, args, sources):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as listener:
        listener.bind(("127.0.0.1", 0))
        port = free_ports(3) if "--fleet-ports" in args else 0
        fleet("--fleet", "3", "--listen", "127.0.0.1:%d" % port, "--announce",
              "127.0.0.1:%d" % listener.getsockname()[1], "--announce-every", "100",
              "--fr", "KF-9", "--sn", "AB", "--version-text", "2.5", *args,
              listening=3 - ("--fleet-down" in args))
        # Each unit's datagram and source, until every unit has announced twice.
        seen = {}
        deadline = time.monotonic() + 10
        while len(seen) < 3 or min(len(v) for v in seen.values()) < 2:
            ready, _, _ = select.select([listener], [], [], left(deadline))
            assert ready, "announcements seen: %r" % seen
            datagram, (host, _) = listener.recvfrom(2048)
            fr, sn, version, rest = datagram.split(b"\0")
            assert (fr, version, rest) == (b"KF-9", b"2.5", b"")
            seen.setdefault(sn.decode(), []).append(host)
        assert sorted(seen) == ["AB100000", "AB100001", "AB100002"]
        for i, sn in enumerate(sorted(seen)):
            assert set(seen[sn]) == {sources[i]}


@pytest.mark.parametrize("option", ["--reply", "--send"])
def test_placeholders_take_each_units_texts(fleet, tmp_path, option):
    text = b"<A><SN>{{SN}}</SN><FR>{{FR}}</FR><V>{{VERSION}}</V><N>{{N}}</N><X>{{X}}</X></A>"
    path = write(tmp_path, "text.xml", text)
    f = fleet("--fleet", "3", "--listen", "127.0.0.1:0", "--version-text", "3.1", option, path)
    for i, unit in enumerate(f.units):
        expected = b"<A><SN>KS10000%d</SN><FR>KF-1</FR><V>3.1</V><N>%d</N><X>{{X}}</X></A>" % (i, i)
        if option == "--reply":
            assert ask(unit) == expected
        else:
            # What --send sends comes on connection, before any request.
            with socket.create_connection(unit, timeout=10) as s:
                data = b""
                while b"\0" not in data:
                    chunk = s.recv(65536)
                    assert chunk
                    data += chunk
                assert data == expected + b"\0"


# Per unit: "answer" (the default answer), "file" (the --fleet-reply file, filled in), "mute"
# (connected, no answer) or "refused".
@pytest.mark.parametrize("args, behaviour", [
    (["--fleet-mute", "1"], ["answer", "mute", "answer"]),
    (["--fleet-down", "0,2"], ["refused", "answer", "refused"]),
    (["--fleet-reply", "1-2=FILE"], ["answer", "file", "file"]),
    (["--fleet-mute", "0-1", "--fleet-down", "1", "--fleet-reply", "0,2=FILE"], ["mute", "refused", "file"]),
], ids=["mute", "down", "fleet-reply", "down-beats-mute-beats-reply"])
def test_faults_are_the_units_told(fleet, tmp_path, args, behaviour):
    path = write(tmp_path, "other.xml", b"<OTHER><SN>{{SN}}</SN></OTHER>")
    args = [a.replace("FILE", path) for a in args]
    f = fleet("--fleet", "3", "--listen", "127.0.0.1:0", *args,
              listening=behaviour.count("answer") + behaviour.count("mute") + behaviour.count("file"))
    port = f.units[0][1]
    for i, expected in enumerate(behaviour):
        unit = ("127.0.1.%d" % (i + 1), port)
        if expected == "refused":
            assert unit not in f.units
            with pytest.raises(ConnectionRefusedError):
                socket.create_connection(unit, timeout=10).close()
        elif expected == "mute":
            assert ask(unit, wait=0.5) is None
        elif expected == "file":
            assert ask(unit) == b"<OTHER><SN>KS10000%d</SN></OTHER>" % i
        else:
            assert DEFAULT_ANSWER in ask(unit)


@pytest.mark.parametrize("ports", [False, True], ids=["addresses", "fleet-ports"])
def test_csv_lists_every_unit_before_they_listen(fleet, tmp_path, ports):
    table = str(tmp_path / "units.csv")
    base = free_ports(3) if ports else 0
    f = fleet("--fleet", "3", "--listen", "127.0.0.1:%d" % base, "--fleet-csv", table,
              "--fleet-down", "1", "--fleet-mute", "2", "--fr", 'KF "7", B', "--sn", "Z-",
              *(["--fleet-ports"] if ports else []), listening=2)
    with open(table, newline="") as t:
        rows = list(csv.reader(t))
    port = base if ports else f.units[0][1]
    hosts = ["127.0.0.1"] * 3 if ports else ["127.0.1.1", "127.0.1.2", "127.0.1.3"]
    assert rows == [["address", "port", "sn", "fr", "version"]] + [
        [hosts[i], str(port + i if ports else port), "Z-10000%d" % i, 'KF "7", B', "1.0"]
        for i in range(3)]


@pytest.mark.parametrize("args, message", [
    (["--fleet", "0", "--listen", "127.0.0.1:0"], "--fleet takes 1 to 63750 units"),
    (["--fleet", "3"], "--fleet needs --listen 127.0.0.1:PORT"),
    (["--fleet", "3", "--listen", "127.0.0.2:0"], "--fleet listens on 127.0.x.y: give --listen 127.0.0.1:PORT"),
    (["--fleet", "3", "--listen", "127.0.0.1:0", "--fleet-ports"], "--fleet-ports needs a port above 0"),
    (["--fleet", "3", "--listen", "127.0.0.1:65534", "--fleet-ports"],
     "--fleet-ports: the ports of 3 units from 65534 go beyond 65535"),
    (["--fleet", "3", "--connect", "127.0.0.1:1"], "--connect does not go with --fleet"),
    (["--fleet", "3", "--listen", "127.0.0.1:0", "--tls"], "--tls does not go with --fleet"),
    (["--listen", "127.0.0.1:0", "--fleet-down", "1"], "--fleet-down goes with --fleet"),
    (["--fleet", "3", "--listen", "127.0.0.1:0", "--fleet-mute", "3"],
     "--fleet-mute: unit 3 is beyond the fleet of 3 (units count from 0)"),
    (["--fleet", "3", "--listen", "127.0.0.1:0", "--fleet-down", "2-1"],
     "bad unit list for --fleet-down (indexes and ranges, as 3,7-9): 2-1"),
    (["--fleet", "3", "--listen", "127.0.0.1:0", "--fleet-down", "0,,1"],
     "bad unit list for --fleet-down (indexes and ranges, as 3,7-9): 0,,1"),
    (["--fleet", "3", "--listen", "127.0.0.1:0", "--fleet-reply", "1"], "--fleet-reply takes LIST=FILE"),
    (["--fleet", "3", "--listen", "127.0.0.1:0", "--fleet-reply", "1=/nonexistent/a.xml"],
     "cannot read /nonexistent/a.xml"),
    (["--fleet", "3", "--listen", "127.0.0.1:0", "--announce-every", "0"], "--announce-every must be above 0"),
])
def test_option_errors_exit_2(args, message):
    r = subprocess.run([DEVICE, *args], capture_output=True, timeout=10)
    assert (r.returncode, r.stderr.decode(), r.stdout) == (2, "korrin-device: %s\n" % message, b"")


def test_help_documents_fleet():
    out = subprocess.run([DEVICE, "--help"], capture_output=True, timeout=10, check=True).stdout.decode()
    for option in ("--fleet N", "--fleet-ports", "--fleet-mute LIST", "--fleet-down LIST",
                   "--fleet-reply LIST=FILE", "--fleet-csv FILE"):
        assert re.search(r"(?m)^  %s( |$)" % re.escape(option), out), option
    assert "{{SN}}, {{FR}}, {{VERSION}} and {{N}}" in out


if __name__ == "__main__":
    os.environ["KORRIN_BUILD"] = os.path.abspath(sys.argv[1])
    sys.exit(pytest.main([__file__, "-q", "-p", "no:cacheprovider", *sys.argv[2:]]))
