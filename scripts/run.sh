#!/usr/bin/env bash
# Installs what is needed, builds and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh
if [ -x build/Quorvine.app/Contents/MacOS/quorvine ]; then
  exec build/Quorvine.app/Contents/MacOS/quorvine "$@"
fi
cat <<'MSG'
The application entry is not built yet. What there is to run:
  ctest --test-dir build             the tests
  build/bench/quorvine_bench         the benchmarks
MSG
