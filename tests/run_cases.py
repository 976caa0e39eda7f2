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
    command: ./tool a b                 run this instead of tolva (the folder
                                        of tolva first on PATH), e.g. a
                                        script started through its "#!" line
    memory: 64M                         upper bound of the run's peak resident
                                        memory (K, M or G; checked afterwards)
    limit: stack=8M memory=256M cpu=10  bounds of the runs (K, M or G): the stack
                                        limit, the memory the program may
                                        take (address space; in a sanitizer
                                        build the sanitizer's malloc limit),
                                        and the processor seconds (a run
                                        past them is ended by SIGXCPU)
    redirect: stdout=/dev/full          sends a standard stream to a file
                                        instead of capturing it (repeatable)
    then: prog.exe a b                  a further run after the first, in
                                        order (repeatable): a program in the
                                        case's directory, or tolva itself when
                                        the first word is 'tolva'; every run's
                                        output is appended, the status is the
                                        last run's
    --- file prog.qel                   a file created in the case's directory
                                        ('--- file tool x': made executable)
    main() { printf("hi\n"); }
    --- stdin                           standard input (default: empty)
    --- stdout                          exact standard output (default: empty)
    hi
    --- stderr                          exact standard error (default: empty)
    --- error                           shortcut for an error report on stderr:
    Variable "x" is undefined.          line 1: the message text
    at prog.qel 3                       line 2 (optional): file and line

    --- table prog.QEL                  one case per row (see below)
    | statement      | message                         | line |
    | x = 1 / 0;     | Cannot divide by zero.          | 3    |

A table turns the case above it into one case per row.  Its first row names
the columns; each later row gives their values.  Every '$COLUMN' (the name
in capitals) is replaced by the row's value in the case's args line (before
it is split into words), env values, files and stdin.  Two column names are
special: 'message' and 'line' make the row's expected error report (the
message and, when 'line' is not empty, the position 'at FILE LINE' with the
FILE given after '--- table'); a row with an empty message expects what the
case's own sections say.  Write '\\|' for a '|' inside a value; values are
trimmed.  A row's case is named after the case and the row's first value.

Section content is its lines joined by line feeds, with a final line feed;
empty lines at the end of a section are dropped (write them with 'esc').
Flags after a section name change that: '-n' drops the final line feed,
'esc' then turns the escapes \\n \\r \\t \\a \\0 \\\\ and \\xHH into bytes,
'times=N' then repeats the whole content N times (a large fixture from a
small text).
'$DIR' in args, env values, files and expected output stands for the case's
working directory (a fresh temporary directory).  Each case runs there with
an environment of only PATH=/usr/bin:/bin, LC_ALL=C and its env: lines.

A Markdown file (name ending in .md, such as doc/guide.md) gives its cases
through fenced code blocks, so that a document shows only what the program
does:

    ```qel one two          a program, run as `tolva prog.qel one two`
    ```qel file=x.txt x.txt  a program written to x.txt instead, run as
                             `tolva x.txt` (the words after file=NAME are the
                             whole command line)
    ```input                 (optional) its standard input
    ```output status=3       its exact standard output (status default 0)
    ```error                 the error report as a terminal shows it: the
                             message, then the "Error near:" line (the
                             source line a terminal shows below it is
                             left out; tests/report_terminal.py checks it)

A qel block with neither an output nor an error block after it must print
nothing and end with 0.  Blocks of any other kind are not run.
"""
import copy
import os
import re
import resource
import shlex
import shutil
import subprocess
import sys
import tempfile

TIMEOUT = int(os.environ.get("CASE_TIMEOUT", "60"))
SANITIZED = False  # the binary is a sanitizer build (see is_sanitized)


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
        self.args_text = ""
        self.command = None
        self.executable = set()
        self.status = None
        self.env = {}
        self.then = []
        self.files = {}
        self.stdin = b""
        self.stdout = b""
        self.stderr = b""
        self.error = None
        self.table = None  # (file for positions, column names, rows)
        self.memory = None
        self.limits = {}
        self.redirect = {}
        self.terminal_error = None  # stderr as a terminal shows it


def section_bytes(lines, flags):
    lines = list(lines)
    while lines and lines[-1] == "":
        lines.pop()
    data = "".join(l + "\n" for l in lines).encode("latin-1")
    if "-n" in flags and data.endswith(b"\n"):
        data = data[:-1]
    if "esc" in flags:
        data = unescape(data)
    for f in flags:
        if f.startswith("times="):
            data *= int(f[6:])
    return data


def parse_markdown(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    blocks = []  # (kind, words, first line, lines)
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("```") and line[3:].strip():
            words = line[3:].split()
            start = i + 1
            j = start
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            if j == len(lines):
                raise SystemExit(f"{path}:{i + 1}: code block never closed")
            blocks.append((words[0], words[1:], i + 1, lines[start:j]))
            i = j + 1
            continue
        i += 1
    cases = []
    case = None
    for kind, words, number, body in blocks:
        data = "".join(l + "\n" for l in body).encode("utf-8")
        if kind == "qel":
            case = Case(f"example at line {number}", number)
            name = "prog.qel"
            if words and words[0].startswith("file="):
                name = words[0][5:]
                case.args_text = " ".join(words[1:])
            else:
                case.args_text = " ".join([name] + words)
            case.args = shlex.split(case.args_text)
            case.files[name] = data
            case.status = 0
            cases.append(case)
            continue
        if kind not in ("input", "output", "error"):
            case = None
            continue
        if case is None:
            raise SystemExit(f"{path}:{number}: a {kind} block without a qel block before it")
        for w in words:
            if w.startswith("status="):
                case.status = int(w[7:])
        if kind == "input":
            case.stdin = data
        elif kind == "output":
            case.stdout = data
        else:
            case.terminal_error = data
            if not any(w.startswith("status=") for w in words):
                case.status = 1
    return cases


