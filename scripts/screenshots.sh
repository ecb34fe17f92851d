#!/usr/bin/env bash
# screenshots.sh -- photographs the console's window for the README and the zip, from the real
# programs: docs/screenshot-linux.png (the Linux build on Xvfb) and docs/screenshot-windows.png
# (the Windows build under Wine), each with a device's document in the pane and two devices in
# the list. The peers are korrin-device on loopback. Then the HTML reports as headless Chromium
# draws them, from the browser suite's real runs: docs/report-load.png (a --repeat run),
# docs/report-station.png (a station run) and docs/report-store.png (the store's report).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh
cmake -S "$root" -B "$root/build" >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target korrin-test korrin-device korrin-exchange
bash scripts/build-windows.sh
mkdir -p "$root/docs"
KORRIN_SCREENSHOT="$root/docs/screenshot-linux.png" bash tests/e2e/run.sh build screenshot
KORRIN_SCREENSHOT="$root/docs/screenshot-windows.png" bash tests/e2e-windows/run.sh build-windows build screenshot
/usr/bin/python3 tests/report/test_report.py "$root/build" -k "test_run_report or sorts_and_filters or store_report"
for view in run-load:report-load station:report-station store:report-store; do
  cp "$root/build/report-screenshots/${view%%:*}.png" "$root/docs/${view##*:}.png"
done
echo "screenshots: docs/screenshot-linux.png, docs/screenshot-windows.png and docs/report-{load,station,store}.png"
