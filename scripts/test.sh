#!/usr/bin/env bash
# test.sh -- sets up, builds and runs the whole test suite three times: as built for use, under
# AddressSanitizer with UndefinedBehaviorSanitizer, and (the suites that start threads) under
# ThreadSanitizer; runs the fault sweep's sample on the sanitizer build; builds the Windows
# console and runs its end-to-end suite under Wine; makes the release files and checks them; then
# runs each fuzz target for 20 s. Any failure or sanitizer report fails it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

jobs=$(nproc)
build() {
  local dir=$1
  shift
  echo "test: building in $dir"
  cmake -S "$root" -B "$root/$dir" "$@" >/dev/null
  cmake --build "$root/$dir" -j"$jobs"
}
run() {
  local dir=$1
  shift
  echo "test: running the suite in $dir"
  (cd "$root/$dir" && ctest --output-on-failure "$@")
}

build build
run build

# The Windows build: korrin-test.exe cross-compiled with MinGW-w64, then its end-to-end suite
# under Wine (the Linux build above gives the suite its korrin-device).
echo "test: building the Windows console in build-windows"
bash scripts/build-windows.sh
echo "test: running the Windows end-to-end suite under Wine"
bash tests/e2e-windows/run.sh build-windows build

# The release files: made, checked as a user installs them, and made again from the same commit
# (the second run builds nothing new) to the same files and versions.
echo "test: making and checking the release files"
bash scripts/release.sh --allow-dirty
first=$(bash tests/release/check.sh --manifest dist)
bash tests/release/check.sh dist build-windows
bash scripts/release.sh --allow-dirty >/dev/null
second=$(bash tests/release/check.sh --manifest dist)
if [ "$first" != "$second" ]; then
  echo "test: a second release of the same commit differs:" >&2
  diff <(echo "$first") <(echo "$second") >&2 || true
  exit 1
fi
echo "test: a second release gives the same files and versions"

# The sanitizer build carries the points of failure too: without KORRIN_FAULT in the
# environment none of them fails, so the suite runs the same code, and the suites' fault cases
# (skipped elsewhere) run here.
build build-asan -DKORRIN_SANITIZE=address -DKORRIN_FAULTS=ON
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  run build-asan

# The fault sweep's sample: the first 3 passes of every point in every scenario
# (scripts/fault-sweep.sh runs the whole sweep).
echo "test: the fault sweep's sample in build-asan"
python3 tests/faults/sweep.py build-asan --first 3 --spread 0 --jobs "$jobs"

build build-tsan -DKORRIN_SANITIZE=thread
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/sanitizers/tsan.supp" \
  run build-tsan -L threads

echo "test: fuzzing"
bash scripts/fuzz.sh 20

echo "test: all suites passed (plain, AddressSanitizer with UndefinedBehaviorSanitizer, ThreadSanitizer), the fault sweep's sample kept every invariant and the fuzz targets ran clean"
