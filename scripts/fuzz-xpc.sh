#!/usr/bin/env bash
# Builds the XPC frame decoder's libFuzzer target with clang and runs it:
#   bash scripts/fuzz-xpc.sh [RUNS] [SECONDS]   (default 1000000 runs, no time limit)
# The test suite runs it briefly on every run. Needs clang with libFuzzer (Debian: clang,
# libclang-rt-dev; scripts/install-deps.sh installs them). QUORVINE_FUZZ_OUT names the folder
# for the objects, the program and the corpus (default build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-1000000}"
seconds="${2:-0}"
out="${QUORVINE_FUZZ_OUT:-build/fuzz}"
mkdir -p "$out/objects" "$out/corpus"
# The codec (src/platform/xpc_codec.cpp) with the one thing it links: the descriptor type of
# base/process and what that module uses.
sources=(tests/fuzz/xpc_decode_fuzz.cpp src/platform/xpc_codec.cpp
         src/base/process.cpp src/base/sync.cpp src/base/threads.cpp)
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
       -Isrc)
compiler=(clang++)
if command -v ccache >/dev/null 2>&1; then
  compiler=(ccache clang++)
fi
objects=()
for source in "${sources[@]}"; do
  objects+=("$out/objects/$(echo "$source" | tr / _).o")
done
# One object per source, side by side.
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc 2>/dev/null || echo 2)" -I{} \
  sh -c 'source="$1"; shift; object="$1/objects/$(echo "$source" | tr / _).o"; shift;
         exec "$@" -c "$source" -o "$object"' _ {} "$out" "${compiler[@]}" "${flags[@]}"
clang++ -fsanitize=fuzzer,address,undefined "${objects[@]}" -lfmt -o "$out/xpc_decode_fuzz"
limits=(-runs="$runs" -max_len=4096)
if [ "$seconds" -gt 0 ]; then
  limits+=(-max_total_time="$seconds")
fi
"$out/xpc_decode_fuzz" "${limits[@]}" "$out/corpus"
