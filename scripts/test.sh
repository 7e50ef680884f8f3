#!/usr/bin/env bash
# Installs what is needed, builds with warnings as errors and runs every test.
# With QUORVINE_TESTS_LOOPBACK_ONLY=1 (CI sets it; needs root) the tests run in a network namespace
# of their own with only loopback up, so that a test reaching for any other address fails at once
# instead of leaving the machine.
set -euo pipefail
cd -P "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh -DQUORVINE_WERROR=ON
jobs=$(nproc 2>/dev/null || echo 2)
# The full-size kill trials (half an hour and more each) run only when asked for; every run holds
# them at a smaller size.
trials=(-E '^(AppReliabilityTest|SessionReliabilityTest)[.]')
if [ "${QUORVINE_FULL_TRIALS:-}" = 1 ]; then
  trials=()
fi
run=(ctest --test-dir build --output-on-failure --parallel "$jobs" "${trials[@]}" "$@")
status=0
if [ "${QUORVINE_TESTS_LOOPBACK_ONLY:-}" = 1 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "QUORVINE_TESTS_LOOPBACK_ONLY=1 needs root for the tests' network namespace" >&2
    exit 1
  fi
  unshare --net -- sh -c '
    ip link set lo up || exit 1
    if [ "$(ip -o link show | wc -l)" != 1 ]; then
      echo "the tests network namespace holds more than loopback" >&2
      exit 1
    fi
    exec "$@"' sh "${run[@]}" || status=$?
else
  "${run[@]}" || status=$?
fi
# Tests mark only copies: the build's own bundle stays as the build made it, so that the tests can
# run again on it.
for executable in build/Quorvine.app/Contents/MacOS/*; do
  if [ -f "$executable" ] && [ -g "$executable" ]; then
    echo "a test left the build's own $executable marked (set-group-id)" >&2
    status=1
  fi
done
exit "$status"
