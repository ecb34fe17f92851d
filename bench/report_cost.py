"""What writing the HTML report costs a load run: korrin-exchange --repeat ROUNDS against
korrin-device on loopback, with --html and without, alternately, TIMES each. Prints the median
wall time of each, their ratio, and the report's size.

Usage: python3 bench/report_cost.py BUILD_DIR [--rounds N] [--times N]
"""
import argparse
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

REQUEST = b'<?xml version="1.0" encoding="UTF-8"?>\n<REQUEST>\n  <TD/>\n  <CMD>STATUS</CMD>\n</REQUEST>\n'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=1000000)
    parser.add_argument("--times", type=int, default=3)
    args = parser.parse_args()
    exchange, device_program = os.path.join(args.build, "korrin-exchange"), os.path.join(args.build, "korrin-device")
    with tempfile.TemporaryDirectory() as work:
        request = os.path.join(work, "status.xml")
        with open(request, "wb") as f:
            f.write(REQUEST)
        device = subprocess.Popen([device_program, "--listen", "127.0.0.1:0", "--quiet"], stdout=subprocess.PIPE,
                                  start_new_session=True)
        try:
            ready, _, _ = select.select([device.stdout], [], [], 30)
            line = device.stdout.readline().decode() if ready else ""
            if "listening on" not in line:
                sys.exit("korrin-device did not tell its port")
            port = line.strip().rsplit(":", 1)[1]
            report = os.path.join(work, "load.html")
            base = [exchange, "--connect", "127.0.0.1:" + port, "--send", request, "--repeat", str(args.rounds),
                    "--check", "count(/*) = 1", "--quiet"]
            times = {"without": [], "with": []}
            for _ in range(args.times):
                for way, extra in (("without", []), ("with", ["--html", report])):
                    start = time.monotonic()
                    done = subprocess.run(base + extra, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                    if done.returncode != 0:
                        sys.exit("korrin-exchange ended with %d: %s" % (done.returncode, done.stderr.decode()))
                    times[way].append(time.monotonic() - start)
            without, with_html = statistics.median(times["without"]), statistics.median(times["with"])
            print("report cost: --repeat %d, median of %d: without --html %.2f s, with %.2f s, ratio %.3f; "
                  "report %.2f MB" % (args.rounds, args.times, without, with_html, with_html / without,
                                      os.path.getsize(report) / 1e6))
        finally:
            os.killpg(device.pid, signal.SIGTERM)
            device.wait()


if __name__ == "__main__":
    main()
