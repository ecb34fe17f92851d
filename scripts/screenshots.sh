#!/usr/bin/env bash
# screenshots.sh -- photographs the console's window for the README and the zip, from the real
# programs: docs/screenshot-linux.png (the Linux build on Xvfb) and docs/screenshot-windows.png
# (the Windows build under Wine), each with a device's document in the pane and two devices in
# the list. The peers are korrin-device on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh
cmake -S "$root" -B "$root/build" >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target korrin-test korrin-device
bash scripts/build-windows.sh
mkdir -p "$root/docs"
KORRIN_SCREENSHOT="$root/docs/screenshot-linux.png" bash tests/e2e/run.sh build screenshot
KORRIN_SCREENSHOT="$root/docs/screenshot-windows.png" bash tests/e2e-windows/run.sh build-windows build screenshot
echo "screenshots: docs/screenshot-linux.png and docs/screenshot-windows.png"
