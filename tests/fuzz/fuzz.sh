#!/usr/bin/env bash
# fuzz.sh - builds and runs the AFL++ fuzzing of tolva (see README.md).
#
#   tests/fuzz/fuzz.sh build              instrumented sanitizer build in build-fuzz/
#   tests/fuzz/fuzz.sh run DIR SECS [N]   N instances (default 4) for SECS seconds,
#                                         in the background; state in DIR
#   tests/fuzz/fuzz.sh status DIR         afl-whatsup summary of the run in DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

case "${1:-}" in
  build)
    CC=afl-clang-fast CXX=afl-clang-fast++ cmake -S "$root" -B "$root/build-fuzz" \
      -DCMAKE_BUILD_TYPE=Release -DTOLVA_SANITIZE=ON -DTOLVA_FUZZ_SANDBOX=ON \
      -DTOLVA_TESTS=OFF -DTOLVA_BENCH=OFF -DTOLVA_PMBRIDGE=OFF >/dev/null
    cmake --build "$root/build-fuzz" -j 8 --target tolva
    ;;
  run)
    dir=$(mkdir -p "$2" && cd "$2" && pwd)
    secs=$3
    n=${4:-4}
    [ "$n" -le 4 ] || { echo "fuzz.sh: at most 4 instances" >&2; exit 2; }
    tolva="$root/build-fuzz/tolva"
    [ -x "$tolva" ] || { echo "fuzz.sh: run 'fuzz.sh build' first" >&2; exit 2; }
    python3 "$here/prepare.py" "$dir"
    # The sanitizers must abort (a signal AFL sees) and not symbolize (no
    # programs can start in the sandbox anyway).
    export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1
    export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=0:symbolize=0
    export AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_NO_UI=1 AFL_IMPORT_FIRST=1
    for i in $(seq 0 $((n - 1))); do
      role=-S
      [ "$i" = 0 ] && role=-M
      # Each instance runs its scripts in its own scratch directory, the
      # only place the sandboxed interpreter may touch.
      scratch="$dir/scratch/f$i"
      mkdir -p "$scratch"
      (cd "$scratch" && exec afl-fuzz $role "f$i" -i "$dir/seeds" -o "$dir/out" \
         -x "$dir/qel.dict" -m none -t 2000+ -V "$secs" -f "$scratch/input.qel" \
         -- "$tolva" "$scratch/input.qel" >"$dir/f$i.log" 2>&1) &
      echo "started instance f$i (pid $!)"
    done
    ;;
  status)
    afl-whatsup -s "$2/out"
    ;;
  *)
    sed -n '2,8p' "$0" >&2
    exit 2
    ;;
esac
