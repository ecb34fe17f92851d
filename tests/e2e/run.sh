#!/usr/bin/env bash
# run.sh BUILD_DIR [journey ...] -- the end-to-end suite: the built console driven through the
# accessibility bus of a private D-Bus session, in a virtual X server, with a fresh HOME.
set -euo pipefail
build=$(cd "$1" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
home=$(mktemp -d)
xvfb=""
cleanup() {
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$home/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

# The X server first: the session's services (the accessibility registry among them, which
# makes the synthetic clicks) must inherit its DISPLAY. Xvfb picks a free display number.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$home/display" >/dev/null 2>&1 &
xvfb=$!
# It writes the display's number once it takes connections; 30 s bounds the wait.
deadline=$((SECONDS + 30))
until [ -s "$home/display" ]; do
  kill -0 "$xvfb" 2>/dev/null || { echo "e2e: Xvfb did not start" >&2; exit 1; }
  [ "$SECONDS" -lt "$deadline" ] || { echo "e2e: Xvfb told no display within 30 s" >&2; exit 1; }
  sleep 0.05
done
export DISPLAY=":$(head -n 1 "$home/display")"

export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb
# Debian's python3-pyatspi belongs to Debian's own Python.
dbus-run-session -- /usr/bin/python3 "$here/journeys.py" "$build" "$@" \
  2> >(grep -v -e 'Failed to set fd limit' -e 'Activating service' -e 'Successfully activated' >&2)
