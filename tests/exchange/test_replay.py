"""korrin-device --replay from outside: records written by hand and by korrin-exchange --record,
played back to a plain socket and to korrin-exchange on loopback.

Run by CTest as: python3 test_replay.py BUILD_DIR [unittest arguments]
"""
import json
import select
import socket
import subprocess
import time
import unittest

from support import DEVICE, PeerCase, read_record

# Requests as korrin-exchange stamps them, and the documents a device sent. The answers hold
# line breaks of both kinds, tabs, trailing blanks and non-ASCII text, so that a copy that is not
# byte for byte shows.
STATUS = '<?xml version="1.0" encoding="UTF-8"?>\n<REQUEST>\n  <TD>%s</TD>\n  <CMD>STATUS</CMD>\n</REQUEST>\n'
PRINT = '<?xml version="1.0" encoding="UTF-8"?>\n<REQUEST>\n  <TD>1200 010124</TD>\n  <CMD>PRINT</CMD>\n</REQUEST>\n'
CONFIG = '<?xml version="1.0"?><CONFIG><TD>1200 010124</TD><MODE>2</MODE></CONFIG>'
OTHER = '<?xml version="1.0"?>\n<REQUEST>\n  <TD/>\n  <CMD>OTHER</CMD>\n</REQUEST>\n'
UNKNOWN = '<?xml version="1.0"?><UNKNOWN><X>1</X></UNKNOWN>'
G1 = '<?xml version="1.0"?><HELLO><FROM>device</FROM></HELLO>'
G2 = '<?xml version="1.0"?>\r\n<READY>\t<STATE>Готово</STATE>  </READY>\r\n'
A1 = '<?xml version="1.0" encoding="UTF-8"?>\n<RESPONSE>\n<STATUS>0</STATUS>\n</RESPONSE>'
A2 = '<?xml version="1.0"?><EVENT><TEXT>Печать «1»  </TEXT></EVENT>\n\n'
P1 = '<RESPONSE><STATUS>0</STATUS><JOB>17</JOB></RESPONSE>'
S2 = '<RESPONSE><STATUS>7</STATUS></RESPONSE>'
C1 = '<RESPONSE><STATUS>0</STATUS><MODE>2</MODE></RESPONSE>'


def line(direction, document=None, at="2024-01-01T12:00:00.000000+01:00", **fields):
    """One record line as korrin-exchange writes it, with a step field the device must ignore."""
    l = {"time": at, "dir": direction, "peer": "127.0.0.1:4001", "step": "s"}
    if document is not None:
        l.update(size=len(document.encode()), root="-", document=document)
    l.update(fields)
    return l


def dump(lines):
    return "".join(json.dumps(l, ensure_ascii=False) + "\n" for l in lines).encode()


# The hand-written record: a greeting of two documents, STATUS answered twice, PRINT, STATUS
# again with another answer, and CONFIG. The latencies are long: answers that waited for them
# without --replay-timing would miss the reads' time-outs.
RECORD = [
    line("event", event="connected"),
    line("in", G1),
    line("in", G2),
    line("out", STATUS % "1200 010124"),
    line("in", A1, latency_ms=9000.0),
    line("in", A2),
    line("out", PRINT),
    line("in", P1, latency_ms=9000.0),
    line("out", STATUS % "1201 010124"),
    line("in", S2, latency_ms=9000.0),
    line("event", event="missing", count=1, after="REQUEST (x.xml)", timeout_ms=5000),
    line("out", CONFIG),
    line("in", C1, latency_ms=9000.0),
    line("event", event="summary", sent=4, received=6, missing=0, exit=0),
]


