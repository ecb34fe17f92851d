"""korrin-exchange.exe's results store and HTML report under Wine.

Run by run.sh after journeys.py, with the same arguments and environment (WINEPREFIX, the one
wine server of the suite). It takes that file's helpers (the peers and their clean-up,
korrin-exchange.exe under Wine, lines read with a deadline, Windows paths) and its loop over the
journeys. Every peer is on 127.0.0.1; every wait has a bound.
"""
import base64
import hashlib
import json
import os
import re
import sqlite3
import subprocess
import sys
from html.parser import HTMLParser

# Importing the suite's journeys leaves no compiled file in the tree.
sys.dont_write_bytecode = True
import journeys as j  # noqa: E402

check, windows_path = j.check, j.windows_path
DEVICE_EXE = os.path.join(j.WINDOWS, "korrin-device.exe")
LINUX_EXCHANGE = os.path.join(j.LINUX, "korrin-exchange")
REQUEST = '<?xml version="1.0" encoding="UTF-8"?>\n<REQUEST><TD/><CMD>STATUS</CMD></REQUEST>\n'
# Unit i answers with its own serial number and a supply voltage of 5.0i V; unit 1 of a faulty
# line answers with another unit's number, unit 2 takes the request and never answers.
ANSWER = '<?xml version="1.0" encoding="UTF-8"?>\n<RESPONSE><SN>{{SN}}</SN><V>5.0{{N}}</V></RESPONSE>'
WRONG = '<?xml version="1.0" encoding="UTF-8"?>\n<RESPONSE><SN>KS999999</SN><V>5.1</V></RESPONSE>'
UNITS = 4
FAULTY = ("1", "2")  # the units whose results differ from a good line's: failed and missing
# The test of each unit, the same for both programs. The mute unit costs the whole time limit; the
# others answer within milliseconds, but under Wine on a busy machine the limit leaves room.
TIMEOUT_MS = 10000
TEST = ["--check", "/RESPONSE/SN = '{{SN}}'", "--measure", "supply=/RESPONSE/V", "--unit", "V",
        "--low", "4.75", "--high", "5.25", "--timeout", str(TIMEOUT_MS)]


def folder(name):
    path = os.path.join(j.WORK, name)
    os.makedirs(path)
    return path


def fleet(table, faulty):
    """korrin-device.exe playing a line of UNITS units on ports of 127.0.0.1 (their CSV table in
    table); faulty: unit 1 answers with the wrong serial number and unit 2 is mute."""
    reply, wrong = j.write("store-answer.xml", ANSWER), j.write("store-wrong.xml", WRONG)
    faults = ["--fleet-reply", "%s=%s" % (FAULTY[0], windows_path(wrong)), "--fleet-mute", FAULTY[1]] if faulty else []
    base = j.free_port_range(UNITS)
    device = j.peer([j.WINE, DEVICE_EXE, "--quiet", "--fleet", str(UNITS), "--fleet-ports", "--listen",
                     "127.0.0.1:%d" % base, "--reply", windows_path(reply), "--fleet-csv", windows_path(table), *faults],
                    env=dict(os.environ, WINEDEBUG="-all"))
    listening = j.read_lines(device.stdout, UNITS, 60)
    check(len(listening) == UNITS and all(l.startswith(b"listening on 127.0.0.1:") for l in listening),
          "korrin-device.exe plays %d units: %r" % (UNITS, listening))
    return device


def run_id(records):
    """The run's id, as the first line of a station's own record gives it."""
    with open(os.path.join(records, "station.jsonl"), encoding="utf-8") as f:
        return json.loads(f.readline())["run_id"]


HISTORY_LINE = re.compile(r"(\S+) (\S+) (\S+) (passed|failed|missing|error) (\d+\.\d{3})(?: (.*))?")


