#!/usr/bin/env bash
# fault-sweep.sh [sweep options] -- the whole fault sweep: builds build-asan (AddressSanitizer and
# UndefinedBehaviorSanitizer, with the points of failure of KORRIN_FAULTS, as the test command
# builds it), then fails each point's passes one at a time in every scenario and prints the table
# (tests/faults/sweep.py; --first 3 --spread 0 is the test command's sample). The sweep takes
# about 7 minutes on 2 cores.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh console tests
jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2
echo "fault-sweep: building in build-asan"
cmake -S "$root" -B "$root/build-asan" -DKORRIN_SANITIZE=address -DKORRIN_FAULTS=ON >/dev/null
cmake --build "$root/build-asan" -j"$jobs" --target korrin-exchange korrin-device window_journey
python3 tests/faults/sweep.py "$root/build-asan" --jobs "$jobs" "$@"
