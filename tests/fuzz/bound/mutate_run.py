#!/usr/bin/env python3
"""Runs bound programs whose token codes were changed, to see that the engine
takes any list the reader accepts without crashing.

usage: mutate_run.py TOLVA ROUNDS [SEED]

TOLVA should be a sanitizer build.  Every .qel file of tests/cases/*.case is
bound with it; for each bound program, ROUNDS copies get one to three of
their plain token codes (no payload, no bracket) replaced by other plain
codes - lengths and partners stay valid, so the reader loads them - and each
copy runs in the program's own temporary folder (3 s at most, no input).  A
run that ends by a signal or prints a sanitizer report is kept as
/tmp/bound-mutant-N.exe and listed.  The exit status is 1 when any was found.
"""
import glob
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", ".."))
import run_cases  # noqa: E402

TEXT = {0x05, 0x0D, 0x11, 0x1E, 0x0E02}   # name, label, goto, call, member
CLOSE = {0x08, 0x09, 0x0B, 0x0C}
OPEN = {0x0A, 0x1D, 0x1E, 0x0E01}
PLAIN = [0x04, 0x0E, 0x0F, 0x10, 0x12, 0x13, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C,
         0x20, 0x21, 0x22, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107, 0x108, 0x109,
         0x10A, 0x10B, 0x201, 0x301, 0x401, 0x501, 0x601, 0x701, 0x801, 0x802, 0x901, 0x902,
         0x903, 0x904, 0xA01, 0xA02, 0xB01, 0xB02, 0xC01, 0xC02, 0xC03, 0xD01, 0xD02, 0xD03,
         0xD04, 0xD05, 0xD06]
SCALAR_SIZE = {0: 0, 2: 1, 3: 4, 4: 8}


def u16(d, i):
    return d[i] | d[i + 1] << 8


def plain_positions(d):
    """Offsets of the plain token codes in appended bound data."""
    i, out = 0, []
    while i + 2 <= len(d):
        w = u16(d, i)
        i += 2
        if w != 0xFFFF:
            continue
        i += 2 + u16(d, i) + 2  # name, local count
        while True:
            c = u16(d, i)
            i += 2
            if c == 0xFFFE:
                break
            if c in TEXT:
                i += 2 + u16(d, i)
            elif c == 0x07 or c in CLOSE:
                i += 2
            elif c == 0x06:
                k = u16(d, i)
                i += 2
                if k in (0xFFFA, 0xFFFC, 0xFFFD):
                    i += 2 + u16(d, i)
                elif k == 0xFFFB:
                    i += 2
                else:
                    i += SCALAR_SIZE[k]
            elif c not in OPEN:
                out.append(i - 2)
    return out


def programs():
    for path in sorted(glob.glob(os.path.join(HERE, "..", "..", "cases", "*.case"))):
        for case in run_cases.parse(path):
            for name in case.files:
                if name.lower().endswith(".qel") and "/" not in name:
                    yield case.files, name


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    tolva, rounds = os.path.abspath(sys.argv[1]), int(sys.argv[2])
    random.seed(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    size = os.path.getsize(tolva)
    env = {"PATH": "/usr/bin:/bin", "ASAN_OPTIONS": "detect_leaks=0"}
    bad = runs = 0
    for files, name in programs():
        d = tempfile.mkdtemp(prefix="bound-mutant-")
        try:
            for n, content in files.items():
                os.makedirs(os.path.dirname(os.path.join(d, n)), exist_ok=True)
                with open(os.path.join(d, n), "wb") as f:
                    f.write(content)
            r = subprocess.run([tolva, "/BIND=p.exe", name], cwd=d, capture_output=True, env=env)
            if r.returncode or not os.path.exists(os.path.join(d, "p.exe")):
                continue
            with open(os.path.join(d, "p.exe"), "rb") as f:
                exe = f.read()
            data = exe[size:]
            pos = plain_positions(data)
            if not pos:
                continue
            for n in range(rounds):
                m = bytearray(data)
                for p in random.sample(pos, min(len(pos), random.randint(1, 3))):
                    c = random.choice(PLAIN)
                    m[p], m[p + 1] = c & 0xFF, c >> 8
                # A new name each round: a child the last copy started may
                # still be running it, and a running program cannot be
                # rewritten ("Text file busy").
                target = os.path.join(d, f"m{n}.exe")
                with open(target, "wb") as f:
                    f.write(exe[:size] + bytes(m))
                os.chmod(target, 0o755)
                try:
                    r = subprocess.run([target, "a"], cwd=d, capture_output=True, timeout=3,
                                       stdin=subprocess.DEVNULL, env=env)
                except subprocess.TimeoutExpired:
                    continue
                finally:
                    # The copy before is done with (unlinking a busy file works).
                    if n:
                        try:
                            os.unlink(os.path.join(d, f"m{n - 1}.exe"))
                        except OSError:
                            pass
                runs += 1
                err = r.stderr.decode("latin-1")
                if r.returncode < 0 or "Sanitizer" in err or "runtime error" in err:
                    bad += 1
                    keep = f"/tmp/bound-mutant-{bad}.exe"
                    shutil.copy(target, keep)
                    print("FOUND", name, r.returncode, keep, err[-600:].replace("\n", " | "), flush=True)
        finally:
            shutil.rmtree(d, ignore_errors=True)
    print(f"{runs} runs, {bad} found")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