def exchange_store_history():
    """Two station runs of four units stored by korrin-exchange.exe in one SQLite file under a
    Cyrillic folder: the first with a unit that fails its check and a mute one, the second all
    passing. --history gives each unit's results newest first, as lines and as JSON; the file is
    the store that SQLite on Linux reads; importing the runs' record folders stores nothing again."""
    stored = folder("Результаты")
    # The store named with forward slashes, the records with back slashes: both are Windows paths.
    store = windows_path(os.path.join(stored, "line.db")).replace("\\", "/")
    table = os.path.join(j.WORK, "store-units.csv")
    runs = []
    for station, faulty, status, summary in (
            ("line-1", True, 1, "station units 4 passed 2 failed 1 missing 1 error 0 in "),
            ("line-2", False, 0, "station units 4 passed 4 failed 0 missing 0 error 0 in ")):
        fleet(table, faulty)
        records = os.path.join(j.WORK, "store-records-" + station)
        code, out, err = j.exchange("--units", windows_path(table), "--jobs", "4", "--send",
                                    windows_path(j.write("store-status.xml", REQUEST)), *TEST, "--record",
                                    windows_path(records), "--results", store, "--station", station)
        check(code == status, "%s: the station exits with %d, not %r: %s" % (station, status, code, err))
        check(summary in out, "%s: the station's summary: %s" % (station, out))
        check("--results" not in err, "%s: every unit is stored: %r" % (station, err))
        runs.append((station, run_id(records), records))
    check(sorted(os.listdir(stored))[0] == "line.db", "the store is in the Cyrillic folder: %r" % os.listdir(stored))

    # Each unit's results, newest first: the second run's, then the first's.
    for sn, outcomes, reason in (
            ("KS100001", ["passed", "failed"], '/RESPONSE/SN = \'KS100001\' (/RESPONSE/SN is "KS999999")'),
            ("KS100002", ["passed", "missing"], "did not arrive within %d ms" % TIMEOUT_MS),
            ("KS100003", ["passed", "passed"], None)):
        code, out, err = j.exchange("--results", store, "--history", sn)
        check(code == 0, "--history %s exits with 0, not %r: %s" % (sn, code, err))
        lines = [HISTORY_LINE.fullmatch(l) for l in out.replace("\r\n", "\n").splitlines()]
        check(len(lines) == 2 and all(lines), "--history %s: a line per stored run: %r" % (sn, out))
        check([(m.group(2), m.group(4)) for m in lines] == [("line-2", outcomes[0]), ("line-1", outcomes[1])],
              "--history %s: the runs' stations and outcomes, newest first: %r" % (sn, out))
        check(lines[0].group(1) > lines[1].group(1), "--history %s: the newer run first: %r" % (sn, out))
        check(lines[0].group(6) is None and (reason is None) == (lines[1].group(6) is None)
              and (reason is None or reason in lines[1].group(6)), "--history %s: the reasons: %r" % (sn, out))

        code, out, err = j.exchange("--results", store, "--history", sn, "--json")
        check(code == 0, "--history %s --json exits with 0, not %r: %s" % (sn, code, err))
        rows = json.loads(out)
        check([(r["run_id"], r["station"], r["outcome"]) for r in rows]
              == [(runs[1][1], "line-2", outcomes[0]), (runs[0][1], "line-1", outcomes[1])],
              "--history %s --json: the runs by id, newest first: %r" % (sn, rows))
        check(all(r["sn"] == sn and r["address"] == "127.0.0.1" and r["fr"] == "KF-1" for r in rows),
              "--history %s --json: the unit: %r" % (sn, rows))
        check([r["started"] for r in rows] == [m.group(1) for m in lines],
              "--history %s --json: the same start times as the lines: %r" % (sn, rows))
    code, out, err = j.exchange("--results", store, "--history", "KS100099")
    check(code == 1 and out == "" and "no results stored for this unit" in err,
          "a unit never tested: exit 1 and a line: %r %r %r" % (code, out, err))

    # The file is SQLite's: Linux reads the eight results through the store's view.
    db = sqlite3.connect(os.path.join(stored, "line.db"))
    try:
        seen = sorted(db.execute("SELECT station, sn, outcome FROM unit_results"))
    finally:
        db.close()
    expected = sorted([("line-1", "KS1000%02d" % i, {1: "failed", 2: "missing"}.get(i, "passed")) for i in range(UNITS)]
                      + [("line-2", "KS1000%02d" % i, "passed") for i in range(UNITS)])
    check(seen == expected, "the store's unit_results: %r" % seen)

    # The records of what the store already holds add nothing.
    for station, _, records in runs:
        code, out, err = j.exchange("--results", store, "--import", windows_path(records))
        check(code == 0 and out.strip() == "import units 4 stored 0 already 4",
              "--import of %s's records stores nothing again: %r %r" % (station, out, err))
    code, out, err = j.exchange("--results", store, "--history", "KS100001")
    check(code == 0 and len(out.strip().splitlines()) == 2, "the import duplicated no result: %r" % out)


