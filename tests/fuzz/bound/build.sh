#!/usr/bin/env bash
# build.sh - builds the libFuzzer target of the bound-program reader with
# clang, AddressSanitizer and UndefinedBehaviorSanitizer, in a CMake build
# folder of its own.
#
#   tests/fuzz/bound/build.sh [BUILD_DIR]    (default: build-fuzz-bound)
#
# Needs clang (Debian package clang, installed when missing); see README.md
# for running it.  TOLVA_JOBS sets the parallel jobs (default: all processors).
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
out=${1:-$root/build-fuzz-bound}
if ! command -v clang++ >/dev/null; then
  echo "build.sh: installing clang" >&2
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang >/dev/null
fi
cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DTOLVA_SANITIZE=ON -DTOLVA_TESTS=OFF -DTOLVA_BENCH=OFF \
  -DTOLVA_FUZZ_SANDBOX=OFF -DTOLVA_BOUND_FUZZER=ON >/dev/null
cmake --build "$out" -j "${TOLVA_JOBS:-$(nproc 2>/dev/null || echo 2)}" --target bound_reader_fuzz
echo "$out/bound_reader_fuzz"
