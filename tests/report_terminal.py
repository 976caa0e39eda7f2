#!/usr/bin/env python3
"""Error reports on a terminal show the source line and a caret.

usage: report_terminal.py TOLVA

Each case writes its script files into a temporary directory, runs a
command line in a fresh tmux server of its own and compares the screen
below the message with the lines expected: the message, the position line,
the source line and the caret under the token, or nothing more where no
line can be shown (code text, a bound program).  The message and the
position line keep their bytes: with standard error on a pseudo-terminal
the bytes are those of a report into a file followed by the two context
lines, and with standard error a file in the pane nothing is added.  tmux
is required (tools/setup installs it); without it the test fails.
"""
import os
import pty
import re
import subprocess
import sys
import tempfile
import tty

TOLVA = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmux_pane import TMUX, TmuxPane  # noqa: E402

DIVIDE = '''main()
{
\tx = 10;\ty = x / (x - x);
}
'''

INCLUDING = '''#include "helper.qel"
main()
{
    return helper(3);
}
'''
HELPER = '''helper(a)
{
    return a + missing();
}
'''

MACRO = '''#define RATIO (total / parts)
total = 6;  parts = 0;
main()
{
    share = 1 + RATIO;
}
'''

UNTERMINATED = '''main()
{
    s = "never closed;
}
'''

# Case: name, files, command line (after tolva), the screen lines from the
# message on, up to the status line.
CASES = [
    ("a run-time error in the script", {"prog.qel": DIVIDE}, "prog.qel",
     ["Cannot divide by zero.",
      'Error near: File "prog.qel", Line Number 3',
      "        x = 10; y = x / (x - x);",
      "                               ^"]),
    ("an error in an included file names its line", {"prog.qel": INCLUDING, "helper.qel": HELPER}, "prog.qel",
     ['Could not locate function "missing".',
      'Error near: File "helper.qel", Line Number 3',
      "    return a + missing();",
      "               ^"]),
    ("a macro's error stands under the macro's name", {"prog.qel": MACRO}, "prog.qel",
     ["Cannot divide by zero.",
      'Error near: File "prog.qel", Line Number 5',
      "    share = 1 + RATIO;",
      "                ^"]),
    ("a load error", {"prog.qel": UNTERMINATED}, "prog.qel",
     ['No terminating <"> for string "never closed;',
      ".",
      'Error near: File "prog.qel", Line Number 3',
      '    s = "never closed;',
      "        ^"]),
    ("code text has no position and no line", {}, "'x = 1; y = x / 0;'",
     ["Cannot divide by zero."]),
]


def report_lines(screen, first):
    """The screen's lines from the one that starts with `first` up to the
    status line."""
    lines = screen.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(first))
    end = next(i for i, line in enumerate(lines) if line.startswith("status="))
    return [line.rstrip() for line in lines[start:end] if line.strip()]


def write_files(d, files):
    for fname, text in files.items():
        with open(os.path.join(d, fname), "w") as f:
            f.write(text)


def screen_after(d, command):
    """Runs `command` in `d` in a pane of its own; the screen once it ended."""
    pane = TmuxPane(d, "cd %s; %s; echo \"status=$?\"; sleep 60" % (d, command))
    try:
        return pane.wait_for(r"^status=")
    finally:
        pane.close()


def report_case(files, args, want):
    with tempfile.TemporaryDirectory() as d:
        write_files(d, files)
        screen = screen_after(d, "%s %s" % (TOLVA, args))
    if not re.search(r"^status=1$", screen, re.M):
        return "wrong status; screen:\n" + screen
    got = report_lines(screen, want[0])
    return None if got == want else "report %r, expected %r; screen:\n%s" % (got, want, screen)


def bound_case():
    """A bound program carries no source (nor markers): the report ends
    at the message."""
    with tempfile.TemporaryDirectory() as d:
        write_files(d, {"prog.qel": DIVIDE})
        p = subprocess.run([TOLVA, "/BIND=bound", "prog.qel"], cwd=d, capture_output=True)
        if p.returncode != 0:
            return "binding failed: %r" % p.stderr
        got = report_lines(screen_after(d, "./bound.exe"), "Cannot")
    return None if got == ["Cannot divide by zero."] else "bound program: report %r" % got


def redirected_case():
    """Standard error a file while the pane is a terminal: the report's
    bytes as ever."""
    with tempfile.TemporaryDirectory() as d:
        write_files(d, {"prog.qel": DIVIDE})
        screen_after(d, "%s prog.qel 2> err.txt" % TOLVA)
        with open(os.path.join(d, "err.txt"), "rb") as f:
            got = f.read()
    want = b'\n\rCannot divide by zero.\n\r\a\aError near: File "prog.qel", Line Number 3\n'
    return None if got == want else "standard error into a file: %r" % got


def pty_bytes_case():
    """Standard error a terminal (a pseudo-terminal without output
    processing): the report's bytes as ever, then the two context lines."""
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "prog.qel"), "w") as f:
            f.write(DIVIDE)
        master, slave = pty.openpty()
        tty.setraw(slave)
        env = dict(os.environ)
        p = subprocess.Popen([TOLVA, "prog.qel"], cwd=d, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=slave, env=env)
        os.close(slave)
        got = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            got += chunk
        p.wait()
        os.close(master)
    want = (b'\n\rCannot divide by zero.\n\r\a\aError near: File "prog.qel", Line Number 3\n'
            b"        x = 10; y = x / (x - x);\n"
            b"                               ^\n")
    return None if got == want and p.returncode == 1 else "report bytes on a terminal: %r" % got


def main():
    if not TMUX:
        print("FAIL tmux not found (tools/setup installs it)")
        return 1
    failed = 0
    checks = [(name, lambda f=files, a=args, w=want: report_case(f, a, w)) for name, files, args, want in CASES]
    checks += [("a bound program shows no line", bound_case),
               ("standard error into a file: nothing added", redirected_case),
               ("the report's bytes on a terminal", pty_bytes_case)]
    for name, case in checks:
        try:
            problem = case()
        except (AssertionError, StopIteration, subprocess.CalledProcessError) as e:
            problem = str(e)
        if problem:
            print("FAIL %s: %s" % (name, problem))
            failed += 1
        else:
            print("ok   %s" % name)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
