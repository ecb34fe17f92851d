"""What the results store's suite (test_store.py) uses besides the programs: the stores it gives
korrin-exchange, read back as plain values; units of its own that hold a request until told; and
the process list.
"""
import os
import socket
import sqlite3
import threading
import time
import uuid
from contextlib import closing
from datetime import datetime, timedelta, timezone

import pytest

EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)


def left(deadline):
    return max(0.0, deadline - time.monotonic())


def micros(iso):
    """An ISO 8601 time with its offset as microseconds since 1970: the instant, whatever the zone."""
    return (datetime.fromisoformat(iso) - EPOCH) // timedelta(microseconds=1)


# The columns the tests read, each with its type: t a time, r a real, i an integer, else text.
COLUMNS = {
    "runs": "run_id station scenario command started:t ended:t exit_status:i",
    "unit_results": "run_id station scenario started:t sn fr version address outcome seconds:r reason",
    "step_results": "run_id sn step round:i attempts:i outcome seconds:r",
    "measurements": "run_id sn step round:i name value:r unit low:r high:r outcome",
}
VIEWS = ("unit_results", "step_results", "measurements")
CONVERT = {"t": None, "r": float, "i": int, "": str}


class Store:
    """A results store a test gives korrin-exchange, and the tests' own reading of it."""

    def __init__(self, kind, path, server):
        self.kind, self.server = kind, server
        if kind == "sqlite":
            self.target = self.shown = str(path)
            return
        self.db = server.create_database("results_" + uuid.uuid4().hex[:12])
        self.target = server.uri(self.db)
        self.shown = self.target.replace(":%s@" % server.password, "@")

    def sql(self, query):
        """The rows of a query as tuples of text (None for NULL)."""
        if self.kind == "postgresql":
            return self.server.sql(self.db, query)
        with closing(sqlite3.connect(self.target, timeout=30)) as c:
            rows = [tuple(None if v is None else str(v) for v in row) for row in c.execute(query)]
            c.commit()
            return rows

    def script(self, path):
        with open(path) as f:
            text = f.read()
        if self.kind == "postgresql":
            self.server.sql(self.db, text)
            return
        with closing(sqlite3.connect(self.target)) as c:
            c.executescript(text)

    def rows(self, view, where=""):
        """A view's (or the runs') rows as values, times as instants, sorted."""
        columns = [(c + ":").split(":")[:2] for c in COLUMNS[view].split()]
        exprs = ["(extract(epoch FROM %s) * 1000000)::bigint" % name if kind == "t" and self.kind == "postgresql"
                 else name for name, kind in columns]
        rows = []
        for raw in self.sql("SELECT %s FROM %s %s" % (", ".join(exprs), view, where)):
            rows.append(tuple(None if v is None else (int(v) if self.kind == "postgresql" else micros(v))
                              if kind == "t" else CONVERT[kind](v) for (_, kind), v in zip(columns, raw)))
        return sorted(rows, key=repr)

    def count(self, table, where=""):
        return int(self.sql("SELECT count(*) FROM %s %s" % (table, where))[0][0])

    def version(self):
        return int(self.sql("SELECT version FROM korrin_schema")[0][0])


@pytest.fixture
def make_store(request, tmp_path):
    made = []

    def make(kind):
        server = request.getfixturevalue("pg_server") if kind == "postgresql" else None
        made.append(Store(kind, tmp_path / ("results-%d.db" % len(made)), server))
        return made[-1]
    return make


@pytest.fixture(params=["sqlite", "postgresql"])
def store(request, make_store):
    return make_store(request.param)


class HeldUnit:
    """A unit of the test's own on 127.0.0.1: it answers its first `free` requests at once and
    holds each later one until the test lets it go, so that the test knows the unit is inside its
    run and chooses when that run ends."""

    def __init__(self, sn, free=0):
        self.sn, self.free = sn, free
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.held = threading.Event()
        self.go = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def row(self):
        return "127.0.0.1,%d,%s,KF-1,1.0\n" % (self.port, self.sn)

    def serve(self):
        try:
            c, _ = self.listener.accept()
        except OSError:
            return
        with c:
            data, count = b"", 0
            while True:
                try:
                    chunk = c.recv(65536)
                except OSError:
                    return
                if not chunk:
                    return
                data += chunk
                while b"\0" in data:
                    _, data = data.split(b"\0", 1)
                    count += 1
                    if count > self.free:
                        self.held.set()
                        if not self.go.wait(120):
                            return
                    try:
                        c.sendall(b"<ANSWER><SN>%s</SN><V>5.0</V></ANSWER>\0" % self.sn.encode())
                    except OSError:
                        return

    def wait_held(self, deadline):
        assert self.held.wait(left(deadline)), "unit %s gets its held request" % self.sn

    def close(self):
        self.go.set()
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()


@pytest.fixture
def held():
    made = []

    def make(sn, free=0):
        made.append(HeldUnit(sn, free))
        return made[-1]
    yield make
    for unit in made:
        unit.close()


def stored_sns(store):
    """The serial numbers the store holds; none before the store's schema is there."""
    try:
        return sorted(r[0] for r in store.sql("SELECT sn FROM unit_results"))
    except AssertionError:
        return []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


TABLES = ("korrin_schema", "runs", "units", "unit_result", "step_result", "check_result", "measurement")


def columns(store, table):
    if store.kind == "sqlite":
        return {r[1] for r in store.sql("PRAGMA table_info(%s)" % table)}
    return {r[0] for r in store.sql("SELECT column_name FROM information_schema.columns WHERE table_name = '%s'" % table)}


def indexes(store):
    if store.kind == "sqlite":
        return {r[0] for r in store.sql("SELECT name FROM sqlite_master WHERE type = 'index'")}
    return {r[0] for r in store.sql("SELECT indexname FROM pg_indexes WHERE schemaname = 'public'")}


def cmdline(pid):
    """A process's arguments as the process list shows them; None once it has ended."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().decode(errors="replace").split("\0")[:-1]
    except OSError:
        return None


def children(pid):
    """The arguments of each running child of a process, by its pid."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        args = cmdline(int(name)) if parent == pid else None
        if args is not None:
            found[int(name)] = args
    return found
