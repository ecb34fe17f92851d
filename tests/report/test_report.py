"""korrin-exchange's HTML reports opened in headless Chromium: the report of a single run, a load
run and a station run (--html), and the store's (--report over --results), made by real runs
against korrin-device on loopback. Each page must load without a console error, attempt no
request and break no rule of its Content-Security-Policy; its counts must be the JUnit report's;
every chart must have drawn; what the device answered to a failed step must be on the page as
text. A PNG of each view is kept in BUILD/report-screenshots.

Run by CTest as: python3 test_report.py BUILD_DIR [pytest arguments]
"""
import os
import re
import select
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser import Browser  # noqa: E402

BUILD = os.environ.get("KORRIN_BUILD", "build")
DEVICE = os.path.join(BUILD, "korrin-device")
EXCHANGE = os.path.join(BUILD, "korrin-exchange")
SHOTS = os.path.join(BUILD, "report-screenshots")
REQUEST = b'<?xml version="1.0" encoding="UTF-8"?>\n<REQUEST>\n  <TD/>\n  <CMD>STATUS</CMD>\n</REQUEST>\n'
# A unit's answer with elements that must stay text: were they taken as HTML, the page would get
# an image (a request, and a policy violation) and a script.
HOSTILE = (b"<ANSWER><SN>XX1</SN><V>4.8</V><img src=\"http://127.0.0.1:9/x.png\"/>"
           b"<script>console.error('ran')</script><NOTE>&lt;b&gt; bolt-7731</NOTE></ANSWER>")
GOOD = b"<ANSWER><SN>{{SN}}</SN><V>5.0</V></ANSWER>"
MEASURE = ["--measure", "supply=/ANSWER/V", "--unit", "V", "--low", "4.75", "--high", "5.25", "--marginal", "4.9:5.1"]
SUMMARY = re.compile(r"^summary sent (\d+) received (\d+) ", re.M)
FIVE_MB = 5 * 1000 * 1000


# --- Programs --------------------------------------------------------------------------------------

class Programs:
    """The programs a test starts, each in a session of its own; they all end with the test."""

    def __init__(self):
        self.started = []

    def start(self, args, **kw):
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        p = subprocess.Popen(args, start_new_session=True, **kw)
        self.started.append(p)
        return p

    def run(self, args, timeout=120):
        """A program run to its end: (exit status, standard output, standard error)."""
        p = self.start(args)
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            pytest.fail("%s did not end within %d s" % (args[:3], timeout))
        return p.returncode, out.decode(), err.decode()

    def device(self, *args, listening=1):
        """korrin-device (one device or a fleet) and the ports its units listen on."""
        d = self.start([DEVICE, "--quiet", *args])
        deadline, text, ports = time.monotonic() + 60, b"", []
        while len(ports) < listening:
            ready, _, _ = select.select([d.stdout], [], [], max(0.0, deadline - time.monotonic()))
            assert ready, "korrin-device tells where it listens (so far %r)" % text
            chunk = os.read(d.stdout.fileno(), 65536)
            assert chunk, "korrin-device ended early: %r" % text
            text += chunk
            ports = re.findall(rb"listening on 127\.[0-9.]+:(\d+)\n", text)
        return d, int(ports[0])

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


@pytest.fixture(scope="module")
def browser():
    b = Browser()
    yield b
    b.close()


