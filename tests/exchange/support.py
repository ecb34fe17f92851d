"""What the suites of korrin-exchange and korrin-device share: the programs of the build, free
loopback ports, records read back, and a test case that starts peers and ends them.

The suites are run by CTest as: python3 SUITE.py BUILD_DIR [unittest arguments]
"""
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(sys.argv.pop(1))
EXCHANGE = os.path.join(BUILD, "korrin-exchange")
DEVICE = os.path.join(BUILD, "korrin-device")

REQUEST = b'<?xml version="1.0" encoding="UTF-8"?>\n<REQUEST>\n  <TD/>\n  <CMD>STATUS</CMD>\n</REQUEST>\n'


def build_setting(build, pattern):
    """Whether the build's CMake cache has a line that matches."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            return re.search(pattern, f.read(), re.M) is not None
    except OSError:
        return False


# The build carries the points of failure (KORRIN_FAULTS).
FAULTS = build_setting(BUILD, r"^KORRIN_FAULTS:BOOL=(ON|TRUE|1)$")
# The build runs under a sanitizer, whose own bookkeeping makes memory figures meaningless.
SANITIZED = build_setting(BUILD, r"^KORRIN_SANITIZE:STRING=\S")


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


class PeerCase(unittest.TestCase):
    """A test case with a work folder for the class and peers that end with each test."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="exchange-test-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.peers = []

    def tearDown(self):
        for p in self.peers:
            if p.poll() is None:
                p.kill()
            p.communicate()

    @classmethod
    def write(cls, name, data):
        path = os.path.join(cls.work, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def peer(self, args, **kw):
        kw.setdefault("stderr", subprocess.STDOUT)
        p = subprocess.Popen(args, stdout=subprocess.PIPE, **kw)
        self.peers.append(p)
        return p

    def device(self, *args, errors_apart=False):
        """korrin-device listening on a port of the system's choice; returns it and the port. Its
        standard error joins its output unless errors_apart."""
        d = self.peer([DEVICE, "--listen", "127.0.0.1:0", "--quiet", *args],
                      **({"stderr": subprocess.PIPE} if errors_apart else {}))
        ready, _, _ = select.select([d.stdout], [], [], 30)
        self.assertTrue(ready, "korrin-device tells its port")
        port = int(re.search(rb"listening on 127\.0\.0\.1:(\d+)", d.stdout.readline()).group(1))
        return d, port

    def run_exchange(self, *args, timeout=60, **kw):
        return subprocess.run([EXCHANGE, *args], capture_output=True, timeout=timeout, **kw)

    def path(self, name):
        return os.path.join(self.work, "%s-%s" % (self.id().rsplit(".", 1)[-1], name))
