#!/usr/bin/env bash
# fuzz.sh - builds and runs the AFL++ fuzzing of tolva (see README.md).
#
#   tests/fuzz/fuzz.sh build              instrumented sanitizer build in build-fuzz/
#                                         (installs AFL++ when it is missing)
#   tests/fuzz/fuzz.sh run DIR SECS [N]   N instances (default 4) for SECS
#                                         seconds, in the background; state in DIR
#   tests/fuzz/fuzz.sh status DIR         afl-whatsup summary of the run in DIR
#
# TOLVA_JOBS sets the parallel jobs of the build (default: all processors).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

case "${1:-}" in
  build)
    if ! command -v afl-clang-fast++ >/dev/null; then
      echo "fuzz.sh: installing afl++" >&2
      SUDO=""
      [ "$(id -u)" = 0 ] || SUDO=sudo
      $SUDO apt-get update -qq
      DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq afl++ >/dev/null
    fi
    CC=afl-clang-fast CXX=afl-clang-fast++ cmake -S "$root" -B "$root/build-fuzz" \
      -DCMAKE_BUILD_TYPE=Release -DTOLVA_SANITIZE=ON -DTOLVA_FUZZ_SANDBOX=ON \
      -DTOLVA_TESTS=OFF -DTOLVA_BENCH=OFF -DTOLVA_PMBRIDGE=OFF >/dev/null
    cmake --build "$root/build-fuzz" -j "${TOLVA_JOBS:-$(nproc 2>/dev/null || echo 2)}" --target tolva
    ;;
  run)
    [ $# -ge 3 ] || { sed -n '2,10p' "$0" >&2; exit 2; }
    secs=$3
    n=${4:-4}
    case "$secs$n" in *[!0-9]*) echo "fuzz.sh: SECS and N are whole numbers" >&2; exit 2 ;; esac
    [ "$n" -ge 1 ] || { echo "fuzz.sh: N is at least 1" >&2; exit 2; }
    dir=$(mkdir -p "$2" && cd "$2" && pwd)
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
    sed -n '2,10p' "$0" >&2
    exit 2
    ;;
esac
