#!/usr/bin/env bash
# setup.sh [console] [tests] [windows] -- installs, when missing, the Debian packages for each
# purpose asked for (all three without an argument):
#   console  what builds and starts the console and its command-line programs (scripts/run.sh)
#   tests    beyond that, what the test suites, the fuzz targets, the release files and their
#            checks need (scripts/test.sh, scripts/release.sh)
#   windows  the MinGW-w64 cross compiler, Wine, and OpenSSL, Mini-XML, libxml2, yaml-cpp,
#            libcsv, SQLite and libpq built for Windows (scripts/windows-deps.sh; minutes the
#            first time, nothing later)
set -euo pipefail

console_packages=(
  cmake g++ pkg-config make
  qt6-base-dev libssl-dev libmxml-dev libcli11-dev nlohmann-json3-dev
  libxml2-dev libyaml-cpp-dev libcsv-dev libsqlite3-dev libpq-dev libjs-chart.js
  help2man
  fonts-dejavu-core fonts-liberation2
)
test_packages=(
  xvfb xauth openssl socat
  clang-14 libclang-rt-14-dev
  dbus-daemon at-spi2-core python3-pyatspi python3-pytest libx11-6 x11-utils x11-apps
  dpkg-dev lintian man-db
  libfiu-dev fiu-utils
  postgresql-15 sqlite3
  chromium
)

purposes=("$@")
[ ${#purposes[@]} -eq 0 ] && purposes=(console tests windows)
packages=()
windows=0
for purpose in "${purposes[@]}"; do
  case "$purpose" in
    console) packages+=("${console_packages[@]}") ;;
    tests) packages+=("${console_packages[@]}" "${test_packages[@]}") ;;
    windows) packages+=("${console_packages[@]}"); windows=1 ;;
    *) echo "setup: unknown purpose $purpose (console, tests or windows)" >&2; exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present (${purposes[*]})"
else
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then
    sudo=()
  else
    sudo=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  echo "setup: done"
fi

# The Windows build: the MinGW-w64 cross compiler, Wine, and OpenSSL, Mini-XML, libxml2, yaml-cpp,
# libcsv, SQLite and libpq built for Windows from Debian's source packages into a cache outside
# the build trees.
if [ "$windows" -eq 1 ]; then
  bash "$(dirname "$0")/windows-deps.sh" >/dev/null
fi
