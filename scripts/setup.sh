#!/usr/bin/env bash
# setup.sh -- installs the Debian packages the console, its tests and tools need, when missing.
set -euo pipefail

packages=(
  cmake g++ pkg-config make
  qt6-base-dev libssl-dev libmxml-dev
  libcli11-dev nlohmann-json3-dev
  fonts-dejavu-core fonts-liberation2
  xvfb xauth openssl socat
  clang-14 libclang-rt-14-dev
  dbus-daemon at-spi2-core python3-pyatspi libx11-6 x11-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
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

# The Windows build: the MinGW-w64 cross compiler, Wine, and OpenSSL and Mini-XML built for
# Windows from Debian's source packages into a cache outside the build trees (minutes the first
# time, nothing later).
bash "$(dirname "$0")/windows-deps.sh" >/dev/null