def write(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


# Kinds of units in a fleet, as korrin-device plays them, and what the station makes of each.
KINDS = {"pass": "passed", "marginal": "passed", "wrong-sn": "failed", "low": "failed", "mute": "missing",
         "down": "error"}


def fleet(programs, tmp_path, kinds):
    """A fleet whose unit i is of kinds[i], and the units table that lists it."""
    table = str(tmp_path / "units.csv")
    replies = {"wrong-sn": b"<ANSWER><SN>XX1</SN><V>5.0</V></ANSWER>",
               "low": b"<ANSWER><SN>{{SN}}</SN><V>4.61</V></ANSWER>",
               "marginal": b"<ANSWER><SN>{{SN}}</SN><V>4.8</V></ANSWER>"}
    args = ["--fleet", str(len(kinds)), "--listen", "127.0.0.1:0", "--reply", write(tmp_path, "good.xml", GOOD),
            "--fleet-csv", table]
    for kind in ("marginal", "wrong-sn", "low", "mute", "down"):
        indexes = ",".join(str(i) for i, k in enumerate(kinds) if k == kind)
        if indexes and kind in replies:
            args += ["--fleet-reply", "%s=%s" % (indexes, write(tmp_path, kind + ".xml", replies[kind]))]
        elif indexes:
            args += ["--fleet-" + kind, indexes]
    programs.device(*args, listening=len(kinds) - kinds.count("down"))
    return table


def station_run(programs, tmp_path, table, *extra, timeout=120):
    return programs.run([EXCHANGE, "--units", table, "--send", write(tmp_path, "status.xml", REQUEST),
                         "--check", "/ANSWER/SN = '{{SN}}'", *MEASURE, "--timeout", "1000", *extra], timeout=timeout)


# --- What the JUnit report counts ---------------------------------------------------------------

def case_outcome(case):
    if case.find("error") is not None:
        return "error"
    if case.find("skipped") is not None:
        return "skipped"
    failure = case.find("failure")
    if failure is not None:
        return "missing" if failure.get("type") == "missing" else "failed"
    return "passed"


def junit_rounds(path):
    """A single run's JUnit report as the page counts it: one unit, each case a step's round."""
    counts = {"units": 1, "passed": 0, "failed": 0, "missing": 0, "error": 0, "skipped": 0}
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        counts[case_outcome(case)] += 1
    return counts


def junit_units(*paths):
    """Station reports as the page counts them: a suite per unit, whose worst case is its outcome
    (an error, then a missing answer, then a failure). Also each unit's outcome by name."""
    counts = {"units": 0, "passed": 0, "failed": 0, "missing": 0, "error": 0, "skipped": 0}
    outcomes = {}
    for path in paths:
        for suite in ElementTree.parse(path).getroot().findall("testsuite"):
            found = {case_outcome(c) for c in suite.findall("testcase")}
            outcome = next((o for o in ("error", "missing", "failed") if o in found), "passed")
            counts["units"] += 1
            counts[outcome] += 1
            outcomes.setdefault(suite.get("name"), []).append(outcome)
    return counts, outcomes


# --- The page ------------------------------------------------------------------------------------

INK = """Array.from(document.querySelectorAll('canvas')).map(function (c) {
  var data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data, inked = 0;
  for (var i = 3; i < data.length; i += 4) if (data[i]) ++inked;
  var chart = Chart.getChart(c);
  return { id: c.id, label: c.getAttribute('aria-label'), inked: inked, area: c.width * c.height,
           points: chart ? chart.data.datasets.reduce(function (n, d) { return n + d.data.length; }, 0) : 0 };
})"""


def page_counts(page):
    counts = page.evaluate("Object.fromEntries(Array.from(document.querySelectorAll('[data-count]'))"
                           ".map(function (e) { return [e.dataset.count, e.textContent]; }))")
    counts = {name: int(text) for name, text in counts.items()}
    counts.setdefault("skipped", 0)
    return counts


def open_report(browser, path, view):
    """Opens a report, waits for its last chart, checks that the page stayed clean and that every
    chart drew, keeps its picture; returns the page and its canvases."""
    page = browser.page()
    page.open(path)
    page.wait_for("document.documentElement.hasAttribute('data-charts-drawn')", timeout=90,
                  what="the page's last chart has drawn")
    assert page.errors() == []
    assert page.requests() == []
    assert page.violations() == []
    canvases = page.evaluate(INK)
    for c in canvases:
        # Every chart has data, and more of it drawn than the axes' lines alone.
        assert c["points"] > 0 and c["inked"] > c["area"] // 100, c
    assert page.evaluate("document.documentElement.getAttribute('data-charts-drawn')") == str(len(canvases))
    page.screenshot(os.path.join(SHOTS, view + ".png"))
    return page, canvases


def labels(canvases):
    return [c["label"] for c in canvases]


# --- Runs ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("kind, device, asks, status", [
    # A check that fails on a hostile answer, a measurement in its marginal zone, a second step.
    ("single", ["--reply", HOSTILE], ["--check", "/ANSWER/SN = 'KS1'", *MEASURE, "--send", "{request}"], 4),
    # No answer at all: every round's step is missing, nothing to draw.
    ("missing", ["--no-reply"], ["--timeout", "300", "--repeat", "2"], 1),
    # A load run: its latency over time, its percentiles and its answers per second.
    ("load", ["--reply", GOOD.replace(b"{{SN}}", b"KS1")], ["--repeat", "3000", "--quiet", *MEASURE], 0),
], ids=["single", "missing", "load"])
def test_run_report(programs, browser, tmp_path, kind, device, asks, status):
    args = [a if isinstance(a, str) else write(tmp_path, "reply.xml", a) for a in device]
    _, port = programs.device("--listen", "127.0.0.1:0", *args)
    request = write(tmp_path, "status.xml", REQUEST)
    junit, html = str(tmp_path / "run.xml"), str(tmp_path / "run.html")
    code, out, err = programs.run([EXCHANGE, "--connect", "127.0.0.1:%d" % port, "--send", request,
                                   *[a.replace("{request}", request) for a in asks], "--junit", junit, "--html", html])
    assert code == status, (out, err)
    page, canvases = open_report(browser, html, "run-" + kind)
    try:
        counts = page_counts(page)
        assert {k: v for k, v in counts.items() if k != "answers"} == junit_rounds(junit)
        assert counts["answers"] == int(SUMMARY.search(out).group(2))
        # The page's own scripts only: nothing from the answers became markup.
        assert page.evaluate("document.querySelectorAll('img, iframe, object, embed').length") == 0
        assert page.evaluate("document.scripts.length") == 3
        if kind == "single":
            # The failed step: its line shown, its request and answer folded away, as text.
            failures = page.evaluate("Array.from(document.querySelectorAll('#failures details')).map(function (d) {"
                                     " var a = d.querySelector('pre.answer'), r = d.querySelector('pre.request');"
                                     " return { open: d.open, line: d.querySelector('summary').textContent,"
                                     " answer: a && a.textContent, request: r && r.textContent }; })")
            assert len(failures) == 1, failures
            assert not failures[0]["open"]
            assert "/ANSWER/SN = 'KS1'" in failures[0]["line"] and '"XX1"' in failures[0]["line"]
            assert squeezed(HOSTILE.decode()) in squeezed(failures[0]["answer"])
            assert "<CMD>STATUS</CMD>" in failures[0]["request"]
            page.evaluate("document.querySelector('#failures details').open = true")
            page.screenshot(os.path.join(SHOTS, "run-single-failure.png"), "#failures")
            assert labels(canvases) == ["Each value of status.xml: supply (V) against its limits"]
        elif kind == "missing":
            assert canvases == []
            assert page.evaluate("document.querySelectorAll('#failures details').length") == 2
        else:
            drawn = {c["label"].split(":")[0]: c for c in canvases}
            assert set(drawn) == {"Latency of the answers over the run's time",
                                  "Latency by percentile of the answers, 0 % to 99.99 %",
                                  "Answers per second over the run's time", "Histogram of status.xml"}, labels(canvases)
            ticks = page.evaluate("Chart.getChart(document.querySelector('canvas[aria-label^=\"Latency by\"]'))"
                                  ".scales.x.ticks.map(function (t) { return t.label; })")
            assert ticks == ["0 %", "90 %", "99 %", "99.9 %", "99.99 %"]
    finally:
        page.close()


