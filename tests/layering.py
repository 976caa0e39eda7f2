#!/usr/bin/env python3
"""Checks which headers the layers of src/ may include.

usage: layering.py SRC        checks the tree under SRC (the src/ folder)
       layering.py --self     checks the checker on small made-up trees

The rules:
- a file under builtins/, driver/, platform/ or pmbridge/ includes no
  engine header but engine/api.h (the engine's public header);
- a file under platform/ or data/ includes no builtins/ or engine/ header.

An include is read from every '#include "..."' or '#include <...>' line
(spaces allowed around the '#'), resolved against the including file's
folder first and then against SRC, so a relative path such as
"../engine/stack.h" counts as what it names.  Exit status 1 with one line
per breach, naming the file, the line and the header.
"""
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
SOURCES = ('.h', '.hpp', '.cpp', '.cc', '.c', '.def', '.inc')
PUBLIC_ENGINE = 'engine/api.h'


def resolve(src, including_dir, name):
    """The include as a path relative to src ('engine/stack.h'), or None
    for a header outside src (a system or library header)."""
    for base in (including_dir, src):
        full = os.path.normpath(os.path.join(base, name))
        if os.path.exists(full):
            rel = os.path.relpath(full, src)
            return None if rel.startswith('..') else rel.replace(os.sep, '/')
    # Not found (yet): a name that climbs out of its folder is taken from
    # there, any other relative to src, as the build's include path does.
    base = including_dir if name.startswith('.') else src
    rel = os.path.relpath(os.path.normpath(os.path.join(base, name)), src)
    return None if rel.startswith('..') else rel.replace(os.sep, '/')


def breaches(src):
    found = []
    for root, _, files in os.walk(src):
        for f in sorted(files):
            if not f.endswith(SOURCES):
                continue
            path = os.path.join(root, f)
            rel = os.path.relpath(path, src).replace(os.sep, '/')
            layer = rel.split('/', 1)[0]
            with open(path, encoding='utf-8', errors='replace') as fh:
                for n, line in enumerate(fh, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    inc = resolve(src, root, m.group(1))
                    if inc is None:
                        continue
                    top = inc.split('/', 1)[0]
                    if layer in ('builtins', 'driver', 'platform', 'pmbridge') and \
                            top == 'engine' and inc != PUBLIC_ENGINE:
                        found.append(f'{rel}:{n}: includes {inc}: only {PUBLIC_ENGINE} of the engine')
                    if layer in ('platform', 'data') and top in ('builtins', 'engine'):
                        found.append(f'{rel}:{n}: includes {inc}: {layer}/ includes no {top}/ header')
    return found


def check(src):
    found = breaches(src)
    for line in found:
        print(line)
    print(f'{0 if found else 1} passed, {1 if found else 0} failed')
    return 1 if found else 0


def self_check():
    """Small trees with known breaches: every one is found, and nothing
    in a tree that keeps the rules."""
    cases = [
        # (file, its text, expected breaches)
        ('builtins/core/a.cpp', '#include "engine/api.h"\n#include "data/variable.h"\n', 0),
        ('builtins/core/b.cpp', '#include "engine/stack.h"\n', 1),
        ('driver/c.cpp', '  #  include <engine/call.h>\n', 1),
        ('pmbridge/d.cpp', '#include "../engine/eval.h"\n', 1),
        ('platform/e.cpp', '#include "engine/api.h"\n', 1),
        ('platform/dos/f.cpp', '#include "../../builtins/tables.h"\n', 1),
        ('data/g.cpp', '#include "builtins/core/registry.h"\n#include "engine/api.h"\n', 2),
        ('engine/h.cpp', '#include "engine/stack_inline.h"\n#include "builtins/core/registry.h"\n', 0),
        ('frontend/i.cpp', '#include "engine/exec.h"\n', 0),
        ('builtins/j.h', '// #include "engine/stack.h" in a comment\n#include <vector>\n', 0),
        ('driver/k.cpp', '#include "api.h"\n', 0),  # driver/api.h, not the engine's
    ]
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        os.makedirs(os.path.join(tmp, 'engine'))
        for name in ('api.h', 'stack.h', 'call.h', 'eval.h', 'stack_inline.h', 'exec.h'):
            open(os.path.join(tmp, 'engine', name), 'w').close()
        os.makedirs(os.path.join(tmp, 'driver'), exist_ok=True)
        open(os.path.join(tmp, 'driver', 'api.h'), 'w').close()
        for rel, text, _ in cases:
            path = os.path.join(tmp, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w') as fh:
                fh.write(text)
        found = breaches(tmp)
        for rel, _, want in cases:
            got = sum(1 for b in found if b.startswith(rel + ':'))
            if got != want:
                print(f'FAIL {rel}: {got} breaches found, {want} expected')
                failures += 1
    print(f'{len(cases) - failures} passed, {failures} failed')
    return 1 if failures else 0


if __name__ == '__main__':
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(self_check() if sys.argv[1] == '--self' else check(sys.argv[1]))
