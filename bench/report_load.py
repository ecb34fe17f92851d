"""How long a load run's HTML report takes to draw: korrin-exchange runs ANSWERS rounds against
korrin-device on loopback with --html (or an existing report is given), then headless Chromium
opens the report LOADS times, each in a fresh tab, and the time from navigation to the page's
"charts-drawn" mark (set when its last chart has drawn) is taken. Prints the report's size, the
run's and the writing's time, and the figures of the loads as one final line.

Usage: python3 bench/report_load.py BUILD_DIR [--answers N] [--loads N] [--report FILE]
"""
import argparse
import os
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "report"))
from browser import Browser  # noqa: E402

REQUEST = b'<?xml version="1.0" encoding="UTF-8"?>\n<REQUEST>\n  <TD/>\n  <CMD>STATUS</CMD>\n</REQUEST>\n'
REPLY = b"<ANSWER><SN>KS1</SN><V>5.0</V></ANSWER>"


def make_report(build, answers, work):
    """A load run of so many rounds with a check and a measurement; returns the report's path and
    the run's seconds."""
    request, reply = os.path.join(work, "status.xml"), os.path.join(work, "reply.xml")
    with open(request, "wb") as f:
        f.write(REQUEST)
    with open(reply, "wb") as f:
        f.write(REPLY)
    device = subprocess.Popen([os.path.join(build, "korrin-device"), "--listen", "127.0.0.1:0", "--quiet",
                               "--reply", reply], stdout=subprocess.PIPE, start_new_session=True)
    try:
        ready, _, _ = select.select([device.stdout], [], [], 30)
        if not ready:
            sys.exit("korrin-device did not tell its port")
        port = int(re.search(rb"listening on 127\.0\.0\.1:(\d+)", device.stdout.readline()).group(1))
        html = os.path.join(work, "load.html")
        began = time.monotonic()
        run = subprocess.run([os.path.join(build, "korrin-exchange"), "--connect", "127.0.0.1:%d" % port,
                              "--send", request, "--check", "/ANSWER/SN = 'KS1'", "--measure", "supply=/ANSWER/V",
                              "--unit", "V", "--low", "4.75", "--high", "5.25", "--repeat", str(answers), "--quiet",
                              "--html", html], capture_output=True)
        seconds = time.monotonic() - began
        if run.returncode != 0:
            sys.exit("korrin-exchange ended with %d: %s" % (run.returncode, run.stderr.decode()[-400:]))
        return html, seconds
    finally:
        device.kill()
        device.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--answers", type=int, default=1000000)
    parser.add_argument("--loads", type=int, default=5)
    parser.add_argument("--report", help="an existing report to open instead of a new run's")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="bench-report-")
    try:
        if args.report:
            html, run_s = args.report, None
        else:
            print("running %d rounds against korrin-device..." % args.answers, flush=True)
            html, run_s = make_report(os.path.abspath(args.build), args.answers, work)
        size = os.path.getsize(html)
        browser = Browser()
        drawn, answers = [], 0
        try:
            for _ in range(args.loads):
                page = browser.page()
                page.open(html, timeout=120)
                page.wait_for("performance.getEntriesByName('charts-drawn').length > 0", timeout=120,
                              what="the last chart drawn")
                # Both from the navigation's start (the page's time origin).
                drawn.append(page.evaluate("performance.getEntriesByName('charts-drawn')[0].startTime"))
                answers = int(page.evaluate("document.querySelector('[data-count=answers]').textContent"))
                errors = page.errors()
                page.close()
                if errors:
                    sys.exit("the page reported errors: %s" % errors)
        finally:
            browser.close()
        print("report_load answers %d page %.2f MB%s drawn after navigation: median %.0f ms, min %.0f ms, "
              "max %.0f ms (%d loads)" % (answers, size / 1e6,
                                          "" if run_s is None else ", run with report %.1f s," % run_s,
                                          statistics.median(drawn), min(drawn), max(drawn), len(drawn)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