def squeezed(xml):
    """An XML text without the white space between its tags, which the page lays out."""
    return re.sub(r">\s+<", "><", xml.strip())


def test_station_report_sorts_and_filters_its_units(programs, browser, tmp_path):
    kinds = ["pass", "wrong-sn", "pass", "low", "marginal", "mute", "down", "pass"]
    table = fleet(programs, tmp_path, kinds)
    junit, html = str(tmp_path / "station.xml"), str(tmp_path / "station.html")
    code, out, err = station_run(programs, tmp_path, table, "--junit", junit, "--html", html)
    assert code == 2, (out, err)
    page, canvases = open_report(browser, html, "station")
    try:
        counts, outcomes = junit_units(junit)
        page_figures = page_counts(page)
        answered = sum(1 for k in kinds if k not in ("mute", "down"))
        assert page_figures == dict(counts, answers=answered)
        assert page.evaluate("document.querySelector('#yield .yield').textContent").startswith("50 %")
        assert labels(canvases) == ["Units by outcome: passed, failed, missing, error",
                                    "Histogram of status.xml: supply (V) with its limits"]
        assert re.search(r"Cpk \d", page.evaluate("document.querySelector('#measurements figcaption').textContent"))
        rows = "Array.from(document.querySelectorAll('#units-table tbody tr'))" \
               ".filter(function (r) { return !r.hidden; })" \
               ".map(function (r) { return Array.from(r.cells).map(function (c) { return c.textContent; }); })"
        shown = page.evaluate(rows)
        assert {r[0]: [r[4]] for r in shown} == outcomes
        # A click on a heading sorts by it, a second click the other way round.
        for heading, column, numeric in (("Seconds", 5, True), ("SN", 0, False), ("Outcome", 4, False)):
            keys = [float(r[column]) if numeric else r[column].lower() for r in shown]
            page.evaluate("Array.from(document.querySelectorAll('#units-table th')).find(function (h) {"
                          " return h.textContent === %r; }).click()" % heading)
            assert [float(r[column]) if numeric else r[column].lower() for r in page.evaluate(rows)] == sorted(keys)
            page.evaluate("Array.from(document.querySelectorAll('#units-table th')).find(function (h) {"
                          " return h.textContent === %r; }).click()" % heading)
            assert [float(r[column]) if numeric else r[column].lower() for r in page.evaluate(rows)] == \
                sorted(keys, reverse=True)
        # The outcome filter leaves the units of that outcome.
        for outcome in ("failed", "passed", ""):
            page.evaluate("var s = document.querySelector('select[data-filter]'); s.value = %r;"
                          " s.dispatchEvent(new Event('change'))" % outcome)
            assert sorted(r[0] for r in page.evaluate(rows)) == \
                sorted(sn for sn, o in outcomes.items() if outcome in ("", o[0])), outcome
            if outcome == "failed":
                page.screenshot(os.path.join(SHOTS, "station-failed-units.png"))
    finally:
        page.close()

    # Without scripts the tables are all there, and the filter, which would do nothing, is not shown.
    bare = browser.page(scripts=False)
    try:
        bare.open(html)
        assert bare.errors() == [] and bare.requests() == []
        assert bare.evaluate("document.querySelectorAll('#units-table tbody tr').length") == len(kinds)
        assert bare.evaluate("document.querySelector('.filter').hidden") is True
        assert bare.evaluate("document.documentElement.hasAttribute('data-charts-drawn')") is False
        bare.screenshot(os.path.join(SHOTS, "station-without-scripts.png"))
    finally:
        bare.close()