class Link:
    """A console's end of a connection to the device: documents out, documents in."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.pending = b""

    def send(self, text):
        self.sock.sendall(text.encode() + b"\0")

    def read(self, timeout=30.0):
        """The next document without its zero byte, or None when none comes within timeout."""
        deadline = time.monotonic() + timeout
        while b"\0" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return None
            data = self.sock.recv(65536)
            if not data:
                return None
            self.pending += data
        document, _, self.pending = self.pending.partition(b"\0")
        return document

    def close(self):
        self.sock.close()


class Replay(PeerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.record = cls.write("record.jsonl", dump(RECORD))

    def device(self, *args):
        return super().device(*args, errors_apart=True)

    def link(self, port):
        link = Link(port)
        self.addCleanup(link.close)
        return link

    def exchange(self, *args):
        return self.run_exchange(*args)

    # --- Matching and answers ---------------------------------------------------------------------

    def test_answers_byte_for_byte_by_text_then_by_root(self):
        d, port = self.device("--replay", self.record)
        cases = [
            # (what the row proves, [(request, its answers)]); each row is a new connection, which
            # starts with every recorded request unused and gets the greeting again.
            ("the TD's content is ignored; two answers come back as two; same texts are taken in order",
             [(STATUS % "0905 070223", [A1, A2]),
              (STATUS.replace("<TD>%s</TD>", "<TD></TD>"), [S2]),
              # Asked more often than recorded: the last answer to the same text, not another's.
              (STATUS.replace("<TD>%s</TD>", "<TD/>"), [S2])]),
            ("the text wins over the record's order",
             [(PRINT.replace("1200 010124", "0000 000000"), [P1]), (STATUS % "", [A1, A2]), (CONFIG, [C1])]),
            ("a text never recorded takes the next unused request with its root element",
             [(OTHER, [A1, A2]), (PRINT, [P1]), (OTHER, [S2]), (OTHER, []), (CONFIG, [C1])]),
            ("a root never recorded gets nothing, and the connection goes on",
             [(UNKNOWN, []), (CONFIG, [C1]), (CONFIG, [C1])]),
        ]
        for what, exchanges in cases:
            with self.subTest(what):
                link = self.link(port)
                self.assertEqual([link.read(), link.read()], [G1.encode(), G2.encode()])
                for request, answers in exchanges:
                    link.send(request)
                    got = [link.read() for _ in answers]
                    self.assertEqual(got, [a.encode() for a in answers], request)
                # Nothing more than the record holds.
                self.assertIsNone(link.read(timeout=0.3))
                link.close()
        d.kill()
        _, err = d.communicate()
        # One line per request without a match, naming its root and size; only those.
        self.assertEqual(err.decode().splitlines(), [
            "korrin-device: no recorded request matches REQUEST (%d bytes): not answered" % len(OTHER),
            "korrin-device: no recorded request matches UNKNOWN (%d bytes): not answered" % len(UNKNOWN),
        ])

    def test_request_without_a_match_and_strict(self):
        for strict, status in ((False, 0), (True, 1)):
            with self.subTest(strict=strict):
                d, port = self.device("--replay", self.record, "--once", *(["--replay-strict"] if strict else []))
                link = self.link(port)
                self.assertEqual([link.read(), link.read()], [G1.encode(), G2.encode()])
                link.send(UNKNOWN)
                self.assertIsNone(link.read(timeout=0.3))
                link.send(CONFIG)  # the connection goes on until it ends
                self.assertEqual(link.read(), C1.encode())
                link.close()
                _, err = d.communicate(timeout=10)
                self.assertEqual(d.returncode, status, err)
                self.assertIn("korrin-device: no recorded request matches UNKNOWN (%d bytes): not answered\n"
                              % len(UNKNOWN), err.decode())

    def test_strict_ends_when_the_connection_ends(self):
        d, port = self.device("--replay", self.record, "--replay-strict")  # no --once
        first = self.link(port)
        first.send(CONFIG)
        self.assertEqual(first.read(), G1.encode())
        first.close()
        second = self.link(port)  # a connection without a miss does not end the device
        second.send(UNKNOWN)
        self.assertEqual([second.read(), second.read()], [G1.encode(), G2.encode()])
        time.sleep(0.2)
        self.assertIsNone(d.poll(), "the device runs until the connection ends")
        second.close()
        _, err = d.communicate(timeout=10)
        self.assertEqual(d.returncode, 1, err)
        self.assertIn("--replay-strict: 1 request(s) of the connection had no match", err.decode())

    # --- Timing -----------------------------------------------------------------------------------

    def test_timing_waits_the_recorded_latency_and_reads_on(self):
        record = self.write("timed.jsonl", dump([
            line("event", at="2024-01-01T12:00:00.000000+01:00", event="connected"),
            line("in", G1, at="2024-01-01T12:00:00.200000+01:00"),
            line("out", STATUS % "1200 010124", at="2024-01-01T12:00:01.000000+01:00"),
            line("in", A1, at="2024-01-01T12:00:01.400000+01:00", latency_ms=1000.0),
            line("in", A2, at="2024-01-01T12:00:01.700000+01:00"),
            line("out", PRINT, at="2024-01-01T12:00:02.000000+01:00"),
            line("in", P1, at="2024-01-01T12:00:02.300000+01:00", latency_ms=300.0),
        ]))
        log = self.path("device.log")
        _, port = self.device("--replay", record, "--replay-timing", "--log", log)
        start = time.monotonic()
        link = self.link(port)
        self.assertEqual(link.read(), G1.encode())
        self.assertGreaterEqual(time.monotonic() - start, 0.19, "the greeting waits its gap after the connection")
        def logged():
            with open(log, "rb") as f:
                return f.read().count(b"\0")
        sent = time.monotonic()
        link.send(STATUS % "0000 000000")
        # The second request goes once the device has read the first, apart from it.
        until = time.monotonic() + 10
        while time.monotonic() < until and logged() < 1 and not select.select([link.sock], [], [], 0.02)[0]:
            pass
        self.assertEqual(logged(), 1, "the first request read before its answer went")
        link.send(PRINT)
        # The second request is read and logged while the first one's answer waits its second.
        while time.monotonic() < until and logged() < 2 and not select.select([link.sock], [], [], 0.02)[0]:
            pass
        self.assertEqual(logged(), 2, "read before the first answer went")
        # The first answer its latency after the request, the second the recorded gap after it,
        # the next request's answer its own latency after those; all in the record's order.
        answers = []
        for _ in range(3):
            answers.append((link.read(), time.monotonic() - sent))
        self.assertEqual([a for a, _ in answers], [A1.encode(), A2.encode(), P1.encode()])
        self.assertGreaterEqual(answers[0][1], 0.99)
        self.assertGreaterEqual(answers[1][1], 1.29)
        self.assertGreaterEqual(answers[2][1], 1.59)
        self.assertLess(answers[2][1], 30, "not hung")

    # --- With korrin-exchange ---------------------------------------------------------------------

    def test_record_of_korrin_exchange_replays_to_korrin_exchange(self):
        status = self.write("status.xml", (STATUS % "").encode())
        config = self.write("config.xml", b'<?xml version="1.0"?>\n<REQUEST>\n  <TD/>\n  <CMD>CONFIG</CMD>\n  '
                                          b"<MODE>long enough to be told apart</MODE>\n</REQUEST>\n")
        # The device's generated answers name the request's size: each request has its own.
        _, port = self.device()
        recorded = self.path("recorded.jsonl")
        r = self.exchange("--connect", "127.0.0.1:%d" % port, "--send", status, "--send", config,
                          "--record", recorded, "--quiet")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = read_record(recorded)
        answer = {}  # the request file's answer, by the size of the request
        for request, reply in zip([l for l in lines if l["dir"] == "out"], [l for l in lines if l["dir"] == "in"]):
            answer[request["size"]] = reply["document"]
        self.assertEqual(len(set(answer.values())), 2)

        # The same requests in another order against the replay, stamped afresh.
        _, port = self.device("--replay", recorded)
        replayed = self.path("replayed.jsonl")
        r = self.exchange("--connect", "127.0.0.1:%d" % port, "--send", config, "--send", status,
                          "--send", config, "--expect", "1", "--timeout", "5000", "--record", replayed, "--quiet")
        # The third request was recorded once only: it gets the answer the device gave it then.
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = read_record(replayed)
        outs = [l for l in lines if l["dir"] == "out"]
        ins = [l for l in lines if l["dir"] == "in"]
        self.assertEqual([l["document"] for l in ins], [answer[o["size"]] for o in outs])
        self.assertEqual(ins[0]["document"], ins[2]["document"])
        self.assertIn("summary sent 3 received 3 missing 0", r.stdout.decode())

    def test_replay_over_tls_in_pieces(self):
        key, cert = self.path("key.pem"), self.path("cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=replay"], check=True, capture_output=True, timeout=60)
        _, port = self.device("--replay", self.record, "--tls", "--cert", cert, "--key", key, "--split", "3,7",
                              "--split-delay", "0")
        request = self.write("status.xml", (STATUS % "").encode())
        saved, replayed = self.path("saved"), self.path("replayed.jsonl")
        r = self.exchange("--connect", "127.0.0.1:%d" % port, "--tls", "--protocol", "TLS12", "--ca", cert,
                          "--first", "2", "--send", request, "--expect", "2", "--record", replayed, "--quiet")
        self.assertEqual(r.returncode, 0, r.stderr)
        ins = [l["document"] for l in read_record(replayed) if l["dir"] == "in"]
        self.assertEqual(ins, [G1, G2, A1, A2])

    # --- Records that do not parse, and wrong usage -----------------------------------------------

    def test_record_that_does_not_parse_exits_2(self):
        good = json.dumps(line("out", STATUS % ""))
        cases = [
            # (file contents, more options, what the one line says)
            (good + "\n{\"dir\": \"in\", \n", [], "line 2: not JSON: "),
            ("\n[1, 2]\n", [], "line 2: not a JSON object"),
            ('{"time": "x"}\n', [], 'line 1: no "dir"'),
            (good + '\n{"dir": "sideways", "document": ""}\n', [], 'line 2: "dir" is "sideways", not out, in or event'),
            ('{"dir": "out", "size": 3}\n', [], 'line 1: no "document" text'),
            ('{"dir": "in", "document": "a\\u0000b"}\n', [], "line 1: the document holds a zero byte"),
            (good + '\n{"dir": "in", "document": "<A/>", "latency_ms": "fast"}\n', [],
             'line 2: "latency_ms" is not a number'),
            (good + '\n{"dir": "in", "document": "<A/>", "time": "yesterday"}\n', ["--replay-timing"],
             'line 2: no "time" in ISO 8601'),
            ('{"dir": "event", "event": "summary"}\n', [], "holds no request and no document of the device"),
            (None, [], "cannot read it"),
        ]
        for number, (contents, more, reason) in enumerate(cases):
            with self.subTest(reason=reason):
                path = self.path("%d.jsonl" % number)
                if contents is not None:
                    self.write(path, contents.encode())
                r = subprocess.run([DEVICE, "--listen", "127.0.0.1:0", "--replay", path, *more],
                                   capture_output=True, timeout=10)
                self.assertEqual(r.returncode, 2, r)
                self.assertEqual(r.stdout, b"", "nothing listens")
                self.assertEqual(r.stderr.decode().count("\n"), 1, r.stderr)
                self.assertIn("korrin-device: --replay %s: %s" % (path, reason), r.stderr.decode())

    def test_replay_options_that_do_not_go_together_exit_2(self):
        cases = [
            (["--replay-strict"], "--replay-strict goes with --replay"),
            (["--replay-timing"], "--replay-timing goes with --replay"),
            (["--replay", self.record, "--reply", self.record], "--replay does not go with --reply"),
            (["--replay", self.record, "--no-reply"], "--replay does not go with --no-reply"),
        ]
        for args, what in cases:
            with self.subTest(args=args):
                r = subprocess.run([DEVICE, "--listen", "127.0.0.1:0", *args], capture_output=True, timeout=10)
                self.assertEqual(r.returncode, 2, r)
                self.assertEqual(r.stderr.decode(), "korrin-device: %s\n" % what)

    def test_help_documents_replay(self):
        r = subprocess.run([DEVICE, "--help"], capture_output=True, timeout=10)
        self.assertEqual(r.returncode, 0)
        out = r.stdout.decode()
        for option in ("--replay FILE", "--replay-strict", "--replay-timing"):
            self.assertRegex(out, r"(?m)^  %s " % option)
        self.assertIn("1 when a request had no match with --replay-strict", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
