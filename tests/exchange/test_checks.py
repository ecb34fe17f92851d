"""korrin-exchange as a test runner, from outside: XPath checks, captures, XML Schema, scenario
files and the JUnit report, against korrin-device on loopback.

Run by CTest as: python3 test_checks.py BUILD_DIR [unittest arguments]
"""
import os
import re
import select
import signal
import subprocess
import textwrap
import unittest
import xml.etree.ElementTree as ElementTree

from support import EXCHANGE, REQUEST, PeerCase, free_port, read_record

STATUS_7 = b"""<?xml version="1.0" encoding="UTF-8"?>
<RESPONSE><STATUS>7</STATUS><ERROR>Paper out</ERROR><DEVICE><VERSION>1.9.4</VERSION></DEVICE>
<FORMS><FORM ID="A&amp;1">first</FORM></FORMS></RESPONSE>"""
STATUS_0 = b"""<?xml version="1.0" encoding="UTF-8"?>
<RESPONSE><STATUS>0</STATUS><FORMS><FORM ID="F&lt;7&quot;">one</FORM><FORM ID="B">two</FORM></FORMS></RESPONSE>"""
BROKEN = b"""<?xml version="1.0" encoding="UTF-8"?>\n<RESPONSE><STATUS>0</STATUS>\n<FORMS></RESPONSE>"""

SCHEMA = b"""<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="RESPONSE">
    <xs:complexType><xs:sequence>
      <xs:element name="STATUS" type="xs:integer"/>
      <xs:element name="FORMS"><xs:complexType><xs:sequence>
        <xs:element name="FORM" maxOccurs="unbounded">
          <xs:complexType><xs:simpleContent><xs:extension base="xs:string">
            <xs:attribute name="ID" use="required"/>
          </xs:extension></xs:simpleContent></xs:complexType>
        </xs:element>
      </xs:sequence></xs:complexType></xs:element>
    </xs:sequence></xs:complexType>
  </xs:element>
</xs:schema>"""


def junit(path):
    """The report's one suite and its cases, each as (name, failure message or None, error or None)."""
    root = ElementTree.parse(path).getroot()
    suites = root.findall("testsuite") if root.tag == "testsuites" else [root]
    assert len(suites) == 1, "one suite for the run"
    suite = suites[0]
    cases = []
    for case in suite.findall("testcase"):
        failure, error = case.find("failure"), case.find("error")
        float(case.get("time"))
        cases.append((case.get("name"), failure.get("message") if failure is not None else None,
                      error.get("message") if error is not None else None))
    return suite, cases