def test_store_report_over_two_station_runs(programs, browser, tmp_path):
    kinds = ["pass", "wrong-sn", "low", "marginal", "mute", "down"]
    table = fleet(programs, tmp_path, kinds)
    store = str(tmp_path / "results.db")
    reports = []
    for run in range(2):
        reports.append(str(tmp_path / ("station-%d.xml" % run)))
        code, out, err = station_run(programs, tmp_path, table, "--results", store, "--junit", reports[-1])
        assert code == 2, (out, err)
    html = str(tmp_path / "store.html")
    code, out, err = programs.run([EXCHANGE, "--results", store, "--report", html])
    assert code == 0, (out, err)
    page, canvases = open_report(browser, html, "store")
    try:
        counts, outcomes = junit_units(*reports)
        answered = 2 * sum(1 for k in kinds if k not in ("mute", "down"))
        assert page_counts(page) == dict(counts, answers=answered)
        assert labels(canvases) == [
            "Units by outcome: passed, failed, missing, error", "Units per day by outcome", "Failures by step",
            "Failures by check", "Histogram of status.xml: supply (V) with its limits",
            "status.xml: supply (V) over time"]
        # Each SN leads to its history: both of its results, with the outcomes the runs gave it.
        links = page.evaluate("Array.from(document.querySelectorAll('#units-table tbody tr td:first-child a'))"
                              ".map(function (a) { return [a.textContent, a.getAttribute('href')]; })")
        assert sorted(sn for sn, _ in links) == sorted(sn for sn, o in outcomes.items() for _ in o)
        for sn, target in dict(links).items():
            history = page.evaluate("(function (s) { return s && [s.querySelector('h3').textContent,"
                                    " Array.from(s.querySelectorAll('tbody tr td:nth-child(3)')).map(function (c) {"
                                    " return c.textContent; })]; })(document.querySelector(%r))" % target)
            assert history is not None, target
            assert history[0].startswith(sn + " ") and sorted(history[1]) == sorted(outcomes[sn]), history
        failing = page.evaluate("Array.from(document.querySelectorAll('#failures-by-check td code'))"
                                ".map(function (c) { return c.textContent; })")
        assert failing == ["/ANSWER/SN = 'KS100001'"]
        page.screenshot(os.path.join(SHOTS, "store-unit-history.png"), "#histories")
    finally:
        page.close()


def test_many_failures_show_the_first_in_full_and_count_the_rest(programs, browser, tmp_path):
    _, port = programs.device("--listen", "127.0.0.1:0", "--reply", write(tmp_path, "reply.xml", HOSTILE))
    junit, html = str(tmp_path / "run.xml"), str(tmp_path / "run.html")
    code, out, err = programs.run([EXCHANGE, "--connect", "127.0.0.1:%d" % port, "--send",
                                   write(tmp_path, "status.xml", REQUEST), "--check", "/ANSWER/SN = 'KS1'",
                                   "--repeat", "260", "--quiet", "--junit", junit, "--html", html])
    assert code == 4, (out, err)
    page, _ = open_report(browser, html, "run-many-failures")
    try:
        assert page_counts(page)["failed"] == junit_rounds(junit)["failed"] == 260
        assert page.evaluate("document.querySelectorAll('#failures details').length") == 200
        assert page.evaluate("document.querySelector('#failures .more').dataset.notShown") == "60"
        # The first rounds' failures, in order (the first round's is not numbered).
        rounds = page.evaluate("Array.from(document.querySelectorAll('#failures summary')).map(function (s) {"
                               " var m = s.textContent.match(/ round (\\d+):/); return m ? +m[1] : 1; })")
        assert rounds == list(range(1, 201))
    finally:
        page.close()