# --- The HTML report's structure -------------------------------------------------------------

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}


class Page(HTMLParser):
    """What of a report's page two builds must share: its element tree with each element's id,
    class and data-* attributes (text, times and other attributes aside), the figures of the
    counts, and the bytes of its scripts and its style sheet."""

    def __init__(self, path):
        super().__init__(convert_charrefs=True)
        with open(path, "rb") as f:
            self.raw = f.read()
        self.tree, self.counts, self.scripts, self.styles = [], {}, [], []
        self.csp, self.open, self.faults = "", [], []
        self.count, self.block = None, None
        self.feed(self.raw.decode("utf-8"))
        self.close()
        if self.open:
            self.faults.append("elements never closed: %s" % " ".join(self.open))

    def handle_decl(self, decl):
        self.tree.append("<!%s>" % decl)

    def handle_starttag(self, tag, attrs):
        kept = " ".join("%s=%s" % (k, v) for k, v in attrs if k in ("id", "class") or k.startswith("data-"))
        self.tree.append("%s%s %s" % ("  " * len(self.open), tag, kept))
        values = dict(attrs)
        if tag == "meta" and (values.get("http-equiv") or "").lower() == "content-security-policy":
            self.csp = values.get("content") or ""
        if "data-count" in values:
            self.count = values["data-count"]
            self.counts[self.count] = ""
        if tag in ("script", "style"):
            self.block = (tag, values.get("type"), values.get("id"), [])
        if tag not in VOID:
            self.open.append(tag)

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in VOID:
            self.open.pop()

    def handle_endtag(self, tag):
        if tag in VOID:
            return
        if not self.open or self.open[-1] != tag:
            self.faults.append("</%s> closes %s" % (tag, self.open[-1] if self.open else "nothing"))
            return
        self.open.pop()
        self.count = None
        if self.block and self.block[0] == tag:
            kind, kind_type, ident, parts = self.block
            (self.scripts if kind == "script" else self.styles).append((kind_type, ident, "".join(parts)))
            self.block = None

    def handle_data(self, data):
        if self.count is not None:
            self.counts[self.count] += data.strip()
        if self.block:
            self.block[3].append(data)

    def charts(self):
        """The charts that the page's data names, by id and kind."""
        data = [text for kind, ident, text in self.scripts if kind == "application/json"]
        return [(c.get("id"), c.get("kind")) for c in json.loads(data[0]).get("charts", [])] if len(data) == 1 else []

    def code(self):
        """The page's scripts that run (its data aside): their length and SHA-256."""
        return [(ident, len(text.encode()), hashlib.sha256(text.encode()).hexdigest())
                for kind, ident, text in self.scripts if kind != "application/json"]

    def own_faults(self):
        """What is wrong with the page by itself: it is cut short, its elements do not nest, a
        script that runs is not allowed by its Content-Security-Policy, a canvas has no chart."""
        faults = list(self.faults)
        if not self.raw.rstrip().endswith(b"</html>"):
            faults.append("the page does not end with </html>: %r" % self.raw[-80:])
        allowed = set(re.findall(r"'sha256-([A-Za-z0-9+/=]+)'", self.csp))
        for kind, ident, text in self.scripts:
            digest = base64.b64encode(hashlib.sha256(text.encode()).digest()).decode()
            if kind != "application/json" and digest not in allowed:
                faults.append("a script of %d bytes is not in the Content-Security-Policy" % len(text))
        canvases = sorted(re.findall(r"canvas id=(\S+)", "\n".join(self.tree)))
        if canvases != sorted(ident for ident, kind in self.charts()):
            faults.append("canvases %r, charts %r" % (canvases, self.charts()))
        return faults


def difference(a, b):
    """The first place where two lists differ, with the lines before it."""
    for i in range(max(len(a), len(b))):
        if i >= len(a) or i >= len(b) or a[i] != b[i]:
            return ("element %d:\n  Linux:   %s\n  Windows: %s" %
                    (i, " | ".join(a[max(0, i - 2):i + 2]), " | ".join(b[max(0, i - 2):i + 2])))
    return "none"


