#!/usr/bin/env bash
# build.sh - builds the libFuzzer target of the bound-program reader with
# clang, AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   tests/fuzz/bound/build.sh [OUT_DIR]     (default: build-fuzz-bound)
#
# Needs clang (Debian package clang); see README.md for running it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
out=${1:-$root/build-fuzz-bound}
mkdir -p "$out/obj"
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -I"$root/src"
       -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
objs=()
pids=()
while IFS= read -r src; do
  obj="$out/obj/$(echo "${src#$root/src/}" | tr / _).o"
  objs+=("$obj")
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ]; then
    clang++ "${flags[@]}" -c "$src" -o "$obj" &
    pids+=($!)
    if [ ${#pids[@]} -ge 8 ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
  fi
done < <(find "$root/src" -name '*.cpp' ! -path '*/pmbridge/*' ! -name main.cpp | sort)
for p in "${pids[@]}"; do wait "$p"; done
clang++ "${flags[@]/fuzzer-no-link/fuzzer}" "$root/tests/fuzz/bound/bound_reader_fuzz.cpp" "${objs[@]}" \
  -lm -lpthread -o "$out/bound_reader_fuzz"
echo "$out/bound_reader_fuzz"