def test_a_page_stays_small_whatever_the_number_of_answers(programs, tmp_path):
    """The answers are reduced before they go in the page: ten times as many answers make a page of
    nearly the same size, with the same number of points in each chart."""
    reply = write(tmp_path, "reply.xml", GOOD.replace(b"{{SN}}", b"KS1"))
    _, port = programs.device("--listen", "127.0.0.1:0", "--reply", reply)
    sizes = {}
    for rounds in (2000, 20000):
        html = str(tmp_path / ("load-%d.html" % rounds))
        code, out, err = programs.run([EXCHANGE, "--connect", "127.0.0.1:%d" % port, "--send",
                                       write(tmp_path, "status.xml", REQUEST), "--repeat", str(rounds), "--quiet",
                                       *MEASURE, "--html", html])
        assert code == 0, (out, err)
        sizes[rounds] = os.path.getsize(html)
        with open(html, "rb") as f:
            points = len(re.findall(rb'"kind":"latency","x":\[([^\]]*)\]', f.read())[0].split(b","))
        assert points <= 1500
    assert sizes[20000] < sizes[2000] + 64 * 1024 and sizes[20000] < FIVE_MB, sizes
    # Nothing but the report was left in the folder: it was written under a temporary name first.
    assert sorted(os.listdir(tmp_path)) == ["load-2000.html", "load-20000.html", "reply.xml", "status.xml"]


def test_a_station_of_a_thousand_failing_units_stays_under_5_mb(programs, browser, tmp_path):
    """Every unit fails with a long answer: the page shows the first 200 failures, each cut to its
    share of the page, and counts the rest."""
    note = b"&amp;" * 12000  # 60 kB of text that escapes to nearly twice that
    wrong = b"<ANSWER><SN>XX1</SN><V>5.0</V><NOTE>" + note + b"</NOTE></ANSWER>"
    table = str(tmp_path / "units.csv")
    programs.device("--fleet", "1000", "--listen", "127.0.0.1:0", "--reply", write(tmp_path, "wrong.xml", wrong),
                    "--fleet-csv", table, listening=1000)
    junit, html = str(tmp_path / "station.xml"), str(tmp_path / "station.html")
    code, out, err = station_run(programs, tmp_path, table, "--junit", junit, "--html", html, timeout=240)
    assert code == 4, (out[-2000:], err)
    assert os.path.getsize(html) < FIVE_MB
    page, _ = open_report(browser, html, "station-1000-failing")
    try:
        counts, _ = junit_units(junit)
        assert page_counts(page) == dict(counts, answers=1000) and counts["failed"] == 1000
        assert page.evaluate("document.querySelectorAll('#units-table tbody tr').length") == 1000
        assert page.evaluate("document.querySelectorAll('#failures details').length") == 200
        assert page.evaluate("document.querySelector('#failures .more').dataset.notShown") == "800"
        answer = page.evaluate("document.querySelector('#failures pre.answer').textContent")
        assert answer.startswith("<ANSWER>") and re.search(r"… \((\d+) more bytes\)$", answer), answer[-200:]
    finally:
        page.close()


def test_a_report_that_cannot_be_written_leaves_what_was_there(programs, tmp_path):
    _, port = programs.device("--listen", "127.0.0.1:0")
    folder = tmp_path / "report.html"
    folder.mkdir()
    (folder / "kept.txt").write_bytes(b"kept")
    code, out, err = programs.run([EXCHANGE, "--connect", "127.0.0.1:%d" % port, "--send",
                                   write(tmp_path, "status.xml", REQUEST), "--html", str(folder)])
    assert code == 2, (out, err)
    assert "--html %s: cannot be made" % folder in err
    assert os.listdir(folder) == ["kept.txt"]


if __name__ == "__main__":
    os.environ["KORRIN_BUILD"] = os.path.abspath(sys.argv[1])
    sys.exit(pytest.main([__file__, "-q", "-p", "no:cacheprovider", *sys.argv[2:]]))
