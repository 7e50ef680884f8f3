#!/usr/bin/env bash
# Installs what is needed, builds and starts the application. The stand-in kernel sits beside it
# in the bundle; the application prints the page's address ("Quorvine page: …") to open in a
# browser. Ctrl-C quits with the exit clean-up.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh
exec build/Quorvine.app/Contents/MacOS/quorvine "$@"