def compare_pages(linux, windows, counts, what):
    """The Linux and the Windows page of one run have the same structure, each is whole by
    itself, and their counts are the run's."""
    pages = {"Linux": Page(linux), "Windows": Page(windows)}
    for who, page in pages.items():
        faults = page.own_faults()
        check(not faults, "%s, %s page: %s" % (what, who, "; ".join(faults)))
        check(page.counts == counts, "%s, %s page: the counts %r, not %r" % (what, who, page.counts, counts))
    a, b = pages["Linux"], pages["Windows"]
    check(a.tree == b.tree, "%s: the pages' elements differ at %s" % (what, difference(a.tree, b.tree)))
    check(a.charts() == b.charts() and a.charts(), "%s: the charts %r and %r" % (what, a.charts(), b.charts()))
    check(a.code() == b.code() and len(a.code()) >= 2,
          "%s: the embedded library and the page's script: %r and %r" % (what, a.code(), b.code()))
    check(a.styles == b.styles and len(a.styles) == 1, "%s: the style sheets differ" % what)
    return len(a.charts())


def exchange_html_report():
    """The same station run (four units, one failing its check and one mute) and the same
    --repeat 50 run, reported with --html by the Linux korrin-exchange and by korrin-exchange.exe:
    the pages have the same element tree, counts, charts, embedded library and style, and the
    Windows pages are written whole, the second over an older file, no temporary file beside."""
    request = j.write("html-status.xml", REQUEST)
    pages = {who: folder("html-" + who) for who in ("linux", "windows")}
    stale = os.path.join(pages["windows"], "repeat.html")
    with open(stale, "w") as f:
        f.write("<p>an older report</p>\n")

    def linux(*args):
        r = subprocess.run([LINUX_EXCHANGE, *args], capture_output=True, timeout=120)
        return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")

    def run_both(name, status, *args):
        """The run by both programs, each writing its page into its own folder; the journey's
        files among the arguments are given to korrin-exchange.exe as Windows paths."""
        for who, run, path in (("linux", linux, lambda p: p), ("windows", j.exchange, windows_path)):
            code, out, err = run(*(path(a) if a.startswith(j.WORK + os.sep) else a for a in args),
                                 "--html", path(os.path.join(pages[who], name)))
            check(code == status, "%s run by %s exits with %d, not %r: %s" % (name, who, status, code, err))

    # One unit at a time, so that the units end, and are listed, in the same order in both runs.
    table = os.path.join(j.WORK, "html-units.csv")
    fleet(table, True)
    with open(table, encoding="utf-8") as f:
        rows = f.read()
    run_both("station.html", 1, "--units", table, "--jobs", "1", "--send", request, *TEST)
    with open(table, encoding="utf-8") as f:
        check(f.read() == rows, "the unit table stays as the device wrote it")

    device = j.peer([j.DEVICE, "--listen", "127.0.0.1:0", "--reply", j.write("html-answer.xml", WRONG)])
    said = j.read_lines(device.stdout, 1, 30)
    listening = re.search(rb"listening on 127\.0\.0\.1:(\d+)", said[0] if said else b"")
    check(listening, "korrin-device tells its port: %r" % said)
    run_both("repeat.html", 0, "--connect", "127.0.0.1:%s" % listening.group(1).decode(), "--send", request,
             "--check", "/RESPONSE/SN = 'KS999999'", "--measure", "supply=/RESPONSE/V", "--unit", "V",
             "--low", "4.75", "--high", "5.25", "--repeat", "50", "--quiet")

    charts = {}
    for name, counts in (
            ("station.html", {"units": "4", "passed": "2", "failed": "1", "missing": "1", "error": "0", "answers": "3"}),
            ("repeat.html", {"units": "1", "passed": "50", "failed": "0", "missing": "0", "error": "0", "answers": "50"})):
        charts[name] = compare_pages(os.path.join(pages["linux"], name), os.path.join(pages["windows"], name),
                                     counts, name)
    check(sorted(os.listdir(pages["windows"])) == ["repeat.html", "station.html"],
          "the Windows pages alone in their folder, no temporary file: %r" % os.listdir(pages["windows"]))
    print("      exchange_html_report: station page %d charts, repeat page %d charts, the same on both"
          % (charts["station.html"], charts["repeat.html"]), flush=True)


JOURNEYS = [exchange_store_history, exchange_html_report]

if __name__ == "__main__":
    j.JOURNEYS = JOURNEYS
    sys.exit(j.main())
