#!/usr/bin/env bash
# run.sh -- sets up what the console needs (none of the test or Windows tools), builds
# build/korrin-test and starts the console.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh console
echo "run: building build/korrin-test"
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target korrin-test
echo "run: starting the console (trace lines go to standard error)"
exec build/korrin-test
