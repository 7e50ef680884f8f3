#!/usr/bin/env bash
# Installs what is needed, builds and starts the application. The stand-in kernel sits beside it
# in the bundle; the application prints the page's address ("Quorvine page: …") to open in a
# browser. Ctrl-C quits with the exit clean-up.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh
# The stand-in for the system's launchd starts the TUN helper once it is installed, as launchd
# does on macOS; it needs root, and ends with the application.
launchd=build/platform-root/sbin/launchd
if [ "$(id -u)" = 0 ] && [ -x "$launchd" ]; then
  "$launchd" &
  launchd_pid=$!
  trap 'kill "$launchd_pid" 2>/dev/null || true' EXIT
fi
build/Quorvine.app/Contents/MacOS/quorvine "$@"
