#!/usr/bin/env python3
"""Runs every example program twice, once normally and once with
TOLVA_ENGINE=walk (the token walk alone, no compiled forms), and fails
unless both runs give the same status, standard output and standard error.

usage: both_ways.py TOLVA EXAMPLES_DIR

Each example runs in a fresh directory holding a copy of every example, with
a few words of standard input and, as its arguments, the name of its own
source file (what the examples that read a file take).
"""
import os
import shutil
import subprocess
import sys
import tempfile

STDIN = b"3 4 + 2 * .\n1.5 2.25 - .\n(1+2)*3\nhello world hello\n"


def run(tolva, src_dir, name, mode):
    d = tempfile.mkdtemp(prefix="tolva-ways-")
    try:
        for f in os.listdir(src_dir):
            shutil.copy(os.path.join(src_dir, f), d)
        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        if mode:
            env["TOLVA_ENGINE"] = mode
        p = subprocess.run([tolva, name, name], cwd=d, env=env, input=STDIN,
                           capture_output=True, timeout=120)
        return p.returncode, p.stdout, p.stderr
    finally:
        shutil.rmtree(d, ignore_errors=True)


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    tolva = os.path.abspath(sys.argv[1])
    src_dir = sys.argv[2]
    names = sorted(f for f in os.listdir(src_dir) if f.endswith(".qel"))
    failed = 0
    for name in names:
        normal = run(tolva, src_dir, name, None)
        walk = run(tolva, src_dir, name, "walk")
        if normal != walk:
            failed += 1
            print(f"FAIL {name}: the runs differ")
            for label, a, b in zip(("status", "stdout", "stderr"), normal, walk):
                if a != b:
                    print(f"    {label}:\n      normal: {a!r:.2000}\n      walk:   {b!r:.2000}")
        elif not normal[1]:
            failed += 1
            print(f"FAIL {name}: printed nothing")
    print(f"{len(names) - failed} passed, {failed} failed")
    return 1 if failed or not names else 0


if __name__ == "__main__":
    sys.exit(main())
