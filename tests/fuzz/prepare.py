#!/usr/bin/env python3
"""Prepares the inputs of a fuzzing run: a seed corpus and a dictionary.

usage: prepare.py OUTDIR

Writes OUTDIR/seeds/ (every script file of the case tables, every example,
and the committed corpus in tests/fuzz/corpus/, each at most 16 KiB, one
file per distinct content) and OUTDIR/qel.dict (the keywords, operators and
directives of Qel and every builtin and predefined name found in the
builtin tables under src/builtins/, in AFL's dictionary format).  Both are
made afresh from the tree, so new builtins and cases are picked up.
"""
import glob
import hashlib
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAX_SEED = 16 * 1024

KEYWORDS = ["break", "case", "continue", "do", "default", "else", "for", "goto",
            "if", "return", "switch", "while", "main"]
OPERATORS = ["+", "-", "*", "/", "%", "<", ">", "<=", ">=", "==", "!=", "&&", "||",
             "!", "~", "^", "&", "|", "<<", ">>", "=", "+=", "-=", "*=", "/=", "%=",
             "<<=", ">>=", "&=", "|=", "^=", "++", "--", "?", ":", ",", ";", "{",
             "}", "(", ")", "[", "]", ".", "'", "\"", "`", "//", "/*", "*/", "\\n",
             "\\x", "\\0"]
DIRECTIVES = ["#include", "#define", "#include \"", "#define X "]


def case_scripts():
    """Yields the contents of every '--- file' section of the case tables."""
    for path in sorted(glob.glob(os.path.join(ROOT, "tests", "cases", "*.case"))):
        with open(path, encoding="latin-1") as f:
            lines = f.read().split("\n")
        body = None
        for line in lines:
            if line.startswith("=== ") or line.startswith("--- "):
                if body is not None:
                    yield "\n".join(body).encode("latin-1") + b"\n"
                body = [] if line.startswith("--- file ") else None
                continue
            if body is not None:
                body.append(line)
        if body is not None:
            yield "\n".join(body).encode("latin-1") + b"\n"


def builtin_names():
    names = set()
    for path in glob.glob(os.path.join(ROOT, "src", "builtins", "**", "*.cpp"), recursive=True):
        with open(path, encoding="latin-1") as f:
            text = f.read()
        names.update(re.findall(r'\{\s*"([A-Za-z_][A-Za-z_0-9]*)"\s*,', text))
        names.update(re.findall(r'define_(?:long|float|string)\(\s*"([A-Za-z_][A-Za-z_0-9]*)"', text))
    return sorted(names)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    out = sys.argv[1]
    seeds = os.path.join(out, "seeds")
    os.makedirs(seeds, exist_ok=True)
    sources = list(case_scripts())
    for pattern in ("examples/*.qel", "tests/fuzz/corpus/*"):
        for path in sorted(glob.glob(os.path.join(ROOT, pattern))):
            with open(path, "rb") as f:
                sources.append(f.read())
    seen = set()
    for data in sources:
        if not data.strip() or len(data) > MAX_SEED:
            continue
        digest = hashlib.sha1(data).hexdigest()[:16]
        if digest in seen:
            continue
        seen.add(digest)
        with open(os.path.join(seeds, digest + ".qel"), "wb") as f:
            f.write(data)
    words = KEYWORDS + OPERATORS + DIRECTIVES + builtin_names()
    with open(os.path.join(out, "qel.dict"), "w") as f:
        for i, w in enumerate(dict.fromkeys(words)):
            esc = w.replace("\\", "\\\\").replace('"', '\\"')
            f.write(f'w{i}="{esc}"\n')
    print(f"{len(seen)} seeds, {len(dict.fromkeys(words))} dictionary words in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
