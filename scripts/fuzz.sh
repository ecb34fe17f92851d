#!/usr/bin/env bash
# fuzz.sh [seconds] -- builds the libFuzzer targets with clang in build-fuzz/, replays every kept
# regression input, then runs each target for the given time (default 20 s) from its seed corpus.
# Any crash, broken check or sanitizer report fails it. New inputs go to build-fuzz/, never into
# the repository's corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-20}

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$root/build-fuzz" -DKORRIN_FUZZ=ON >/dev/null
cmake --build "$root/build-fuzz" -j"$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for target in cut cp1251 response announcement port stamp; do
  binary="$root/build-fuzz/fuzz/fuzz_$target"
  work="$root/build-fuzz/runs/$target"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  if [ -d "$root/fuzz/regressions/$target" ]; then
    echo "fuzz: $target: replaying its regression inputs"
    "$binary" "$root/fuzz/regressions/$target"/* >"$work/regressions.log" 2>&1 ||
      { cat "$work/regressions.log"; echo "fuzz: $target: a regression input fails"; exit 1; }
  fi
  echo "fuzz: $target: running for $seconds s"
  if ! "$binary" -max_total_time="$seconds" -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
       "$work/corpus" "$root/fuzz/corpus/$target" >"$work/run.log" 2>&1; then
    tail -n 60 "$work/run.log"
    echo "fuzz: $target: found a failure; the input is in $work/artifacts/"
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "$work/run.log" | sed "s/^/fuzz: $target: /"
done
echo "fuzz: all targets ran clean"
