"""A PostgreSQL 15 server of the tests' own: a new cluster in a temporary folder, listening on
127.0.0.1 only, on a port the system gave, with its unix socket inside that folder. Host
connections need the login role's password (SCRAM), so that a test can look for it in whatever a
program prints; psql, for the tests' own queries, comes in through the socket.

As root the server runs as nobody (the server refuses to run as root); the folder is theirs.

    server = PgServer()
    server.start()                    # unittest.SkipTest when PostgreSQL 15 is not installed
    server.create_database("results")
    uri = server.uri("results")       # postgresql://korrin:PASSWORD@127.0.0.1:PORT/results
    rows = server.sql("results", "SELECT version FROM korrin_schema")   # [("2",)]
    server.stop(); server.start_again()   # the same port and data
    server.close()

Under pytest the session-scoped fixture pg_server gives one started server to every test.
"""
import atexit
import os
import pwd
import re
import secrets
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

PG_BIN = "/usr/lib/postgresql/15/bin"
INITDB = os.path.join(PG_BIN, "initdb")
PG_CTL = os.path.join(PG_BIN, "pg_ctl")
PG_ISREADY = os.path.join(PG_BIN, "pg_isready")
PSQL = "/usr/bin/psql"

ROLE = "korrin"          # the cluster's superuser, the role every URI logs in as
SERVER_USER = "nobody"   # who runs the server when the tests run as root
FIELD, RECORD, NULL = "\x1f", "\x1e", "\x01"   # how psql's output separates fields and rows, and shows NULL


