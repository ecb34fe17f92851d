#!/usr/bin/env bash
# run.sh WINDOWS_BUILD LINUX_BUILD [journey ...] -- the end-to-end suite of the Windows build: the
# real korrin-test.exe under Wine, in a fresh WINEPREFIX on a private virtual X server, driven by
# korrin-driver.exe through window messages. Peers (the Linux korrin-device, korrin-device.exe,
# openssl, socat) talk to it on loopback only. Wine and the X server are ended by this script,
# whatever happens.
set -euo pipefail
windows=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)
shift 2
here=$(cd "$(dirname "$0")" && pwd)
wine=/usr/lib/wine/wine64
work=$(mktemp -d /tmp/korrin-wine-XXXXXX)
export WINEPREFIX=$work/prefix
xvfb=""
cleanup() {
  # Every Wine process of this prefix (the console, the driver, wineserver itself) ends here.
  if [ -d "$WINEPREFIX" ]; then timeout 20 /usr/lib/wine/wineserver -k 2>/dev/null || true; fi
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
# It writes the display's number once it takes connections; 30 s bounds the wait.
deadline=$((SECONDS + 30))
until [ -s "$work/display" ]; do
  kill -0 "$xvfb" 2>/dev/null || { echo "e2e-windows: Xvfb did not start" >&2; exit 1; }
  [ "$SECONDS" -lt "$deadline" ] || { echo "e2e-windows: Xvfb told no display within 30 s" >&2; exit 1; }
  sleep 0.05
done
export DISPLAY=":$(head -n 1 "$work/display")"

# A new prefix, without the .NET and HTML engines (whose installers would wait for a person).
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
start=$(date +%s)
timeout 120 "$wine" wineboot -i >/dev/null 2>&1
timeout 60 /usr/lib/wine/wineserver -w || true
echo "e2e-windows: fresh WINEPREFIX in $(($(date +%s) - start)) s"
# One server for the whole suite, until the clean-up ends it: a server that ends by itself a
# moment after its last program can reset the next program's connection as it starts ("wine
# client error: recvmsg: Connection reset by peer", seen on a busy machine).
/usr/lib/wine/wineserver -p

# The platform layer's own checks, then the journeys.
mkdir -p "$work/scratch"
WINEDEBUG=-all timeout 120 "$wine" "$windows/korrin-platform-check.exe" "Z:${work//\//\\}\\scratch"
WINEDEBUG=-all timeout 120 "$wine" "$windows/korrin-tls-check.exe" "Z:${work//\//\\}\\scratch"
WINEDEBUG=-all timeout 120 "$wine" "$windows/korrin-xml-libs-check.exe" "Z:${work//\//\\}\\scratch"
# The journeys of korrin-exchange.exe's results store and HTML report are in store_journeys.py;
# journeys named on the command line go to the file that holds them. Both files run, whatever the
# first's outcome, and the suite fails if either does.
store_journeys=(exchange_store_history exchange_html_report)
main=() store=()
for name in "$@"; do
  if [[ " ${store_journeys[*]} " == *" $name "* ]]; then store+=("$name"); else main+=("$name"); fi
done
status=0
if [ $# -eq 0 ] || [ ${#main[@]} -gt 0 ]; then
  timeout 900 python3 "$here/journeys.py" "$windows" "$linux" "$work" "${main[@]}" || status=1
fi
if [ $# -eq 0 ] || [ ${#store[@]} -gt 0 ]; then
  timeout 600 python3 "$here/store_journeys.py" "$windows" "$linux" "$work" "${store[@]}" || status=1
fi
exit $status
