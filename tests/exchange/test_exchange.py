"""korrin-exchange from outside: its exit statuses, lines, saved files and record, against
korrin-device, openssl s_server and s_client on loopback.

Run by CTest as: python3 test_exchange.py BUILD_DIR [unittest arguments]
"""
import json
import os
import re
import resource
import select
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from pki import make_pki  # noqa: E402  (tests/pki.py, shared with the other suites)
from support import DEVICE, EXCHANGE, FAULTS, REQUEST, SANITIZED, PeerCase, free_port, read_record

ANSWER = '<?xml version="1.0" encoding="UTF-8"?>\n<ANSWER>\n<STATE>Готово</STATE>\n</ANSWER>'


def udp_bound(port):
    """Whether a UDP socket of this machine is bound to the port (/proc/net/udp)."""
    with open("/proc/net/udp") as f:
        return any(int(line.split()[1].split(":")[1], 16) == port for line in f.readlines()[1:])


class Exchange(PeerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.request = cls.write("request.xml", REQUEST)
        cls.answer = cls.write("answer.xml", ANSWER.encode())
        # A CA with a server and a client certificate, and a stranger the CA did not sign.
        cls.pki = make_pki(cls.work, "Exchange Test CA", ("server", "client"), ("stranger",))

    # --- Client and server ------------------------------------------------------------------------

    def test_client_exchange_saves_and_records_every_document(self):
        log = self.path("device.log")
        _, port = self.device("--reply", self.answer, "--log", log)
        saved, record = self.path("saved"), self.path("record.jsonl")
        r = self.run_exchange("--connect", "127.0.0.1:%d" % port, "--send", self.request, "--send", self.request,
                              "--save", saved, "--record", record)
        out = r.stdout.decode()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"", "nothing on standard error without --trace")
        # One line per event: time with milliseconds, direction, size, root, and the latency.
        self.assertRegex(out, r"(?m)^\d\d:\d\d:\d\d\.\d{3} event connected 127\.0\.0\.1:%d$" % port)
        self.assertEqual(len(re.findall(r"(?m)^\d\d:\d\d:\d\d\.\d{3} out 103 REQUEST$", out)), 2, out)
        size = len(ANSWER.encode())
        self.assertEqual(len(re.findall(r"(?m)^\d\d:\d\d:\d\d\.\d{3} in %d ANSWER \d+\.\d{3} ms$" % size, out)), 2, out)
        self.assertRegex(out, r"(?m)^summary sent 2 received 2 missing 0 latency ms p50 \d+\.\d{3} p95 \S+ p99 \S+ max \S+$")
        # The device got two stamped requests, each with its one zero byte.
        with open(log, "rb") as f:
            sent = f.read()
        self.assertEqual(sent.count(b"\0"), 2)
        self.assertEqual(len(re.findall(rb"<TD>\d{4} \d{6}</TD>", sent)), 2, sent)
        # Every answer saved as the window's Save writes it: re-indented, UTF-8, numbered.
        self.assertEqual(sorted(os.listdir(saved)), ["0001.xml", "0002.xml"])
        with open(os.path.join(saved, "0002.xml"), "rb") as f:
            data = f.read().decode("utf-8")
        self.assertTrue(data.startswith('<?xml version="1.0" encoding="UTF-8"?>'), data)
        self.assertIn("\r\n<ANSWER>", data)
        self.assertIn("<STATE>Готово</STATE>", data)
        # The record: one object per event, in order, with the documents as text.
        lines = read_record(record)
        self.assertEqual([l["dir"] for l in lines], ["event", "out", "in", "out", "in", "event"], lines)
        self.assertEqual(lines[0]["event"], "connected")
        self.assertEqual(lines[1]["peer"], "127.0.0.1:%d" % port)
        self.assertRegex(lines[1]["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d$")
        self.assertRegex(lines[1]["document"], r"<TD>\d{4} \d{6}</TD>")
        self.assertEqual(lines[2]["document"], ANSWER)
        self.assertEqual(lines[2]["size"], size)
        self.assertGreater(lines[2]["latency_ms"], 0)
        self.assertEqual(lines[-1]["event"], "summary")
        self.assertEqual((lines[-1]["sent"], lines[-1]["received"], lines[-1]["missing"]), (2, 2, 0))

    def test_window_settings_are_neither_read_nor_written(self):
        _, port = self.device()
        config = self.path("config")
        os.makedirs(os.path.join(config, "Quarnexa"))
        stored = os.path.join(config, "Quarnexa", "KorrinTest.conf")
        with open(stored, "w") as f:
            f.write("[General]\nIpAddress=2130706433\nIpPort=1\n")  # 127.0.0.1, port 1
        r = self.run_exchange("--connect", "127.0.0.1:%d" % port, "--send", self.request,
                              env=dict(os.environ, XDG_CONFIG_HOME=config))
        self.assertEqual(r.returncode, 0, r.stderr)  # the stored port 1 was not taken
        self.assertEqual(os.listdir(config), ["Quarnexa"])
        with open(stored) as f:
            self.assertEqual(f.read(), "[General]\nIpAddress=2130706433\nIpPort=1\n")

    def test_server_takes_the_device_and_its_first_document(self):
        port = free_port()
        greeting = self.write("greeting.xml", b'<?xml version="1.0"?><HELLO><FROM>device</FROM></HELLO>')
        exchange = subprocess.Popen([EXCHANGE, "--listen", str(port), "--first", "1", "--send", self.request,
                                     "--timeout", "5000"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.peers.append(exchange)
        # The device connects as soon as the server listens; a refused connect ends it at once
        # with 2, and it tries again. Its connection ends when the run is done, and that ends the
        # device; --exit-after only keeps a run that never ends its connection from holding the
        # suite, so it counts from the device's start far beyond what its part takes.
        deadline = time.monotonic() + 30
        while True:
            d = subprocess.run([DEVICE, "--connect", "127.0.0.1:%d" % port, "--send", greeting, "--once",
                                "--exit-after", "60000", "--quiet"], capture_output=True, timeout=120)
            if d.returncode == 0 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        out, err = exchange.communicate(timeout=60)
        out = out.decode()
        self.assertEqual(exchange.returncode, 0, out)
        self.assertRegex(out, r"(?m) in \d+ HELLO$")          # the device's first document, no latency
        self.assertRegex(out, r"(?m) out 103 REQUEST$")
        self.assertRegex(out, r"(?m) in \d+ RESPONSE \d+\.\d{3} ms$")
        self.assertIn("summary sent 1 received 2 missing 0", out)

    def test_refused_connect_exits_2_with_the_window_text(self):
        port = free_port()  # bound and closed again: nobody listens there
        r = self.run_exchange("--connect", "127.0.0.1:%d" % port, "--send", self.request)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.decode(), "ERROR: CLIENT: SOCKET connect (127.0.0.1:%d) fail 111.\n" % port)

    def test_missing_answer_exits_1(self):
        _, port = self.device("--no-reply")
        record = self.path("record.jsonl")
        r = self.run_exchange("--connect", "127.0.0.1:%d" % port, "--send", self.request, "--timeout", "300",
                              "--record", record)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRegex(r.stdout.decode(), r"(?m) event missing 1 after REQUEST")
        self.assertIn("summary sent 1 received 0 missing 1", r.stdout.decode())
        self.assertIn({"event": "missing", "count": 1},
                      [{k: l[k] for k in ("event", "count")} for l in read_record(record) if l.get("event") == "missing"])

    def test_repeat_is_a_load_test_with_its_summary(self):
        _, port = self.device()
        record = self.path("record.jsonl")
        r = self.run_exchange("--connect", "127.0.0.1:%d" % port, "--send", self.request, "--repeat", "200",
                              "--quiet", "--record", record)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        self.assertEqual(out.count("\n"), 1, "--quiet leaves the summary alone: %r" % out[:300])
        m = re.match(r"summary sent 200 received 200 missing 0 latency ms p50 (\S+) p95 (\S+) p99 (\S+) max (\S+)$",
                     out.strip())
        self.assertTrue(m, out)
        p50, p95, p99, top = map(float, m.groups())
        self.assertTrue(0 < p50 <= p95 <= p99 <= top, out)
        # An answer handed on while its send was still returning counts at once: it is not
        # waited for again until the time-out.
        lines = read_record(record)
        self.assertEqual([l for l in lines if l.get("event") == "missing"], [])
        self.assertEqual(sum(1 for l in lines if l["dir"] == "in" and "latency_ms" in l), 200)

    def test_more_files_than_slots_are_sent_in_order(self):
        log = self.path("device.log")
        _, port = self.device("--log", log)
        files = [self.write("req%d.xml" % i, b"<REQUEST><N>%d</N><TD/></REQUEST>" % i) for i in range(10)]
        args = []
        for f in files:
            args += ["--send", f]
        r = self.run_exchange("--connect", "127.0.0.1:%d" % port, *args, "--quiet")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(log, "rb") as f:
            numbers = re.findall(rb"<N>(\d+)</N>", f.read())
        self.assertEqual(numbers, [b"%d" % i for i in range(10)])

    # --- Request files ----------------------------------------------------------------------------

    def test_refused_request_file_exits_3(self):
        _, port = self.device()
        not_xml = self.write("not-xml.xml", b"this is not XML")
        empty_dir = self.path("folder.xml")
        os.makedirs(empty_dir, exist_ok=True)
        cases = [
            # (file, the box's text): a missing file and a folder fail the slot's check before
            # anything is sent; text that is not XML fails the Send's parse.
            (self.path("missing.xml"), "CAN'T OPEN FILE"),
            (empty_dir, "CAN'T OPEN FILE"),
            (not_xml, "CONTENT IS NOT XML"),
        ]
        for path, box in cases:
            with self.subTest(path=path):
                r = self.run_exchange("--connect", "127.0.0.1:%d" % port, "--send", self.request, "--send", path)
                self.assertEqual(r.returncode, 3, r.stderr)
                err = r.stderr.decode()
                self.assertIn("ERROR: %s\n" % box, err)
                self.assertIn("--send %s: refused" % path, err)

    # --- TLS --------------------------------------------------------------------------------------

    def test_tls_verification_failing_exits_2_with_the_log(self):
        port = free_port()
        self.peer(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-cert", self.pki["stranger.pem"],
                   "-key", self.pki["stranger.key"], "-quiet"], stdin=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while True:
            r = self.run_exchange("--connect", "127.0.0.1:%d" % port, "--tls", "--protocol", "TLS12",
                                  "--ca", self.pki["ca.pem"], "--verify-log", "--send", self.request)
            if b"fail 111" not in r.stderr or time.monotonic() > deadline:
                break
            time.sleep(0.1)  # s_server is not listening yet
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertRegex(r.stderr.decode(), r"(?m)^SSL ERROR: SSL_connect error; .*certificate verify failed")
        # The log the window shows: depth, code and text of each problem.
        self.assertRegex(r.stdout.decode(), r"(?m)^verify: 0:(18|19):self.signed certificate")

    def test_tls_with_a_client_certificate(self):
        log = self.path("device.log")
        _, port = self.device("--tls", "--cert", self.pki["server.pem"], "--key", self.pki["server.key"],
                              "--ca", self.pki["ca.pem"], "--log", log)
        record = self.path("record.jsonl")
        r = self.run_exchange("--connect", "127.0.0.1:%d" % port, "--tls", "--protocol", "TLS12",
                              "--key", self.pki["client.key"], "--cert", self.pki["client.pem"],
                              "--ca", self.pki["ca.pem"], "--verify-log", "--send", self.request,
                              "--record", record)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        self.assertIn("verify: (no problems logged)", out)
        self.assertRegex(out, r"(?m) event tls TLSv1\.2 \S+ verify ok subject CN=server issuer CN=Exchange Test CA$")
        tls = [l for l in read_record(record) if l.get("event") == "tls"]
        self.assertEqual(len(tls), 1)
        self.assertEqual((tls[0]["version"], tls[0]["verify"], tls[0]["subject"], tls[0]["issuer"]),
                         ("TLSv1.2", "ok", "CN=server", "CN=Exchange Test CA"))
        self.assertTrue(tls[0]["cipher"])
        with open(log, "rb") as f:
            self.assertIn(b"<CMD>STATUS</CMD>", f.read())

    def test_tls_server_takes_an_s_client(self):
        port = free_port()
        exchange = subprocess.Popen([EXCHANGE, "--listen", "0.0.0.0:%d" % port, "--tls", "--protocol", "TLS12",
                                     "--key", self.pki["server.key"], "--cert", self.pki["server.pem"],
                                     "--first", "1", "--expect", "0"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.peers.append(exchange)
        # An s_client that finds nobody listening yet ends at once: another one tries again. One
        # that is connected stays until the run is done with it.
        deadline = time.monotonic() + 30
        while exchange.poll() is None:
            client = self.peer(["openssl", "s_client", "-quiet", "-connect", "127.0.0.1:%d" % port,
                                "-CAfile", self.pki["ca.pem"], "-verify_return_error"], stdin=subprocess.PIPE)
            client.stdin.write(b'<?xml version="1.0"?><HELLO><FROM>s_client</FROM></HELLO>\0')
            client.stdin.flush()
            while exchange.poll() is None and client.poll() is None:
                self.assertLess(time.monotonic(), deadline, "the run takes the s_client's document")
                time.sleep(0.05)
            if exchange.poll() is None:
                self.assertLess(time.monotonic(), deadline, "an s_client gets connected")
                time.sleep(0.1)
        out, err = exchange.communicate(timeout=30)
        self.assertEqual(exchange.returncode, 0, err)
        self.assertRegex(out.decode(), r"(?m) event tls TLSv1\.2 ")
        self.assertRegex(out.decode(), r"(?m) in \d+ HELLO$")

    # --- Record -----------------------------------------------------------------------------------

    def test_record_of_a_killed_run_parses(self):
        _, port = self.device()
        record = self.path("record.jsonl")
        exchange = subprocess.Popen([EXCHANGE, "--connect", "127.0.0.1:%d" % port, "--send", self.request,
                                     "--repeat", "1000000", "--record", record, "--quiet"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.peers.append(exchange)
        deadline = time.monotonic() + 60
        while not os.path.exists(record) or os.path.getsize(record) < 200000:
            self.assertLess(time.monotonic(), deadline, "the record grows")
            time.sleep(0.05)
        exchange.kill()
        exchange.wait()
        lines = read_record(record)
        self.assertGreater(len(lines), 100)
        self.assertTrue(all(l["dir"] in ("out", "in", "event") for l in lines))

    def test_interrupt_ends_the_run_cleanly(self):
        log = self.path("device.log")
        d, port = self.device("--log", log)
        record = self.path("record.jsonl")
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                exchange = subprocess.Popen([EXCHANGE, "--connect", "127.0.0.1:%d" % port, "--send", self.request,
                                             "--repeat", "1000000", "--interval", "20", "--record", record],
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.peers.append(exchange)
                # The signal comes in the middle of the run: once answers have come back.
                seen, deadline = b"", time.monotonic() + 30
                while len(re.findall(rb"(?m) in \d+ RESPONSE ", seen)) < 3:
                    ready, _, _ = select.select([exchange.stdout], [], [], max(0, deadline - time.monotonic()))
                    self.assertTrue(ready, "the run goes on")
                    data = os.read(exchange.stdout.fileno(), 4096)
                    self.assertTrue(data, "the run goes on")
                    seen += data
                exchange.send_signal(sig)
                out, err = exchange.communicate(timeout=5)  # the stop is prompt
                out = seen + out
                self.assertEqual(exchange.returncode, 130, err)
                self.assertRegex(out.decode(), r"(?m)^summary sent \d+ ")
                lines = read_record(record)
                self.assertEqual(lines[-1]["event"], "summary")
                self.assertEqual(lines[-1]["exit"], 130)

    # --- One of the console's own calls failing (a build with KORRIN_FAULTS) --------------------

    def run_failing(self, fault, *args, **kw):
        """korrin-exchange with the point and pass of fault ("NAME:K", "NAME:all") failing."""
        return self.run_exchange(*args, env=dict(os.environ, KORRIN_FAULT=fault), **kw)

    @unittest.skipUnless(FAULTS, "built without points of failure")
    def test_run_whose_worker_cannot_start_exits_2_with_the_box(self):
        for fault, box in (("posix/event/create:2", "ERROR: CreateEvent fail 24."),
                           ("posix/thread/create:1", "ERROR: CreateThread fail 11.")):
            with self.subTest(fault=fault):
                _, port = self.device()
                r = self.run_failing(fault, "--connect", "127.0.0.1:%d" % port, "--send", self.request, timeout=20)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr.decode().splitlines()[0], box)

    @unittest.skipUnless(FAULTS, "built without points of failure")
    def test_run_whose_wakes_all_fail_still_ends(self):
        _, port = self.device("--reply", self.answer)
        saved, record = self.path("saved"), self.path("record.jsonl")
        started = time.monotonic()
        r = self.run_failing("posix/event/signal:all", "--connect", "127.0.0.1:%d" % port, "--send", self.request,
                             "--repeat", "3", "--save", saved, "--record", record, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(sorted(os.listdir(saved)), ["0001.xml", "0002.xml", "0003.xml"])
        self.assertEqual(read_record(record)[-1]["exit"], 0)

    @unittest.skipUnless(FAULTS, "built without points of failure")
    def test_answer_that_finds_no_memory_to_be_saved_exits_2(self):
        _, port = self.device("--reply", self.answer)
        saved, record = self.path("saved"), self.path("record.jsonl")
        r = self.run_failing("buffer/save:2", "--connect", "127.0.0.1:%d" % port, "--send", self.request,
                             "--repeat", "3", "--save", saved, "--record", record)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(r.stderr.decode().splitlines(), ["korrin-exchange: --save: no memory for document 2"])
        self.assertEqual(os.listdir(saved), ["0001.xml"])
        # The record parses, and claims no success.
        lines = read_record(record)
        self.assertEqual([l["dir"] for l in lines[:5]], ["event", "out", "in", "out", "in"])
        self.assertFalse([l for l in lines if l.get("event") == "summary" and l["exit"] == 0])

    @unittest.skipUnless(FAULTS, "built without points of failure")
    def test_record_whose_summary_cannot_be_written_exits_2(self):
        # The fourth write of the run is the record's last line, the summary.
        _, port = self.device("--reply", self.answer)
        record = self.path("record.jsonl")
        r = self.run_failing("posix/file/write:4", "--connect", "127.0.0.1:%d" % port, "--send", self.request,
                             "--record", record)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("--record %s: cannot write" % record, r.stderr.decode())
        self.assertEqual([l["dir"] for l in read_record(record)], ["event", "out", "in"])

    def test_record_that_cannot_be_written(self):
        _, port = self.device()
        folder = self.path("a-folder")
        os.makedirs(folder, exist_ok=True)
        r = self.run_exchange("--connect", "127.0.0.1:%d" % port, "--send", self.request, "--record", folder)
        self.assertEqual(r.returncode, 2)
        self.assertIn("--record %s: cannot create it" % folder, r.stderr.decode())

        # A disk that fills in the middle of the run: the file size limit stands for it. The
        # run stops with 2, and the record keeps only whole lines.
        record = self.path("full.jsonl")
        limit = 64 * 1024

        def small_disk():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        r = self.run_exchange("--connect", "127.0.0.1:%d" % port, "--send", self.request, "--repeat", "100000",
                              "--record", record, "--quiet", preexec_fn=small_disk)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("cannot write", r.stderr.decode())
        lines = read_record(record)
        self.assertGreater(len(lines), 10)
        self.assertLessEqual(os.path.getsize(record), limit)

    def test_flood_is_held_back_and_kept_whole(self):
        # Saving a file per document is far slower than the device sends: the outputs fall
        # behind, and the reading waits for them instead of keeping every document in memory.
        port = free_port()
        saved, record = self.path("saved"), self.path("record.jsonl")
        documents = 4000
        exchange = subprocess.Popen([EXCHANGE, "--listen", str(port), "--first", str(documents), "--expect", "0",
                                     "--timeout", "30000", "--save", saved, "--record", record, "--quiet"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.peers.append(exchange)
        deadline = time.monotonic() + 30
        while subprocess.run([DEVICE, "--connect", "127.0.0.1:%d" % port, "--burst", str(documents), "--doc-size",
                              "8192", "--no-reply", "--quiet"], capture_output=True, timeout=120).returncode != 0:
            self.assertLess(time.monotonic(), deadline, "the device connects")
            time.sleep(0.1)
        _, status, usage = os.wait4(exchange.pid, 0)
        exchange.returncode = os.waitstatus_to_exitcode(status)
        self.assertEqual(exchange.returncode, 0, exchange.stderr.read())
        # Every document, in order, in the record and the folder.
        numbers = [int(re.search(r"<SEQ>(\d+)</SEQ>", l["document"]).group(1))
                   for l in read_record(record) if l["dir"] == "in"]
        self.assertEqual(numbers, list(range(documents)))
        self.assertEqual(len(os.listdir(saved)), documents)
        # Held in memory, the 4000 documents of 8 KiB would take some 80 MB; held back, the run
        # stays near its size without them (a sanitizer's quarantine keeps freed memory: there
        # the figure says nothing).
        if not SANITIZED:
            self.assertLess(usage.ru_maxrss, 50 * 1024, "peak resident memory in KiB")

    def test_save_folder_that_cannot_be_made(self):
        a_file = self.write("plain-file", b"x")
        r = self.run_exchange("--connect", "127.0.0.1:4001", "--save", os.path.join(a_file, "sub"))
        self.assertEqual(r.returncode, 2)
        self.assertIn("cannot make the folder", r.stderr.decode())

        # An answer that does not fit on the disk any more: exit 2, and no file cut short.
        big = self.write("big-answer.xml", b"<ANSWER><DATA>" + b"x" * 60000 + b"</DATA></ANSWER>")
        _, port = self.device("--reply", big)
        saved = self.path("saved")
        limit = 32 * 1024

        def small_disk():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        r = self.run_exchange("--connect", "127.0.0.1:%d" % port, "--send", self.request, "--save", saved,
                              preexec_fn=small_disk)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("--save: cannot write", r.stderr.decode())
        self.assertEqual(os.listdir(saved), [])

    # --- Discovery --------------------------------------------------------------------------------

    def test_discover_two_devices_newest_first(self):
        port = free_port(socket.SOCK_DGRAM)
        for as_json in (False, True):
            with self.subTest(json=as_json):
                # --for counts from the listener's start; the two announcements follow it at once,
                # and take a small part of it.
                args = ["--discover", str(port), "--for", "5000"] + (["--json"] if as_json else [])
                exchange = subprocess.Popen([EXCHANGE, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.peers.append(exchange)
                deadline = time.monotonic() + 30
                while not udp_bound(port):
                    self.assertIsNone(exchange.poll(), "korrin-exchange listens")
                    self.assertLess(time.monotonic(), deadline, "korrin-exchange listens")
                    time.sleep(0.02)
                subprocess.run([DEVICE, "--announce", "127.0.0.1:%d" % port, "--from", "127.0.0.2", "--fr", "KF-7",
                                "--sn", "000123", "--version-text", "2.1", "--quiet"], check=True, timeout=30)
                time.sleep(0.2)
                subprocess.run([DEVICE, "--announce", "127.0.0.1:%d" % port, "--from", "127.0.0.3", "--fr", "KF-9",
                                "--sn", "0777", "--version-text", "3.0", "--quiet"], check=True, timeout=30)
                out, err = exchange.communicate(timeout=60)
                self.assertEqual(exchange.returncode, 0, err)
                if as_json:
                    self.assertEqual(json.loads(out), [
                        {"ip": "127.0.0.3", "fr": "KF-9", "sn": "0777", "version": "3.0"},
                        {"ip": "127.0.0.2", "fr": "KF-7", "sn": "000123", "version": "2.1"}])
                else:
                    self.assertEqual(out.decode(), "127.0.0.3\tKF-9\t0777\t3.0\n127.0.0.2\tKF-7\t000123\t2.1\n")

    def test_discover_on_a_port_in_use_exits_2(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind(("0.0.0.0", 0))
            busy = taken.getsockname()[1]
            r = self.run_exchange("--discover", str(busy), "--for", "100")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.decode(), "ERROR: SOCKET bind (%d) fail 98.\n" % busy)

    # --- Usage ------------------------------------------------------------------------------------

    def test_wrong_usage_exits_64_with_one_line_and_the_usage(self):
        cases = [
            # (arguments, what the line says)
            (["--connect", "127.0.0.1:4001", "--frobnicate"], "frobnicate"),
            (["--connect"], "--connect"),
            (["--connect", "127.0.0.1:0"], "port of 1 to 65535"),
            (["--connect", "127.0.0.1:65536"], "port of 1 to 65535"),
            (["--connect", "127.0.0.256:4001"], "not an IPv4 address"),
            (["--connect", "localhost"], "ADDR:PORT"),
            (["--listen", "10.0.0.1:4001"], "every local address"),
            (["--listen", "70000"], "port of 1 to 65535"),
            (["--discover", "0", "--for", "10"], "port of 1 to 65535"),
            (["--discover", "2000"], "--for"),
            (["--connect", "127.0.0.1:4001", "--listen", "4001"], "excludes"),
            (["--connect", "127.0.0.1:4001", "--protocol", "TLS13", "--tls"], "TLS13"),
            (["--connect", "127.0.0.1:4001", "--timeout", "-5"], "--timeout"),
            ([], "--connect, --listen or --discover"),
        ]
        for args, what in cases:
            with self.subTest(args=args):
                r = self.run_exchange(*args)
                self.assertEqual(r.returncode, 64, r.stderr)
                err = r.stderr.decode()
                first, _, rest = err.partition("\n")
                self.assertTrue(first.startswith("korrin-exchange: "), err)
                self.assertIn(what, first)
                self.assertIn("usage: korrin-exchange (--connect ADDR:PORT | --listen [ADDR:]PORT)", rest)
                self.assertEqual(r.stdout, b"")

    def test_help_documents_every_exit_status(self):
        r = self.run_exchange("--help")
        self.assertEqual(r.returncode, 0)
        out = r.stdout.decode()
        for status in ("0", "1", "2", "3", "4", "64", "130"):
            self.assertRegex(out, r"(?m)^  %s +\S" % status)
        for option in ("--connect", "--listen", "--tls", "--protocol", "--key", "--cert", "--ca", "--verify-log",
                       "--send", "--expect", "--first", "--timeout", "--repeat", "--interval", "--save",
                       "--record", "--discover", "--for", "--json", "--check", "--capture", "--schema", "--junit",
                       "--scenario"):
            self.assertIn(option, out)

    def test_links_no_widget_toolkit(self):
        r = subprocess.run(["ldd", EXCHANGE], capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0)
        self.assertNotRegex(r.stdout.decode(), r"(?i)libqt")


if __name__ == "__main__":
    unittest.main(verbosity=2)