def unavailable():
    """Why no server can be made here, or None."""
    if not os.path.exists(INITDB):
        return "PostgreSQL 15 is not installed (%s is absent)" % INITDB
    return None


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _clean_env():
    """The environment without PG* settings, which would point psql and the server elsewhere."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
    env["LC_ALL"] = "C"
    return env


def _reachable_by_all(path):
    """Whether every folder above path lets anyone pass."""
    path = os.path.abspath(path)
    while True:
        if not os.stat(path).st_mode & 0o001:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


class PgServer:
    """One cluster and its server, which only this object starts and stops."""

    def __init__(self):
        self.root = None
        self.port = None
        self.password = "pw-" + secrets.token_hex(12)
        self.running = False
        self._as_root = os.geteuid() == 0
        self._user = pwd.getpwnam(SERVER_USER) if self._as_root else None

    # --- the cluster -------------------------------------------------------------------------

    @property
    def data(self):
        return os.path.join(self.root, "data")

    @property
    def socket_dir(self):
        return os.path.join(self.root, "socket")

    @property
    def log_path(self):
        return os.path.join(self.root, "server.log")

    def _as_server(self, args):
        """The command run as the server's user: nobody without any groups when root."""
        if not self._as_root:
            return args
        return ["setpriv", "--reuid=%d" % self._user.pw_uid, "--regid=%d" % self._user.pw_gid, "--clear-groups",
                "--"] + args

    def _run(self, args, timeout=120, check=True):
        result = subprocess.run(self._as_server(args), env=_clean_env(), cwd=self.root, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        if check and result.returncode != 0:
            raise RuntimeError("%s failed (%d): %s%s" % (os.path.basename(args[0]), result.returncode,
                                                        result.stdout.decode(errors="replace"), self.log_tail()))
        return result

    def _own(self, path):
        if self._as_root:
            os.chown(path, self._user.pw_uid, self._user.pw_gid)

    def _make_cluster(self):
        base = tempfile.gettempdir()
        if self._as_root and not _reachable_by_all(base):
            base = "/tmp"
        self.root = tempfile.mkdtemp(prefix="korrin-pg-", dir=base)
        os.makedirs(self.socket_dir, mode=0o700)
        for path in (self.root, self.socket_dir):
            self._own(path)
        pwfile = os.path.join(self.root, "pwfile")
        with open(pwfile, "w") as f:
            f.write(self.password + "\n")
        os.chmod(pwfile, 0o600)
        self._own(pwfile)
        try:
            # The socket trusts whoever can reach it (the folder is the server user's and root's);
            # TCP on 127.0.0.1 wants the password.
            self._run([INITDB, "-D", self.data, "-U", ROLE, "--pwfile", pwfile, "-E", "UTF8", "--locale=C",
                       "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync", "--no-instructions"])
        finally:
            os.unlink(pwfile)
        with open(os.path.join(self.data, "postgresql.conf"), "a") as f:
            f.write("\n# The tests' own server: loopback only, no durability to wait for.\n"
                    "listen_addresses = '127.0.0.1'\n"
                    "unix_socket_directories = '%s'\n"
                    "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
                    "max_connections = 100\nshared_buffers = 32MB\n"
                    "log_min_messages = warning\nlog_connections = off\n" % self.socket_dir)

    # --- the server --------------------------------------------------------------------------

    def start(self):
        """Makes the cluster on first use and starts its server; the port stays the same after."""
        reason = unavailable()
        if reason:
            raise unittest.SkipTest(reason)
        if self.running:
            return self
        if self.root is None:
            self._make_cluster()
            atexit.register(self.close)
        attempts = 1 if self.port else 5
        for attempt in range(attempts):
            port = self.port or free_port()
            result = self._run([PG_CTL, "start", "-D", self.data, "-l", self.log_path, "-w", "-t", "60",
                                "-o", "-p %d" % port], check=False)
            if result.returncode == 0:
                self.port = port
                self.running = True
                self._wait_ready(time.monotonic() + 60)
                return self
            # Another program took the port between its finding and the server's bind: another.
            clash = "already in use" in self.log_tail()
            if not clash or attempt == attempts - 1:
                raise RuntimeError("the server did not start on port %d: %s%s" % (
                    port, result.stdout.decode(errors="replace"), self.log_tail()))
        return self

    def _wait_ready(self, deadline):
        while True:
            result = subprocess.run([PG_ISREADY, "-h", "127.0.0.1", "-p", str(self.port), "-t", "5"],
                                    env=_clean_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if result.returncode == 0:
                return
            if time.monotonic() > deadline:
                raise RuntimeError("the server on port %d is not ready: %s" % (self.port, self.log_tail()))
            time.sleep(0.05)

    def stop(self):
        """Stops the server by its own pid file (pg_ctl), ending its sessions at once."""
        if not self.running:
            return
        result = self._run([PG_CTL, "stop", "-D", self.data, "-m", "fast", "-w", "-t", "60"], check=False)
        if result.returncode != 0:
            self._run([PG_CTL, "stop", "-D", self.data, "-m", "immediate", "-w", "-t", "60"], check=False)
        self.running = False

    def start_again(self):
        """Stops the server (when it runs) and starts it again, on the same port and data."""
        self.stop()
        return self.start()

    restart = start_again

    def close(self):
        """Stops the server and removes the cluster."""
        self.stop()
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None
        try:
            atexit.unregister(self.close)
        except Exception:
            pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def log_tail(self, size=4000):
        """The end of the server's log, for a failure's message."""
        try:
            with open(self.log_path, "rb") as f:
                f.seek(0, os.SEEK_END)
                f.seek(max(0, f.tell() - size))
                return "\n--- server log ---\n" + f.read().decode(errors="replace")
        except (OSError, TypeError):
            return ""

    # --- for the tests -----------------------------------------------------------------------

    def uri(self, dbname, password=None):
        """The URI a program connects by: TCP on 127.0.0.1, the login role and its password."""
        return "postgresql://%s:%s@127.0.0.1:%d/%s" % (ROLE, self.password if password is None else password,
                                                      self.port, dbname)

    def create_database(self, name):
        """Makes a new, empty database (the role owns it); its name is returned."""
        self.sql("postgres", 'CREATE DATABASE "%s"' % name.replace('"', '""'))
        return name

    def sql(self, dbname, query):
        """Runs SQL through psql on the socket; the last statement's rows, as tuples of strings
        (None for NULL). A failing statement fails the test with psql's message."""
        # Unaligned, with the header and the "(N rows)" footer, so that no rows and one row of
        # one empty text read apart.
        args = [PSQL, "-X", "-q", "-A", "-v", "ON_ERROR_STOP=1", "-F", FIELD, "-R", RECORD, "-P", "null=" + NULL,
                "-h", self.socket_dir, "-p", str(self.port), "-U", ROLE, "-d", dbname, "-c", query]
        result = subprocess.run(args, env=_clean_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=120)
        if result.returncode != 0:
            raise AssertionError("psql %s: %s" % (query[:200], result.stderr.decode(errors="replace")))
        text = result.stdout.decode("utf-8")
        if text.endswith("\n"):
            text = text[:-1]
        if text == "":
            return []  # a statement without rows
        records = text.split(RECORD)
        assert re.fullmatch(r"\(\d+ rows?\)", records[-1]), "psql's output ends with its count: %r" % text[-200:]
        return [tuple(None if v == NULL else v for v in record.split(FIELD)) for record in records[1:-1]]


try:
    import pytest
except ImportError:  # the unittest suites do without
    pytest = None

if pytest is not None:
    @pytest.fixture(scope="session")
    def pg_server():
        """One server for the session's tests; each test makes a database of its own."""
        reason = unavailable()
        if reason:
            pytest.skip(reason)
        server = PgServer()
        try:
            yield server.start()
        finally:
            server.close()
