#!/usr/bin/env bash
# build-windows.sh -- cross-compiles the native Win32 console into build-windows/: the static
# build-windows/korrin-test.exe, the static command-line build-windows/korrin-exchange.exe, the
# device simulator korrin-device.exe, and the driver and checks of the Wine end-to-end suite.
# Installs the cross compiler and builds OpenSSL, Mini-XML, libxml2, yaml-cpp, libcsv, SQLite and
# libpq for Windows into the cache the first time (scripts/windows-deps.sh, whose last line names
# their seven folders).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

deps=$(bash scripts/windows-deps.sh | tail -n1)
jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2

echo "build-windows: building in build-windows"
cmake -S "$root" -B "$root/build-windows" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DKORRIN_WINDOWS_DEPS="$deps" >/dev/null
cmake --build "$root/build-windows" -j"$jobs"

# Only system DLLs may be imported: the file must run alone on a Windows machine.
allowed='^(kernel32|user32|gdi32|advapi32|comctl32|comdlg32|ws2_32|crypt32|ole32|shell32|secur32|msvcrt|bcrypt|api-ms-win-crt-[a-z0-9-]+)\.dll$'
for exe in korrin-test.exe korrin-exchange.exe; do
  bad=$(x86_64-w64-mingw32-objdump -p "$root/build-windows/$exe" |
    awk '/DLL Name:/ { print tolower($3) }' | grep -Ev "$allowed" || true)
  if [ -n "$bad" ]; then
    echo "build-windows: $exe imports DLLs that a Windows machine lacks: $bad" >&2
    exit 1
  fi
done
# korrin-exchange.exe runs in a console: its subsystem is the console's (3), not the GUI's (2).
subsystem=$(x86_64-w64-mingw32-objdump -p "$root/build-windows/korrin-exchange.exe" | awk '$1 == "Subsystem" { print $2 }')
if [ "$subsystem" != "00000003" ]; then
  echo "build-windows: korrin-exchange.exe is not a console program" >&2
  exit 1
fi
echo "build-windows: build-windows/korrin-test.exe and build-windows/korrin-exchange.exe are ready"
