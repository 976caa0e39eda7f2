#!/usr/bin/env python3
"""Makes seed inputs for the bound-program reader's fuzz target.

usage: make_seeds.py TOLVA OUT_DIR [CASEFILE...]

Binds every .qel file of the given case files (tests/cases/*.case by
default) with TOLVA and writes the data each bind appended - the input the
reader takes - to OUT_DIR, named by its hash.  Files that do not bind are
passed over.
"""
import glob
import hashlib
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
import run_cases  # noqa: E402


def appended_data(exe: bytes) -> bytes:
    at = exe.find(b"BindStats\0") - 8
    offset = int.from_bytes(exe[at:at + 4], "little")
    length = int.from_bytes(exe[at + 4:at + 8], "little")
    return exe[offset:offset + length]


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    tolva = os.path.abspath(sys.argv[1])
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    here = os.path.dirname(os.path.abspath(__file__))
    files = sys.argv[3:] or sorted(glob.glob(os.path.join(here, "..", "..", "cases", "*.case")))
    made = 0
    for path in files:
        for case in run_cases.parse(path):
            for name, data in case.files.items():
                if not name.lower().endswith(".qel") or "/" in name:
                    continue
                with tempfile.TemporaryDirectory() as d:
                    for n, content in case.files.items():
                        p = os.path.join(d, n)
                        os.makedirs(os.path.dirname(p), exist_ok=True)
                        with open(p, "wb") as f:
                            f.write(content)
                    r = subprocess.run([tolva, "/BIND=seed.exe", name], cwd=d, capture_output=True,
                                       timeout=60, env={"PATH": "/usr/bin:/bin"})
                    exe = os.path.join(d, "seed.exe")
                    if r.returncode != 0 or not os.path.exists(exe):
                        continue
                    with open(exe, "rb") as f:
                        data = appended_data(f.read())
                digest = hashlib.sha1(data).hexdigest()[:16]
                with open(os.path.join(out, digest), "wb") as f:
                    f.write(data)
                made += 1
    print(f"{made} seeds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
