#!/usr/bin/env python3
"""Runs every bundled example the way its first line says and checks that it
ends with status 0 and reports nothing on standard error.

usage: run_examples.py TOLVA EXAMPLES_DIR

Each examples/*.qel begins with a comment line that ends in its run line,
one of
    ... ; run: tolva examples/NAME.qel [arguments...]
    ... ; run: echo "input text" | tolva examples/NAME.qel [arguments...]
The words are split as a shell would; `examples/` paths are relative to the
folder above EXAMPLES_DIR, where the example runs.  An example without a run
line is a failure, so a new example cannot be left untried.
"""
import os
import shlex
import subprocess
import sys


def run_line(path):
    with open(path, encoding="latin-1") as f:
        first = f.readline()
    marker = "run: "
    at = first.find(marker)
    if not first.startswith("//") or at < 0:
        return None
    return first[at + len(marker):].strip()


def main():
    tolva, examples = sys.argv[1], os.path.abspath(sys.argv[2])
    root = os.path.dirname(examples)
    names = sorted(n for n in os.listdir(examples) if n.lower().endswith(".qel"))
    if not names:
        print(f"no examples in {examples}")
        return 1
    failures = 0
    for name in names:
        line = run_line(os.path.join(examples, name))
        if line is None:
            print(f"FAIL {name}: its first line has no 'run:' command")
            failures += 1
            continue
        words = shlex.split(line)
        stdin = b""
        if words and words[0] == "echo":
            bar = words.index("|")
            stdin = (" ".join(words[1:bar]) + "\n").encode("latin-1")
            words = words[bar + 1:]
        if not words or words[0] != "tolva":
            print(f"FAIL {name}: run line {line!r} does not start tolva")
            failures += 1
            continue
        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        p = subprocess.run([tolva] + words[1:], cwd=root, env=env, input=stdin,
                           capture_output=True, timeout=60)
        if p.returncode != 0 or p.stderr:
            print(f"FAIL {name}: status {p.returncode}, stderr {p.stderr[:500]!r}")
            failures += 1
        elif not p.stdout:
            print(f"FAIL {name}: printed nothing")
            failures += 1
        else:
            print(f"ok   {name}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
