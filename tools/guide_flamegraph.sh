#!/usr/bin/env bash
# guide_flamegraph.sh - makes doc/flamegraph.svg, the picture in the guide's
# section on the profiler: runs examples/recurse.qel with TOLVA_PROFILE on
# lines of nested arithmetic (the same lines every time) and draws the
# folded call stacks with tools/flamegraph.py; prints the run's report, of
# which the guide shows the start.  The times, and so the picture, differ a
# little from run to run.
#
# usage: tools/guide_flamegraph.sh [TOLVA]      (default build/tolva)
set -euo pipefail
cd "$(dirname "$0")/.."
tolva=${1:-build/tolva}
[ -x "$tolva" ] || { echo "guide_flamegraph.sh: $tolva is not built" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# 20000 expressions up to seven levels deep; a division is by a digit, so
# no line divides by zero.
python3 - >"$tmp/lines.txt" <<'EOF'
import random
r = random.Random(7)
def expr(depth):
    if depth == 0 or r.random() < 0.25:
        return str(r.randint(1, 99))
    op = r.choice("+-*/")
    right = str(r.randint(2, 9)) if op == "/" else expr(depth - 1)
    text = expr(depth - 1) + " " + op + " " + right
    return "(" + text + ")" if r.random() < 0.6 else text
for _ in range(20000):
    print(expr(7))
EOF

TOLVA_PROFILE="$tmp/profile.txt" "$tolva" examples/recurse.qel <"$tmp/lines.txt" >/dev/null
python3 tools/flamegraph.py --title "examples/recurse.qel on 20000 lines of arithmetic" \
  "$tmp/profile.txt.folded" doc/flamegraph.svg
cat "$tmp/profile.txt"
echo "wrote doc/flamegraph.svg"
