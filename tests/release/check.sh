#!/usr/bin/env bash
# check.sh DIST WINDOWS_BUILD -- the release files in DIST as a user meets them:
#   the .deb: its control data and files, lintian without errors, unpacked with dpkg-deb -x: its
#   korrin-test shows its window on a virtual X server, korrin-device --version, the manual pages;
#   the zip: its files and notices, the version in the programs, only system DLLs imported, then
#   in a fresh WINEPREFIX its korrin-test.exe passes the first-start journey and its
#   korrin-device.exe serves the client run (the Wine suite's driver comes from WINDOWS_BUILD).
# check.sh --manifest DIST -- prints what must not change between two releases of one commit:
#   the file names, the files in each, the versions.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

fail() { echo "release check: FAIL: $*" >&2; exit 1; }
pass() { echo "release check: ok: $*"; passed=$((passed + 1)); }
passed=0

one() {  # the one file in DIST matching a pattern
  local found=("$1"/$2)
  [ ${#found[@]} -eq 1 ] && [ -f "${found[0]}" ] || fail "expected one $2 in $1, found: ${found[*]}"
  echo "${found[0]}"
}

manifest() {
  local dist=$1 deb zip
  deb=$(one "$dist" 'korrin-test_*_amd64.deb')
  zip=$(one "$dist" 'korrin-test-*-win64.zip')
  echo "files: $(cd "$dist" && ls | tr '\n' ' ')"
  dpkg-deb --field "$deb" Package Version Architecture
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sort
  # The zip's names, and the versions in its programs' version resources (UTF-16 texts).
  python3 - "$zip" <<'PY'
import re, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for name in sorted(z.namelist()):
        note = ""
        if name.endswith(".exe"):
            found = re.findall(rb"(?:\d\0){1,5}(?:\.\0(?:\d\0){1,5}){3}", z.read(name))
            note = " " + ",".join(sorted({f.decode("utf-16-le") for f in found}))
        print(name + note)
PY
}

if [ "${1:-}" = "--manifest" ]; then
  manifest "$2"
  exit 0
fi

dist=$(cd "$1" && pwd)
windows=$(cd "$2" && pwd)
deb=$(one "$dist" 'korrin-test_*_amd64.deb')
zip=$(one "$dist" 'korrin-test-*-win64.zip')
version=$(basename "$deb" | sed -E 's/^korrin-test_(.*)_amd64\.deb$/\1/')
[ "$(basename "$zip")" = "korrin-test-$version-win64.zip" ] || fail "the zip's name has another version: $zip"
(cd "$dist" && sha256sum -c --quiet SHA256SUMS) || fail "dist/SHA256SUMS does not match"
pass "dist/ holds korrin-test_${version}_amd64.deb, korrin-test-$version-win64.zip and their sums"

work=$(mktemp -d /tmp/korrin-release-XXXXXX)
xvfb="" console=""
cleanup() {
  if [ -n "$console" ]; then kill "$console" 2>/dev/null || true; wait "$console" 2>/dev/null || true; fi
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- The Debian package ---
info=$(dpkg-deb --info "$deb")
for field in "Package: korrin-test" "Version: $version" "Architecture: amd64" "Section: net" \
             "Priority: optional" "Maintainer: " "Homepage: " "Description: "; do
  grep -q "^ $field" <<<"$info" || fail "dpkg-deb --info lacks \"$field\":
$info"
done
depends=$(dpkg-deb --field "$deb" Depends)
for library in libqt6widgets6 libqt6gui6 libqt6core6 libssl3 libmxml1; do
  grep -Eq "(^|, )$library( |,|$)" <<<"$depends" || fail "Depends does not name $library: $depends"
done
pass "the control data: version $version, section, priority, maintainer, homepage, description; Depends names Qt, OpenSSL and Mini-XML"

contents=$(dpkg-deb --contents "$deb" | awk '{ print $6 }')
exchange=0
grep -qx './usr/bin/korrin-exchange' <<<"$contents" && exchange=1
expected=(./usr/bin/korrin-test ./usr/bin/korrin-device
  ./usr/share/applications/korrin-test.desktop
  ./usr/share/icons/hicolor/16x16/apps/korrin-test.png ./usr/share/icons/hicolor/32x32/apps/korrin-test.png
  ./usr/share/man/man1/korrin-test.1.gz ./usr/share/man/man1/korrin-device.1.gz
  ./usr/share/doc/korrin-test/README.md ./usr/share/doc/korrin-test/LICENSE
  ./usr/share/doc/korrin-test/copyright ./usr/share/doc/korrin-test/changelog.gz)
[ $exchange -eq 1 ] && expected+=(./usr/share/man/man1/korrin-exchange.1.gz)
for f in "${expected[@]}"; do
  grep -qx -- "$f" <<<"$contents" || fail "the package lacks $f"
done
pass "the package's files: the programs$([ $exchange -eq 1 ] && echo ' (korrin-exchange too)'), menu entry, icons, manual pages, README, licence, copyright"

# korrin-exchange links libxml2 (checks, schemas), yaml-cpp (scenarios), libcsv (CSV files),
# SQLite and libpq (the results store) as the system's shared libraries: dpkg-shlibdeps puts them
# in Depends, and the copyright file needs no stanza for them.
if [ $exchange -eq 1 ]; then
  for library in libxml2 libyaml-cpp0.7 libcsv3 libsqlite3-0 libpq5; do
    grep -Eq "(^|, )$library( |,|$)" <<<"$depends" || fail "Depends does not name $library (korrin-exchange links it): $depends"
  done
  pass "Depends names libxml2, libyaml-cpp0.7, libcsv3, libsqlite3-0 and libpq5, which korrin-exchange links"
fi

# lintian warns that it runs as root (CI's user); that line is no finding.
lintian_out=$(lintian --fail-on error "$deb" 2>&1 | { grep -v "running with root privileges" || true; }) ||
  fail "lintian reports errors:
$lintian_out"
pass "lintian: no error$( [ -n "$lintian_out" ] && printf '\n%s' "$lintian_out" | sed 's/^/    /')"

dpkg-deb -x "$deb" "$work/deb"
[ "$("$work/deb/usr/bin/korrin-device" --version)" = "korrin-device $version" ] ||
  fail "korrin-device --version does not print $version"
if [ $exchange -eq 1 ]; then
  "$work/deb/usr/bin/korrin-exchange" --version | grep -qF "$version" ||
    fail "korrin-exchange --version does not print $version"
fi
grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
  "$work/deb/usr/share/doc/korrin-test/copyright" || fail "the copyright file is not machine-readable"
for page in "$work"/deb/usr/share/man/man1/*.1.gz; do
  text=$(MANWIDTH=80 man -l "$page" 2>&1)
  grep -q "NAME" <<<"$text" && grep -qF "$version" <<<"$text" || fail "$(basename "$page") does not read: $text"
done
pass "unpacked: korrin-device --version prints $version; the manual pages read, with the version"

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_RUNTIME_DIR=$work/home/runtime
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 200); do
  [ -s "$work/display" ] && break
  sleep 0.05
done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n 1 "$work/display")"
QT_QPA_PLATFORM=xcb "$work/deb/usr/bin/korrin-test" 2>"$work/trace.log" &
console=$!
shown=""
for _ in $(seq 100); do
  shown=$(xwininfo -root -tree 2>/dev/null | grep -o '"Korrin Form Test (Build: [^"]*)"' | head -n1 || true)
  [ -n "$shown" ] && break
  kill -0 "$console" 2>/dev/null || fail "the unpacked korrin-test ended: $(cat "$work/trace.log")"
  sleep 0.1
done
[ -n "$shown" ] || fail "the unpacked korrin-test showed no window within 10 s"
kill "$console"
wait "$console" 2>/dev/null || true
console=""
kill "$xvfb"; wait "$xvfb" 2>/dev/null || true; xvfb=""
pass "the unpacked korrin-test shows its window $shown"

# --- The Windows zip ---
python3 -m zipfile -e "$zip" "$work/zip"
top="$work/zip/korrin-test-$version-win64"
expected=(korrin-test.exe korrin-device.exe README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt
  screenshots/screenshot-linux.png screenshots/screenshot-windows.png)
[ $exchange -eq 1 ] && expected+=(korrin-exchange.exe)
for f in "${expected[@]}"; do
  [ -s "$top/$f" ] || fail "the zip lacks korrin-test-$version-win64/$f"
done
for name in "OpenSSL 3.0" "Mini-XML 3.3.1" "MinGW-w64 runtime" "winpthreads" "GCC RUNTIME LIBRARY EXCEPTION" \
            "Apache License"; do
  grep -q "$name" "$top/THIRD-PARTY-NOTICES.txt" || fail "THIRD-PARTY-NOTICES.txt does not name $name"
done
if [ $exchange -eq 1 ]; then
  for name in "CLI11" "JSON for Modern C++" "libxml2 2.9.14" "Daniel Veillard" "yaml-cpp 0.7.0" "Jesse Beder" \
              "libcsv 3.0.3" "Robert Gamble" "GNU LESSER GENERAL PUBLIC LICENSE" "Relinking korrin-exchange.exe" \
              "SQLite 3.40.1" "May you do good and not evil" "libpq of PostgreSQL 15" \
              "PostgreSQL Global Development Group" "Todd C. Miller" "Eric P. Allman" \
              "Chart.js 3.9.1" "Chart.js Contributors"; do
    grep -q "$name" "$top/THIRD-PARTY-NOTICES.txt" || fail "THIRD-PARTY-NOTICES.txt does not name $name (compiled into korrin-exchange.exe)"
  done
fi
grep -q "^Korrin Form Test $version for Windows" "$top/README.txt" || fail "README.txt has no title with the version"
grep -q "HKEY_CURRENT_USER" "$top/README.txt" && grep -q "korrin-device.exe" "$top/README.txt" ||
  fail "README.txt lacks the registry or the device simulator"
allowed='^(kernel32|user32|gdi32|advapi32|comctl32|comdlg32|ws2_32|crypt32|ole32|shell32|secur32|msvcrt|bcrypt|api-ms-win-crt-[a-z0-9-]+)\.dll$'
for exe in "$top"/*.exe; do
  bad=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ { print tolower($3) }' | grep -Ev "$allowed" || true)
  [ -z "$bad" ] || fail "$(basename "$exe") imports DLLs that a Windows machine lacks: $bad"
  python3 - "$exe" "$version.0" <<'PY' || fail "$(basename "$exe") carries no version resource $version.0"
import sys
data = open(sys.argv[1], "rb").read()
sys.exit(0 if sys.argv[2].encode("utf-16-le") in data else 1)
PY
done
pass "the zip's files: the programs, README.txt, licences, notices, screenshots; every .exe imports only system DLLs and carries version $version.0"

# The Wine suite on the zip's programs: its driver and platform checks come from the build.
cp "$windows/korrin-driver.exe" "$windows/korrin-platform-check.exe" "$windows/korrin-tls-check.exe" \
  "$windows/korrin-xml-libs-check.exe" "$top/"
KORRIN_DEVICE_EXE="$top/korrin-device.exe" \
  bash "$root/tests/e2e-windows/run.sh" "$top" "$work/deb/usr/bin" first_start client_run ||
  fail "the zip's programs under Wine"
pass "under Wine: the zip's korrin-test.exe passes first_start, its korrin-device.exe serves client_run"

echo "release check: $passed passed, 0 failed"
