#!/usr/bin/env python3
"""Runs end-to-end case files against a tolva binary.

usage: run_cases.py TOLVA CASEFILE...

A case file holds one or more cases.  Lines before the first case and lines
starting with '#' between the header lines of a case are comments.

    === name of the case
    args: prog.qel one "two words"     shell-like words after the program name
    status: 0                           expected exit status (default 0, or 1
                                        when an --- error section is given)
    env: NAME=value                     extra environment entry (repeatable)
    then: prog.exe a b                  a further run after the first, in
                                        order (repeatable): a program in the
                                        case's directory, or tolva itself when
                                        the first word is 'tolva'; every run's
                                        output is appended, the status is the
                                        last run's
    --- file prog.qel                   a file created in the case's directory
    main() { printf("hi\n"); }
    --- stdin                           standard input (default: empty)
    --- stdout                          exact standard output (default: empty)
    hi
    --- stderr                          exact standard error (default: empty)
    --- error                           shortcut for an error report on stderr:
    Variable "x" is undefined.          line 1: the message text
    at prog.qel 3                       line 2 (optional): file and line

Section content is its lines joined by line feeds, with a final line feed;
empty lines at the end of a section are dropped (write them with 'esc').
Flags after a section name change that: '-n' drops the final line feed,
'esc' then turns the escapes \\n \\r \\t \\a \\0 \\\\ and \\xHH into bytes.
'$DIR' in args, env values, files and expected output stands for the case's
working directory (a fresh temporary directory).  Each case runs there with
an environment of only PATH=/usr/bin:/bin, LC_ALL=C and its env: lines.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

TIMEOUT = int(os.environ.get("CASE_TIMEOUT", "60"))


def unescape(data: bytes) -> bytes:
    out = bytearray()
    i = 0
    while i < len(data):
        c = data[i]
        if c == 0x5C and i + 1 < len(data):
            n = chr(data[i + 1])
            simple = {"n": 10, "r": 13, "t": 9, "a": 7, "0": 0, "\\": 92, "e": 27}
            if n in simple:
                out.append(simple[n])
                i += 2
                continue
            if n == "x" and i + 3 < len(data) + 1:
                out.append(int(data[i + 2:i + 4], 16))
                i += 4
                continue
        out.append(c)
        i += 1
    return bytes(out)


class Case:
    def __init__(self, name, line):
        self.name = name
        self.line = line
        self.args = []
        self.status = None
        self.env = {}
        self.then = []
        self.files = {}
        self.stdin = b""
        self.stdout = b""
        self.stderr = b""
        self.error = None


def section_bytes(lines, flags):
    lines = list(lines)
    while lines and lines[-1] == "":
        lines.pop()
    data = "".join(l + "\n" for l in lines).encode("latin-1")
    if "-n" in flags and data.endswith(b"\n"):
        data = data[:-1]
    if "esc" in flags:
        data = unescape(data)
    return data


def parse(path):
    cases = []
    with open(path, encoding="latin-1") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    case = None
    section = None
    body = []

    def close_section():
        nonlocal section, body
        if case is None or section is None:
            section, body = None, []
            return
        kind, flags, arg = section
        data = section_bytes(body, flags)
        if kind == "file":
            case.files[arg] = data
        elif kind == "stdin":
            case.stdin = data
        elif kind == "stdout":
            case.stdout = data
        elif kind == "stderr":
            case.stderr = data
        elif kind == "error":
            case.error = body[:]
        else:
            raise SystemExit(f"{path}: unknown section {kind}")
        section, body = None, []

    for number, line in enumerate(lines, 1):
        if line.startswith("=== "):
            close_section()
            case = Case(line[4:].strip(), number)
            cases.append(case)
            continue
        if line.startswith("--- ") and case is not None:
            close_section()
            words = line[4:].split()
            kind = words[0]
            rest = words[1:]
            arg = None
            if kind == "file":
                arg = rest[0]
                rest = rest[1:]
            section = (kind, rest, arg)
            continue
        if section is not None:
            body.append(line)
            continue
        if case is None or line.startswith("#") or not line.strip():
            continue
        key, _, value = line.partition(":")
        value = value.strip()
        if key == "args":
            case.args = shlex.split(value)
        elif key == "status":
            case.status = int(value)
        elif key == "then":
            case.then.append(shlex.split(value))
        elif key == "env":
            name, _, val = value.partition("=")
            case.env[name] = val
        else:
            raise SystemExit(f"{path}:{number}: unknown header line {line!r}")
    close_section()
    return cases


def expected_stderr(case):
    if case.error is None:
        return case.stderr
    text = "\n\r" + case.error[0] + "\n\r\a\a"
    if len(case.error) > 1 and case.error[1].strip():
        m = re.match(r"at (.+) (\d+)$", case.error[1].strip())
        if not m:
            raise SystemExit(f"case {case.name}: bad position line {case.error[1]!r}")
        text += f'Error near: File "{m.group(1)}", Line Number {m.group(2)}\n'
    return case.stderr + text.encode("latin-1")


def show(data):
    return repr(data)[2:-1] if len(data) < 2000 else repr(data[:2000])[2:-1] + "..."


def run_case(tolva, case):
    d = tempfile.mkdtemp(prefix="tolva-case-")
    try:
        sub = lambda b: b.replace(b"$DIR", d.encode())
        for name, data in case.files.items():
            p = os.path.join(d, name)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(sub(data))
        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        for k, v in case.env.items():
            env[k] = v.replace("$DIR", d)
        runs = [[tolva] + case.args]
        for words in case.then:
            prog = tolva if words[0] == "tolva" else os.path.join(d, words[0])
            runs.append([prog] + words[1:])
        out = err = b""
        for cmd in runs:
            cmd = [cmd[0]] + [a.replace("$DIR", d) for a in cmd[1:]]
            try:
                p = subprocess.run(cmd, cwd=d, env=env, input=sub(case.stdin),
                                   capture_output=True, timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                return [f"timed out after {TIMEOUT} s"]
            out += p.stdout
            err += p.stderr
        status = case.status if case.status is not None else (1 if case.error else 0)
        problems = []
        if p.returncode != status:
            problems.append(f"status {p.returncode}, expected {status}")
        want_out = sub(case.stdout)
        if out != want_out:
            problems.append(f"stdout:\n      got:  {show(out)}\n      want: {show(want_out)}")
        want_err = sub(expected_stderr(case))
        if err != want_err:
            problems.append(f"stderr:\n      got:  {show(err)}\n      want: {show(want_err)}")
        return problems
    finally:
        shutil.rmtree(d, ignore_errors=True)


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    tolva = os.path.abspath(sys.argv[1])
    passed = failed = 0
    for path in sys.argv[2:]:
        for case in parse(path):
            problems = run_case(tolva, case)
            if problems:
                failed += 1
                print(f"FAIL {os.path.basename(path)}:{case.line}: {case.name}")
                for pr in problems:
                    print("    " + pr)
            else:
                passed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
