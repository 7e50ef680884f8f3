#!/usr/bin/env bash
# Builds the XPC frame decoder's libFuzzer target with clang and runs it:
#   bash scripts/fuzz-xpc.sh [RUNS]   (default 1000000)
# Needs clang with libFuzzer (Debian: clang, libclang-rt-dev).
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-1000000}"
out=build/fuzz
mkdir -p "$out/corpus"
# The decoder with what its module links: the connection's peer check and the blocking pool.
sources=(tests/fuzz/xpc_decode_fuzz.cpp src/platform/xpc.cpp src/platform/code_signature.cpp
         src/platform/platform_root.cpp src/base/process.cpp src/base/threads.cpp src/base/sync.cpp
         src/base/files.cpp src/base/json.cpp src/base/sha256.cpp src/base/utf8.cpp)
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -Isrc \
  -DQUORVINE_PLATFORM_ROOT='"/nonexistent"' "${sources[@]}" \
  -lsodium -lplist-2.0 -lcrypto -licuuc -lfmt -o "$out/xpc_decode_fuzz"
"$out/xpc_decode_fuzz" -runs="$runs" -max_len=4096 "$out/corpus"