class Checks(PeerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.request = cls.write("status.xml", REQUEST)
        cls.status_7 = cls.write("status-7.xml", STATUS_7)
        cls.status_0 = cls.write("status-0.xml", STATUS_0)
        cls.broken = cls.write("broken.xml", BROKEN)
        cls.schema = cls.write("device.xsd", SCHEMA)

    # --- Checks -----------------------------------------------------------------------------------

    def test_check_expressions(self):
        cases = [
            # (answer file, expression, exit status, the failure line after "answer 1: ", or None)
            ("status_0", "/RESPONSE/STATUS = 0", 0, None),
            ("status_0", "count(//FORM) >= 2", 0, None),
            ("status_7", "/RESPONSE/STATUS = 0", 4, '/RESPONSE/STATUS = 0 (/RESPONSE/STATUS is "7")'),
            ("status_7", "count(//FORM) >= 2", 4, "count(//FORM) >= 2 (count(//FORM) is 1)"),
            ("status_7", "starts-with(/RESPONSE/DEVICE/VERSION, '2.')", 4,
             "starts-with(/RESPONSE/DEVICE/VERSION, '2.') (/RESPONSE/DEVICE/VERSION is \"1.9.4\")"),
            ("status_7", "not(/RESPONSE/ERROR)", 4, 'not(/RESPONSE/ERROR) (/RESPONSE/ERROR is "Paper out")'),
            # A path that selects nothing says so; an expression without a path shows nothing more.
            ("status_7", "/RESPONSE/STATE = 'ready'", 4, "/RESPONSE/STATE = 'ready' (/RESPONSE/STATE is absent)"),
            ("status_7", "1 = 2", 4, "1 = 2"),
            # A document that is not well-formed fails every check, with the parser's message.
            ("broken", "/RESPONSE/STATUS = 0", 4,
             re.compile(r"/RESPONSE/STATUS = 0 \(not well-formed: line 3: .*mismatch.*\)$")),
        ]
        for answer, expression, status, line in cases:
            with self.subTest(answer=answer, expression=expression):
                _, port = self.device("--reply", getattr(self, answer))
                r = self.run_exchange("--connect", "127.0.0.1:%d" % port, "--send", self.request,
                                      "--check", expression)
                self.assertEqual(r.returncode, status, r.stderr)
                err = r.stderr.decode()
                if line is None:
                    self.assertEqual(err, "")
                    self.assertIn("checks 1 failed 0", r.stdout.decode())
                    continue
                first = err.splitlines()[0]
                prefix = 'check failed: step "status.xml" answer 1: '
                self.assertTrue(first.startswith(prefix), first)
                if isinstance(line, str):
                    self.assertEqual(first[len(prefix):], line)
                else:
                    self.assertRegex(first[len(prefix):], line)
                out = r.stdout.decode()
                self.assertRegex(out, r"(?m) in \d+ RESPONSE \d+\.\d{3} ms FAIL 1 of 1 checks$")
                self.assertIn("summary sent 1 received 1 missing 0 checks 1 failed 1 ", out)

    def test_expression_that_does_not_compile_is_a_usage_error_before_connecting(self):
        port = free_port()  # nobody listens: a connect would fail with 2
        for option, value in (("--check", "count(//FORM >= 2"), ("--check", "frobnicate(1)"),
                              ("--check", "$session = 1"), ("--capture", "form=//FORM["),
                              ("--capture", "form-id=//FORM")):
            with self.subTest(option=option, value=value):
                r = self.run_exchange("--connect", "127.0.0.1:%d" % port, "--send", self.request, option, value)
                self.assertEqual(r.returncode, 64, r.stderr)
                first = r.stderr.decode().splitlines()[0]
                self.assertTrue(first.startswith("korrin-exchange: %s" % option), first)
                self.assertIn(value if option == "--check" else value.split("=")[0], first)

    def test_checks_belong_to_the_send_before_them(self):
        greeting = self.write("greeting.xml", b'<?xml version="1.0"?><HELLO><SESSION>42</SESSION></HELLO>')
        _, port = self.device("--send", greeting, "--reply", self.status_7)
        # Before any --send: the first documents; after one: its answers. Only the second fails.
        r = self.run_exchange("--connect", "127.0.0.1:%d" % port, "--first", "1", "--check", "/HELLO/SESSION = 42",
                              "--send", self.request, "--check", "/RESPONSE/STATUS = 7",
                              "--send", self.request, "--check", "/RESPONSE/STATUS = 0")
        self.assertEqual(r.returncode, 4, r.stderr)
        self.assertEqual(r.stderr.decode(),
                         'check failed: step "status.xml" answer 3: /RESPONSE/STATUS = 0 (/RESPONSE/STATUS is "7")\n')
        out = r.stdout.decode()
        self.assertEqual(re.findall(r"(?m) event step (.*)$", out), ["first", "status.xml", "status.xml"])
        self.assertIn("checks 3 failed 1", out)

    def test_a_missing_answer_wins_over_a_failed_check(self):
        _, port = self.device("--reply", self.status_7)
        silent, silent_port = self.device("--no-reply")
        r = self.run_exchange("--connect", "127.0.0.1:%d" % silent_port, "--send", self.request, "--timeout", "300",
                              "--check", "/RESPONSE/STATUS = 0")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr.decode(),
                         'missing: step "status.xml": 1 of 1 answer did not arrive within 300 ms\n')
        # Both at once: the answer that came is wrong, the second one expected never comes. The
        # one that comes must come within the time-out, on a busy machine too.
        r = self.run_exchange("--connect", "127.0.0.1:%d" % port, "--send", self.request,
                              "--check", "/RESPONSE/STATUS = 0", "--expect", "2", "--timeout", "3000")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr.decode().splitlines(), [
            'check failed: step "status.xml" answer 1: /RESPONSE/STATUS = 0 (/RESPONSE/STATUS is "7")',
            'missing: step "status.xml": 1 of 2 answers did not arrive within 3000 ms'])
        self.assertIn("missing 1 checks 1 failed 1", r.stdout.decode())

    # --- Captures ---------------------------------------------------------------------------------

    def test_capture_goes_into_the_next_request(self):
        log = self.path("device.log")
        _, port = self.device("--reply", self.status_0, "--log", log)
        template = b'<?xml version="1.0" encoding="UTF-8"?>\n<REQUEST>\n  <TD/>\n  <PRINT FORM="{{form}}">{{form}}</PRINT>\n  <NOTE>{{ not a name }}</NOTE>\n</REQUEST>\n'
        printing = self.write("print.xml", template)
        record = self.path("record.jsonl")
        r = self.run_exchange("--connect", "127.0.0.1:%d" % port, "--send", self.request,
                              "--capture", "form=string(/RESPONSE/FORMS/FORM[1]/@ID)",
                              "--send", printing, "--check", "/RESPONSE/STATUS = 0", "--record", record)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(log, "rb") as f:
            requests = f.read().split(b"\0")
        # The value, escaped for XML, in the attribute and the text; the rest as it stood.
        self.assertRegex(requests[1], rb'<PRINT\s+FORM="F&lt;7&quot;">F&lt;7&quot;</PRINT>')
        self.assertIn(b"{{ not a name }}", requests[1])
        self.assertRegex(requests[1], rb"<TD>\d{4} \d{6}</TD>")
        with open(printing, "rb") as f:
            self.assertEqual(f.read(), template, "the request file itself is never changed")
        captures = [l for l in read_record(record) if l.get("event") == "capture"]
        self.assertEqual([(c["step"], c["name"], c["value"]) for c in captures], [("status.xml", "form", 'F<7"')])

    def test_request_with_a_name_nobody_captured_is_refused(self):
        _, port = self.device("--reply", self.status_0)
        printing = self.write("print-unknown.xml", b'<?xml version="1.0"?>\n<REQUEST><TD/><P>{{session}}</P></REQUEST>')
        r = self.run_exchange("--connect", "127.0.0.1:%d" % port, "--send", self.request,
                              "--capture", "form=string(//FORM[1]/@ID)", "--send", printing)
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertEqual(r.stderr.decode(),
                         "korrin-exchange: --send %s: {{session}} has no value: no step has captured it\n" % printing)
        self.assertIn("summary sent 1 ", r.stdout.decode())

    # --- XML Schema -------------------------------------------------------------------------------

    def test_schema_validates_every_answer(self):
        cases = [
            # (answer, exit status, the failure's text after "answer 1: ")
            ("status_0", 0, None),
            ("status_7", 4, re.compile(r"^line \d+: Element 'ERROR': This element is not expected\. Expected is \( FORMS \)\.$")),
            ("broken", 4, re.compile(r"^not well-formed: line 3: ")),
        ]
        for answer, status, message in cases:
            with self.subTest(answer=answer):
                _, port = self.device("--reply", getattr(self, answer))
                record = self.path("record-%s.jsonl" % answer)
                r = self.run_exchange("--connect", "127.0.0.1:%d" % port, "--send", self.request,
                                      "--schema", self.schema, "--record", record)
                self.assertEqual(r.returncode, status, r.stderr)
                answers = [l for l in read_record(record) if l["dir"] == "in"]
                self.assertEqual(answers[0]["schema"]["ok"], message is None)
                if message is None:
                    self.assertEqual(r.stderr, b"")
                    continue
                line = r.stderr.decode().splitlines()[0]
                prefix = 'schema failed: step "status.xml" answer 1: '
                self.assertTrue(line.startswith(prefix), line)
                self.assertRegex(line[len(prefix):], message)
                self.assertEqual(answers[0]["schema"]["message"], line[len(prefix):])

    def test_schema_that_does_not_load_is_a_set_up_failure(self):
        port = free_port()  # nothing is connected to: the failure comes first
        not_schema = self.write("not-a-schema.xsd", b"<?xml version='1.0'?><A/>")
        for schema in (self.path("missing.xsd"), not_schema):
            with self.subTest(schema=schema):
                report = self.path("report.xml")
                r = self.run_exchange("--connect", "127.0.0.1:%d" % port, "--send", self.request, "--schema", schema,
                                      "--junit", report)
                self.assertEqual(r.returncode, 2, r.stderr)
                err = r.stderr.decode()
                self.assertTrue(err.startswith("korrin-exchange: --schema %s: " % schema), err)
                self.assertNotIn("connect", err)
                suite, cases = junit(report)
                self.assertEqual((suite.get("tests"), suite.get("errors"), suite.get("failures")), ("1", "1", "0"))
                self.assertTrue(cases[0][2].startswith("--schema %s: " % schema), cases)

    # --- JUnit ------------------------------------------------------------------------------------

    def test_junit_report_has_a_case_per_step_and_round(self):
        _, port = self.device("--reply", self.status_7)
        silent, silent_port = self.device("--no-reply")
        report = self.path("report.xml")
        r = self.run_exchange("--connect", "127.0.0.1:%d" % port, "--send", self.request,
                              "--check", "/RESPONSE/STATUS = 0", "--check", "/RESPONSE/STATUS = 7",
                              "--repeat", "3", "--junit", report)
        self.assertEqual(r.returncode, 4, r.stderr)
        suite, cases = junit(report)
        self.assertEqual(suite.get("name"), "korrin-exchange")
        self.assertEqual((suite.get("tests"), suite.get("failures"), suite.get("errors")), ("3", "3", "0"))
        self.assertEqual([c[0] for c in cases], ["status.xml #1", "status.xml #2", "status.xml #3"])
        # Each failure says what the standard-error line says.
        lines = r.stderr.decode().splitlines()
        self.assertEqual([c[1] for c in cases], lines)
        self.assertEqual(lines[2], 'check failed: step "status.xml #3" answer 3: /RESPONSE/STATUS = 0 (/RESPONSE/STATUS is "7")')
        self.assertFalse([n for n in os.listdir(self.work) if n.endswith(".tmp")], "no temporary file is left")
        # A failed case's text shows why as a CI view shows it: its line, then the request as it
        # went out (stamped) and the answer's text.
        text = ElementTree.parse(report).getroot().find(".//testcase/failure").text
        line, sent, answer = re.fullmatch(r"(.*)\n\nrequest sent:\n(.*)\n\nanswer received:\n(.*)\n", text, re.S).groups()
        self.assertEqual(line, lines[0])
        self.assertIn("<CMD>STATUS</CMD>", sent)
        self.assertNotIn("<TD/>", sent, "the request is the one sent, stamped")
        self.assertEqual(answer, STATUS_7.decode())

        # A missing document is a failure; a refused connection a set-up error.
        r = self.run_exchange("--connect", "127.0.0.1:%d" % silent_port, "--send", self.request, "--timeout", "200",
                              "--junit", report)
        self.assertEqual(r.returncode, 1, r.stderr)
        suite, cases = junit(report)
        self.assertEqual((suite.get("tests"), suite.get("failures"), suite.get("errors")), ("1", "1", "0"))
        self.assertEqual(cases[0][1], 'missing: step "status.xml": 1 of 1 answer did not arrive within 200 ms')
        closed = free_port()
        r = self.run_exchange("--connect", "127.0.0.1:%d" % closed, "--send", self.request, "--junit", report)
        self.assertEqual(r.returncode, 2, r.stderr)
        suite, cases = junit(report)
        self.assertEqual((suite.get("tests"), suite.get("failures"), suite.get("errors")), ("1", "0", "1"))
        self.assertEqual(cases, [("set-up", None, "ERROR: CLIENT: SOCKET connect (127.0.0.1:%d) fail 111." % closed)])

    def test_junit_report_is_written_whole_after_an_interrupt(self):
        _, port = self.device("--reply", self.status_0)
        report = self.path("report.xml")
        exchange = subprocess.Popen([EXCHANGE, "--connect", "127.0.0.1:%d" % port, "--send", self.request,
                                     "--check", "/RESPONSE/STATUS = 0", "--repeat", "1000000", "--interval", "10",
                                     "--junit", report], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.peers.append(exchange)
        # Some steps are done when the interrupt comes.
        seen = b""
        while seen.count(b" in ") < 5:
            ready, _, _ = select.select([exchange.stdout], [], [], 10)
            self.assertTrue(ready, "the run goes on")
            seen += os.read(exchange.stdout.fileno(), 4096)
        exchange.send_signal(signal.SIGINT)
        out, err = exchange.communicate(timeout=10)
        self.assertEqual(exchange.returncode, 130, err)
        suite, cases = junit(report)
        done = int(suite.get("tests"))
        self.assertGreaterEqual(done, 5)
        self.assertEqual((suite.get("failures"), suite.get("errors")), ("0", "0"))
        self.assertEqual([c[0] for c in cases], ["status.xml #%d" % n for n in range(1, done + 1)])
        self.assertFalse([n for n in os.listdir(self.work) if n.endswith(".tmp")], "no temporary file is left")

    def test_junit_file_that_cannot_be_written_is_a_set_up_failure(self):
        r = self.run_exchange("--connect", "127.0.0.1:%d" % free_port(), "--send", self.request,
                              "--junit", os.path.join(self.path("no-such-folder"), "report.xml"))
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("--junit", r.stderr.decode())
        self.assertNotIn("connect", r.stderr.decode())

    # --- Scenario files ---------------------------------------------------------------------------

    def scenario(self, name, text):
        return self.write(name, textwrap.dedent(text).encode())

    def test_scenario_runs_its_steps(self):
        log = self.path("device.log")
        _, port = self.device("--reply", self.status_0, "--log", log)
        self.write("suite/requests/status.xml", REQUEST)
        self.write("suite/requests/print.xml", b'<?xml version="1.0"?>\n<REQUEST><TD/><PRINT>{{form}}</PRINT></REQUEST>')
        self.write("suite/device.xsd", SCHEMA)
        scenario = self.scenario("suite/smoke.yaml", """\
            connect: 127.0.0.1:1      # the command line points it at the device
            schema: device.xsd
            timeout: 5000
            first: 0
            junit: out/report.xml
            record: out/record.jsonl
            steps:
              - name: status
                send: requests/status.xml
                expect: 1
                checks:
                  - /RESPONSE/STATUS = 0
                  - count(/RESPONSE/FORMS/FORM) >= 1
                capture:
                  form: string(/RESPONSE/FORMS/FORM[2]/@ID)
              - name: print
                send: requests/print.xml
                checks: [/RESPONSE/STATUS = 1]
            """)
        os.makedirs(os.path.join(self.work, "suite", "out"), exist_ok=True)
        r = self.run_exchange("--scenario", scenario, "--connect", "127.0.0.1:%d" % port, cwd="/")
        self.assertEqual(r.returncode, 4, r.stderr)
        self.assertEqual(r.stderr.decode(),
                         'check failed: step "print" answer 2: /RESPONSE/STATUS = 1 (/RESPONSE/STATUS is "0")\n')
        self.assertEqual(re.findall(r"(?m) event step (.*)$", r.stdout.decode()), ["status", "print"])
        self.assertIn("checks 5 failed 1", r.stdout.decode())
        with open(log, "rb") as f:
            self.assertIn(b"<PRINT>B</PRINT>", f.read())
        # Outputs go where the scenario names them, from its own folder.
        suite, cases = junit(os.path.join(self.work, "suite", "out", "report.xml"))
        self.assertEqual(suite.get("name"), "smoke")
        self.assertEqual(cases, [("status", None, None), ("print", r.stderr.decode().strip(), None)])
        lines = read_record(os.path.join(self.work, "suite", "out", "record.jsonl"))
        self.assertTrue(all("step" in l for l in lines), lines)
        self.assertEqual([(l["dir"], l["step"]) for l in lines if l["dir"] != "event"],
                         [("out", "status"), ("in", "status"), ("out", "print"), ("in", "print")])
        answer = [l for l in lines if l["dir"] == "in"][1]
        self.assertEqual(answer["checks"], [{"expr": "/RESPONSE/STATUS = 1", "ok": False,
                                             "path": "/RESPONSE/STATUS", "value": "0"}])
        self.assertEqual(answer["schema"], {"ok": True})

    def test_record_then_replay_gives_the_same_answers_and_check_results(self):
        # A scenario run against the device with its record kept, then the same scenario
        # against korrin-device playing that record, as a CI machine without the device runs it.
        greeting = self.write("journey/greeting.xml", b'<?xml version="1.0"?><HELLO><SESSION>81</SESSION></HELLO>')
        self.write("journey/status.xml", REQUEST)
        self.write("journey/print.xml",
                   b'<?xml version="1.0"?>\n<REQUEST>\n  <TD/>\n  <PRINT SESSION="{{session}}">{{size}}</PRINT>\n</REQUEST>\n')
        scenario = self.scenario("journey/journey.yaml", """\
            connect: 127.0.0.1:1
            first: {expect: 1, checks: [/HELLO/SESSION > 0], capture: {session: /HELLO/SESSION}}
            steps:
              - name: status
                send: status.xml
                checks: [/RESPONSE/STATUS = 0]
                capture: {size: /RESPONSE/RECEIVED}
              - name: print
                send: print.xml
                checks: [/RESPONSE/STATUS = 0, /RESPONSE/RECEIVED < 100]
            """)
        runs = {}
        for source in ("device", "replay"):
            if source == "device":
                device, port = self.device("--send", greeting)
            else:
                device, port = self.device("--replay", runs["device"][1], "--replay-strict", "--once",
                                           errors_apart=True)
            record, report = self.path(source + ".jsonl"), self.path(source + ".xml")
            r = self.run_exchange("--scenario", scenario, "--connect", "127.0.0.1:%d" % port, "--record", record,
                                  "--junit", report)
            self.assertEqual(r.returncode, 4, r.stderr)
            runs[source] = (r, record, report)
        device.communicate(timeout=10)
        self.assertEqual(device.returncode, 0, "every request of the scenario had its recorded twin")

        def answers(record):
            return [(l["step"], l["document"], l.get("checks")) for l in read_record(record) if l["dir"] == "in"]
        self.assertEqual(answers(runs["replay"][1]), answers(runs["device"][1]))
        self.assertEqual(len(answers(runs["device"][1])), 3)
        self.assertEqual(runs["replay"][0].stderr, runs["device"][0].stderr)
        self.assertRegex(runs["device"][0].stderr.decode(),
                         r'^check failed: step "print" answer 3: /RESPONSE/RECEIVED < 100 \(/RESPONSE/RECEIVED is "\d+"\)\n$')
        self.assertEqual(junit(runs["replay"][2])[1], junit(runs["device"][2])[1])

    def test_scenario_mistakes_name_the_file_and_line(self):
        cases = [
            # (scenario text, line, what the line says)
            ("connect: [127.0.0.1:1\nsteps: []\n", 2, "not YAML"),
            ("connect: 127.0.0.1:1\nsteps:\n  - name: status\n    checks: [/A]\n", 3, "step 1 has no 'send'"),
            ("connect: 127.0.0.1:1\nsteps:\n  - send: a.xml\n    sned: b.xml\n", 4, "unknown key 'sned'"),
            ("connect: 127.0.0.1:1\nretries: 3\nsteps: []\n", 2, "unknown key 'retries'"),
            ("connect: 127.0.0.1:1\ntimeout: soon\nsteps: []\n", 2, "'timeout' must be a whole number"),
            ("connect: 127.0.0.1:1\nsteps:\n  - send: a.xml\n    checks:\n      - count(//A\n", 5,
             "check 'count(//A': not a valid XPath expression"),
            ("connect: 127.0.0.1:1\nsteps:\n  - send: a.xml\n    capture: {a-b: //A}\n", 4,
             "a capture's name is letters, digits and '_'"),
            ("connect: 127.0.0.1:1\n", 1, "no 'steps'"),
        ]
        for text, line, what in cases:
            with self.subTest(what=what):
                scenario = self.write("mistake.yaml", text.encode())
                r = self.run_exchange("--scenario", scenario)
                self.assertEqual(r.returncode, 64, r.stderr)
                first = r.stderr.decode().splitlines()[0]
                self.assertTrue(first.startswith("korrin-exchange: %s:%d: " % (scenario, line)), first)
                self.assertIn(what, first)
        r = self.run_exchange("--scenario", self.scenario("s.yaml", "connect: 127.0.0.1:1\nsteps: []\n"),
                              "--send", self.request)
        self.assertEqual(r.returncode, 64, r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
