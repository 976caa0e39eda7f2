#!/usr/bin/env python3
"""Runs random machine code through asm() and checks that every run ends
with a status or a numbered message, never with a signal or a sanitizer
report.

usage: random_asm.py TOLVA [COUNT [SEED]]

Each of COUNT codes (default 300, seed 1) is a few random instructions and
bytes ending with a far return, run by a script of its own with random
values in AX to DX, in a fresh folder with an empty environment.  The mix
leans on what has broken before: divisions (DIV, IDIV, AAM with every
operand form, the dividends 80000000h and 8000000000000000h), operand-size
prefixes, interrupts and stack changes.  Emulated code that runs on past
the time bound is the code's own endless loop and is stopped, not a fault.
The interpreter is copied into the run folder first: code that calls the
DOS file services with the program's own path in DS:DX then reaches only
the copy.  The exit status is 1 when any run ended badly; each such code
is printed as a script that reproduces it.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile

# A run takes some milliseconds; one still going after this is looping.
TIME_BOUND = 0.5

# Pieces of code: fixed instructions and generators of random ones.
FIXED = [
    b"\xba\x00\x80",              # mov dx, 8000h
    b"\x31\xc0",                  # xor ax, ax
    b"\xbb\xff\xff",              # mov bx, -1
    b"\x66\xba\x00\x00\x00\x80",  # mov edx, 80000000h
    b"\x66\x31\xc0",              # xor eax, eax
    b"\x66\x83\xcb\xff",          # or ebx, -1
    b"\x99",                      # cwd
    b"\x66\x99",                  # cdq
    b"\xf8", b"\xf9", b"\xfa",    # clc, stc, cli
    b"\x50", b"\x58", b"\x9c", b"\x9d",  # push ax, pop ax, pushf, popf
]


def division(r):
    op = bytes([r.choice([0xF6, 0xF7])])
    modrm = (r.choice([0, 1, 2, 3, 3, 3]) << 6) | (r.choice([6, 7]) << 3) | r.randrange(8)
    body = op + bytes([modrm])
    mod, rm = modrm >> 6, modrm & 7
    if mod == 1:
        body += bytes([r.randrange(256)])
    elif mod == 2 or (mod == 0 and rm == 6):
        body += bytes([r.randrange(256), r.randrange(256)])
    prefix = r.choice([b"", b"", b"\x66", b"\x67", b"\x26", b"\x66\x66", b"\xf3"])
    return prefix + body


def piece(r):
    k = r.randrange(10)
    if k < 3:
        return division(r)
    if k == 3:
        return bytes([0xD4, r.choice([0, 0, 1, 10, r.randrange(256)])])  # aam
    if k == 4:
        return bytes([0xD5, r.randrange(256)])  # aad
    if k == 5:
        return bytes([0xCD, r.choice([0, 3, 4, 0x10, 0x16, 0x1A, r.randrange(256)])])  # int
    if k < 8:
        return r.choice(FIXED)
    return bytes(r.randrange(256) for _ in range(r.randint(1, 4)))


def code(r):
    out = b"".join(piece(r) for _ in range(r.randint(1, 6)))
    return out + b"\xcb"  # retf


def register(r):
    return r.choice([0, 1, 0xFFFF, 0x8000, 0x7FFF, r.randrange(0x10000)])


def script(c, regs):
    return ("main() {\n  b = {%s};\n  c = \"\";\n"
            "  for (i = 0; i < %d; i++) c[i] = b[i];\n"
            "  printf(\"%%d\\n\", asm(c, %s));\n}\n") % (
        ", ".join(str(x) for x in c), len(c), ", ".join(str(x) for x in regs))


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    r = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    env = {"ASAN_OPTIONS": "detect_leaks=0"}
    bad = stopped = 0
    work = tempfile.mkdtemp(prefix="random-asm-")
    try:
        tolva = os.path.join(work, "tolva")
        shutil.copy(sys.argv[1], tolva)
        for n in range(count):
            c = code(r)
            regs = [register(r) for _ in range(4)]
            d = os.path.join(work, str(n))
            os.mkdir(d)
            text = script(c, regs)
            with open(os.path.join(d, "prog.qel"), "w") as f:
                f.write(text)
            try:
                p = subprocess.run([tolva, "prog.qel"], cwd=d, env=env, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=TIME_BOUND)
            except subprocess.TimeoutExpired:
                stopped += 1
                shutil.rmtree(d, ignore_errors=True)
                continue
            err = p.stderr.decode("latin-1")
            if p.returncode < 0 or "Sanitizer" in err or "runtime error" in err:
                bad += 1
                print("FAULT status %d, code %s\n%s%s" % (p.returncode, c.hex(), text, err[-2000:]))
            shutil.rmtree(d, ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d codes: %d ended by a message or status, %d stopped at the time bound, %d faults"
          % (count, count - stopped - bad, stopped, bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
