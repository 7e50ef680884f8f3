#!/usr/bin/env bash
# Configures and builds everything into build/. Extra arguments go to the CMake configure step.
set -euo pipefail
cd -P "$(dirname "$0")/.."

# A tree copied or moved keeps the build folder of its old place, whose cache CMake refuses to use
# here: its settings are taken over with the paths of this place, and CMake configures it afresh.
if [ -f build/CMakeCache.txt ]; then
  made_in=$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' build/CMakeCache.txt)
  if [ -n "$made_in" ] && ! [ "$made_in" -ef build ]; then
    echo "build.sh: build/ was configured in $made_in; configuring it here with its settings"
    python3 - build/CMakeCache.txt "$made_in" "$PWD/build" \
      "$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' build/CMakeCache.txt)" "$PWD" <<'MOVE'
import re, sys
cache, moves = sys.argv[1], dict(zip(sys.argv[2::2], sys.argv[3::2]))
moves.pop("", None)
with open(cache) as file:
    text = file.read()
# One pass, the longer of two old paths first, so that no new path is moved again.
pattern = "|".join(re.escape(old) for old in sorted(moves, key=len, reverse=True))
with open(cache, "w") as file:
    file.write(re.sub(pattern, lambda found: moves[found.group(0)], text))
MOVE
    rm -rf build/CMakeFiles
  fi
fi
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@"
cmake --build build --parallel "$jobs"