def parse(path):
    if path.endswith(".md"):
        return parse_markdown(path)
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
            if "x" in flags:
                case.executable.add(arg)
        elif kind == "stdin":
            case.stdin = data
        elif kind == "stdout":
            case.stdout = data
        elif kind == "stderr":
            case.stderr = data
        elif kind == "error":
            case.error = body[:]
        elif kind == "table":
            case.table = parse_table(path, case, arg, body)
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
            if kind == "file" or (kind == "table" and rest):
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
            case.args_text = value
            case.args = shlex.split(value)
        elif key == "command":
            case.command = shlex.split(value)
        elif key == "status":
            case.status = int(value)
        elif key == "memory":
            units = {"K": 1, "M": 1024, "G": 1024 * 1024}
            case.memory = int(value[:-1]) * units[value[-1].upper()]
        elif key == "limit":
            for word in value.split():
                name, _, size = word.partition("=")
                scale = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(size[-1:], 1)
                case.limits[name] = int(size.rstrip("KMG")) * scale
        elif key == "redirect":
            name, _, target = value.partition("=")
            case.redirect[name] = target
        elif key == "then":
            case.then.append(shlex.split(value))
        elif key == "env":
            name, _, val = value.partition("=")
            case.env[name] = val
        else:
            raise SystemExit(f"{path}:{number}: unknown header line {line!r}")
    close_section()
    return [row for case in cases for row in expand_table(case)]


def table_cells(line):
    """The cells of one '| a | b |' row; '\\|' is a '|' inside a cell."""
    cells, cell, i = [], "", 0
    body = line.strip()
    if not (body.startswith("|") and body.endswith("|") and not body.endswith("\\|")):
        return None
    body = body[1:-1]
    while i < len(body):
        if body[i] == "\\" and i + 1 < len(body) and body[i + 1] == "|":
            cell += "|"
            i += 2
            continue
        if body[i] == "|":
            cells.append(cell.strip())
            cell = ""
        else:
            cell += body[i]
        i += 1
    cells.append(cell.strip())
    return cells


def parse_table(path, case, file_name, body):
    rows = []
    for line in body:
        if not line.strip() or line.startswith("#"):
            continue
        cells = table_cells(line)
        if cells is None:
            raise SystemExit(f"{path}: case {case.name}: bad table row {line!r}")
        rows.append(cells)
    if len(rows) < 2:
        raise SystemExit(f"{path}: case {case.name}: a table needs a header and a row")
    names = [n.lower() for n in rows[0]]
    for row in rows[1:]:
        if len(row) != len(names):
            raise SystemExit(f"{path}: case {case.name}: row {row!r} has {len(row)} cells, "
                             f"the header {len(names)}")
    if "line" in names and not file_name:
        raise SystemExit(f"{path}: case {case.name}: a 'line' column needs '--- table FILE'")
    return (file_name, names, rows[1:])


def expand_table(case):
    if case.table is None:
        return [case]
    file_name, names, rows = case.table
    out = []
    for row in rows:
        values = dict(zip(names, row))
        subs = [("$" + n.upper(), v) for n, v in values.items() if n not in ("message", "line")]

        def fill(text):
            for key, value in subs:
                text = text.replace(key, value)
            return text

        def fill_bytes(data):
            for key, value in subs:
                data = data.replace(key.encode("latin-1"), value.encode("latin-1"))
            return data

        c = copy.copy(case)  # every other header and section as the case has it
        c.name = f"{case.name}: {row[0]}"
        c.table = None
        c.args = shlex.split(fill(case.args_text))
        c.env = {k: fill(v) for k, v in case.env.items()}
        c.files = {k: fill_bytes(v) for k, v in case.files.items()}
        c.stdin = fill_bytes(case.stdin)
        if values.get("message"):
            c.error = [values["message"]]
            if values.get("line"):
                c.error.append(f"at {file_name} {values['line']}")
        out.append(c)
    return out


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


MEMORY_WRAPPER = """
import resource, subprocess, sys
status = subprocess.run(sys.argv[2:]).returncode
with open(sys.argv[1], "w") as f:
    f.write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
sys.exit(status if status >= 0 else 128 - status)
"""


def show(data):
    return repr(data)[2:-1] if len(data) < 2000 else repr(data[:2000])[2:-1] + "..."


def is_sanitized(tolva):
    with open(tolva, "rb") as f:
        return b"__asan_init" in f.read()


def run_case(tolva, case):
    d = tempfile.mkdtemp(prefix="tolva-case-")
    try:
        sub = lambda b: b.replace(b"$DIR", d.encode())
        for name, data in case.files.items():
            p = os.path.join(d, name)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(sub(data))
            if name in case.executable:
                os.chmod(p, 0o755)
        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
        if case.command:
            env["PATH"] = os.path.dirname(tolva) + ":" + env["PATH"]
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        for k, v in case.env.items():
            env[k] = v.replace("$DIR", d)
        args = [a.replace("$DIR", d) for a in case.args]
        peak_file = os.path.join(d, ".peak-memory")
        memory = case.limits.get("memory")
        if memory and SANITIZED:
            env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") +
                                   f":allocator_may_return_null=1:malloc_limit_mb={memory >> 20}")
            memory = None

        def bound():
            for name, res, size in (("stack", resource.RLIMIT_STACK, case.limits.get("stack")),
                                    ("memory", resource.RLIMIT_AS, memory),
                                    ("cpu", resource.RLIMIT_CPU, case.limits.get("cpu"))):
                if size:
                    resource.setrlimit(res, (size, size))

        streams = {k: open(v, "wb") for k, v in case.redirect.items()}
        try:
            argv = [a.replace("$DIR", d) for a in case.command] if case.command else [tolva] + args
            if case.memory is not None:
                # A wrapper whose only child is the run, so that its
                # children's peak resident memory is the run's.
                argv = [sys.executable, "-c", MEMORY_WRAPPER, peak_file] + argv
            p = subprocess.run(argv, cwd=d, env=env, input=sub(case.stdin),
                               stdout=streams.get("stdout", subprocess.PIPE),
                               stderr=streams.get("stderr", subprocess.PIPE),
                               preexec_fn=bound if case.limits else None, timeout=TIMEOUT)
            p.stdout = p.stdout or b""
            p.stderr = p.stderr or b""
            # Further runs after the first, in order: their output is
            # appended and the status is the last run's.
            for words in case.then:
                prog = tolva if words[0] == "tolva" else os.path.join(d, words[0])
                cmd = [prog] + [a.replace("$DIR", d) for a in words[1:]]
                q = subprocess.run(cmd, cwd=d, env=env, input=sub(case.stdin),
                                   capture_output=True, timeout=TIMEOUT,
                                   preexec_fn=bound if case.limits else None)
                q.stdout = p.stdout + q.stdout
                q.stderr = p.stderr + q.stderr
                p = q
        except subprocess.TimeoutExpired:
            return [f"timed out after {TIMEOUT} s"]
        finally:
            for f in streams.values():
                f.close()
        out, err = p.stdout, p.stderr
        status = case.status if case.status is not None else (1 if case.error else 0)
        problems = []
        if case.memory is not None:
            with open(peak_file) as f:
                peak = int(f.read())
            if peak > case.memory:
                problems.append(f"peak memory {peak} KB, bound {case.memory} KB")
        if p.returncode != status:
            problems.append(f"status {p.returncode}, expected {status}")
        want_out = sub(case.stdout)
        if out != want_out:
            problems.append(f"stdout:\n      got:  {show(out)}\n      want: {show(want_out)}")
        want_err = sub(expected_stderr(case))
        got_err = err
        if case.terminal_error is not None:
            # What a terminal shows: no carriage returns or bells, and no
            # empty line before the message.
            got_err = got_err.replace(b"\r", b"").replace(b"\a", b"").lstrip(b"\n")
            if not got_err.endswith(b"\n"):
                got_err += b"\n"
            want_err = case.terminal_error
        if got_err != want_err:
            problems.append(f"stderr:\n      got:  {show(got_err)}\n      want: {show(want_err)}")
        return problems
    finally:
        shutil.rmtree(d, ignore_errors=True)


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    tolva = os.path.abspath(sys.argv[1])
    global SANITIZED
    SANITIZED = is_sanitized(tolva)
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
