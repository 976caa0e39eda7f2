#!/usr/bin/env python3
"""Runs tolva's console on a real terminal: a tmux pane of 80x25.

usage: console_terminal.py TOLVA CONSOLE_PROBE

CONSOLE_PROBE (tests/console_probe.cpp) runs console operations named on
its command line, for the cell, scrolling and teletype paths that scripts
reach through the emulated BIOS.

Each case writes a script, starts it in a fresh tmux server of its own
(socket in a temporary directory) under a small shell that saves the
terminal modes (stty -g) before and after the run and prints the exit
status, waits until the script shows "ready", sends tmux keys, and checks
the screen, the status and that the modes after the run equal those
before.  tmux is required (tools/setup installs it); without it the test
fails.
"""
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time

TOLVA = os.path.abspath(sys.argv[1])
PROBE = os.path.abspath(sys.argv[2])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmux_pane import TMUX, TmuxPane, check  # noqa: E402

# Script that prints the code of every key until 'q' (key 113).
KEY_LOOP = r'''
main() {
    kbhit();
    printf("ready\n");
    while ((c = getch()) != 'q') printf("%d ", c);
    printf("\nend\n");
}
'''

KEY_TABLE = [
    # tmux key, codes getch gives
    ("Up", "0 72"), ("Down", "0 80"), ("Left", "0 75"), ("Right", "0 77"),
    ("Home", "0 71"), ("End", "0 79"), ("PPage", "0 73"), ("NPage", "0 81"),
    ("IC", "0 82"), ("DC", "0 83"),
    ("F1", "0 59"), ("F2", "0 60"), ("F5", "0 63"), ("F10", "0 68"), ("F11", "0 133"), ("F12", "0 134"),
    ("S-F1", "0 84"), ("C-F2", "0 95"), ("M-F3", "0 106"),
    ("C-Right", "0 116"), ("C-Left", "0 115"), ("M-Up", "0 152"), ("C-Home", "0 119"),
    ("BTab", "0 15"), ("M-x", "0 45"), ("M-1", "0 120"),
    ("a", "97"), ("Z", "90"), ("Enter", "13"), ("Tab", "9"), ("BSpace", "8"),
    ("C-c", "3"), ("C-z", "26"), ("C-s", "19"),
    # Each Esc is followed by a key that starts with Esc itself, so even keys
    # that arrive together cannot read as Alt with a letter.
    ("Escape", "27"), ("Up", "0 72"), ("Escape", "27"), ("Escape", "27"), ("Down", "0 80"),
]

SCREEN = r'''
main() {
    printf("junk line\n");
    kbhit();
    ScreenClear();
    a = ScreenCursor();
    b = ScreenCursor(200, 3); printf("X");
    ScreenCursor(5, 7); printf("Y");
    c = ScreenCursor();
    d = ScreenCursor(-1);
    s = ScreenSize();
    ScreenCursor(0, 10);
    printf("%d %d|%d %d|%d %d|%d %d|%d %d\n", a.col, a.row, b.col, b.row, c.col, c.row,
           d.col, d.row, s.col, s.row);
    printf("ready\n");
    getch();
}
'''


class Pane(TmuxPane):
    """A tmux server with one 80x25 pane running `script` (a Qel script, or
    a list of console_probe arguments) after the shell words `prefix` (an
    environment entry, or a command piped into the run)."""

    def __init__(self, workdir, script, prefix="", job_control=False):
        if isinstance(script, list):
            command = " ".join([PROBE] + [shlex.quote(a) for a in script])
        else:
            with open(os.path.join(workdir, "prog.qel"), "w") as f:
                f.write(script)
            command = TOLVA + " prog.qel"
        # The shell stays through a Ctrl-C (a trap, unlike an ignored
        # signal, is not passed on to the child).
        run = "%s %s" % (prefix, command)
        if job_control:
            # The run is a job of its own: Ctrl-Z stops it, the shell notes
            # the modes it finds and continues the job in the foreground.
            run = "set -m; %s; stty -g > stopped; echo stopped; fg >/dev/null" % run
        shell = ("trap : INT; cd %s; stty -g > before; echo $$ > shpid; %s; echo \"status=$?\"; "
                 "stty -g > after; sleep 60" % (workdir, run))
        super().__init__(workdir, shell)

    def keys(self, *names):
        for n in names:
            if n in ("C-c", "C-z", "C-s"):
                time.sleep(0.3)
            self.tmux("send-keys", "-t", "t", n)
            # A lone Esc is told from Alt by a short silence after it; break
            # keys are keys only while getch waits, so the script gets time
            # to be back in getch.
            time.sleep(0.3 if n in ("Escape", "C-c", "C-z", "C-s") else 0.08)

    def child_pid(self):
        sh = open(os.path.join(self.dir, "shpid")).read().strip()
        kids = open("/proc/%s/task/%s/children" % (sh, sh)).read().split()
        return int(kids[0])

    def modes_now(self):
        tty = self.tmux("display-message", "-p", "-t", "t", "#{pane_tty}").strip()
        return subprocess.run(["stty", "-g", "-F", tty], check=True, capture_output=True,
                              text=True).stdout



def run(name, script, body, options):
    with tempfile.TemporaryDirectory() as d:
        pane = Pane(d, script, **options)
        try:
            body(pane)
        except (AssertionError, subprocess.CalledProcessError) as e:
            print("FAIL %s: %s" % (name, e))
            return False
        finally:
            pane.close()
    print("ok   %s" % name)
    return True



def keys_case(p):
    p.wait_for("^ready")
    p.keys(*[k for k, _ in KEY_TABLE], "q")
    text = p.wait_for("^end")
    got = text.split("ready\n", 1)[1].split("\nend", 1)[0].replace("\n", "").split()
    want = " ".join(c for _, c in KEY_TABLE).split()
    if got != want:
        pairs = []
        i = 0
        for k, c in KEY_TABLE:
            n = len(c.split())
            if got[i:i + n] != c.split():
                pairs.append("%s: want %s got %s" % (k, c, " ".join(got[i:i + n])))
            i += n
        raise AssertionError("key codes differ: " + "; ".join(pairs) + "\nall: " + " ".join(got))
    check(p.modes_kept(), "terminal modes not restored", p)


def getche_case(p):
    p.wait_for("^ready")
    p.keys("x", "Up")
    text = p.wait_for(r"\|72$")
    check("x|120" in text and "\0" not in text, "getche did not echo x", p)
    check(p.modes_kept(), "terminal modes not restored", p)


def kbhit_case(p):
    p.wait_for("^ready")
    p.keys("Up")
    text = p.wait_for("^hits")
    check("hits -1 0 -1 72 0" in text, "kbhit/getch sequence wrong", p)


def screen_case(p):
    text = p.wait_for("^ready")
    lines = text.split("\n")
    check("junk" not in text, "ScreenClear left old text", p)
    check(lines[3].rstrip() == " " * 79 + "X", "X not at column 79 of row 3", p)
    check(lines[7].rstrip() == " " * 5 + "Y", "Y not at column 5 of row 7", p)
    check(lines[10] == "0 0|79 3|6 7|79 7|80 25", "positions wrong: %r" % lines[10], p)
    p.keys("a")
    check(p.modes_kept(), "terminal modes not restored", p)


def resize_case(p):
    p.wait_for("^ready")
    p.tmux("resize-window", "-t", "t", "-x", "100", "-y", "30")
    time.sleep(0.3)
    p.keys("a")
    p.wait_for("^size 100 30$")


def idle_case(p):
    p.wait_for("^ready")
    pid = p.child_pid()

    def cpu():
        f = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
        return int(f[11]) + int(f[12])  # utime + stime in clock ticks

    start = cpu()
    time.sleep(1.0)
    used = cpu() - start
    check(used <= 2, "getch used %d ticks of CPU while waiting" % used, p)
    p.keys("a")
    p.wait_for("^got 97")


def way_out(keys, status, signal=None):
    def body(p):
        p.wait_for("^ready")
        if signal:
            os.kill(p.child_pid(), signal)
        p.keys(*keys)
        text = p.wait_for(r"^status=")
        got = int(re.search(r"^status=(\d+)$", text, re.M).group(1))
        check(got == status or (status is None and got > 128), "wrong exit status %d" % got, p)
        check(p.modes_kept(), "terminal modes not restored", p)
    return body


def cells_case(p):
    text = p.wait_for(r"^\s+Hi")
    line = text.split("\n")[1]
    check(line == " " * 10 + "Hi\u2500\u2502", "cells not drawn as code page 437: %r" % line, p)
    coloured = p.tmux("capture-pane", "-e", "-p", "-t", "t").split("\n")[1]
    check(re.search(r"\x1b\[[0-9;]*44[;m][^H]*Hi", coloured), "no blue background: %r" % coloured, p)
    check(not re.search(r"\x1b\[[0-9;]*4[0-7][;m]", coloured.split("Hi")[1].split("\u2500")[0] + "x"),
          "colour not reset", p)
    p.keys("a")
    p.wait_for("^status=0")


def scroll_case(p):
    text = p.wait_for("^where")
    lines = [l.rstrip() for l in text.split("\n")]
    check(lines[:7] == ["L0", "L1", "L3", "L4", "L5", "", "L6"], "full-width scroll: %r" % lines[:7], p)
    check(lines[10:12] == ["afgd", "e  h"], "window scroll: %r" % lines[10:12], p)
    p.keys("a")


def cursor_kept_case(p):
    text = p.wait_for("^abcdefghi")
    lines = [l.rstrip() for l in text.split("\n")]
    check(lines[0] == "abcdefghi" and lines[5] == "X", "drawing moved the cursor: %r" % lines[:6], p)
    p.keys("a")


def teletype_case(p):
    text = p.wait_for("^cdwhere")
    lines = [l.rstrip() for l in text.split("\n")]
    check(lines[1] == " " * 5 + "x" and lines[2] == " " * 6 + "y", "LF keeps the column: %r" % lines[:3], p)
    check(lines[22] == " " * 78 + "ab" and lines[23] == "" and lines[24] == "cdwhere 2 24",
          "wrap and scroll at the bottom: %r" % lines[22:], p)
    p.keys("a")


def echo_after_print_case(p):
    # The console last put the cursor at column 76; printing moved it since.
    text = p.wait_for("^ready")
    p.keys("a", "b", "c", "d", "e")
    text = p.wait_for(r"^end")
    lines = [l.rstrip() for l in text.split("\n")]
    check(lines[1] == "Name: abcde", "echo jumped a row: %r" % lines[:5], p)


def no_description_case(p):
    text = p.wait_for("^ready")
    lines = text.split("\n")
    check(lines[2] == "   X" and "junk" not in text, "ANSI clear and cursor: %r" % lines[:3], p)
    p.keys("Up", "F1")
    p.wait_for("^0 72 0 59$")
    check(p.modes_kept(), "terminal modes not restored", p)


def stop_case(p):
    p.wait_for("^ready")
    p.keys("C-z")
    p.wait_for("^stopped")
    time.sleep(0.2)
    before = open(os.path.join(p.dir, "before")).read()
    stopped = open(os.path.join(p.dir, "stopped")).read()
    check(stopped == before, "terminal modes not given back while stopped", p)
    check(p.modes_now() != before, "terminal modes not taken again on continue", p)
    p.keys("a")
    text = p.wait_for("^key 97")
    check("a" not in text.split("stopped")[1].split("key")[0], "key echoed after continue", p)
    check(p.modes_kept(), "terminal modes not restored", p)


def handover_case(p):
    p.wait_for("^ready")
    p.keys("abc", "Enter")  # all typed before the script reads its line
    p.wait_for("^line=abc$")
    p.keys("Up")
    p.wait_for("^key 0 72$")
    p.keys("xy", "Enter")
    text = p.wait_for("^line2=xy$")
    check("xy\n" in text, "line input not echoed", p)
    check(p.modes_kept(), "terminal modes not restored", p)


def child_case(p):
    p.wait_for("^ready")
    p.keys("z")
    p.wait_for("^key 122$")


def piped_keys_case(p):
    text = p.wait_for(r"^status=")
    lines = text.split("\n")
    check(lines[7] == "97 98 -1|10 5", "keys from the pipe or tracked cursor wrong: %r" % lines[7], p)
    check(p.modes_kept(), "terminal modes changed", p)


WAITING = 'main() { kbhit(); printf("ready\\n"); getch(); %s }'
BUSY = 'main() { kbhit(); printf("ready\\n"); for (;;) ; }'

# name, script (Qel text or console_probe arguments), check, Pane options
CASES = [
    ("keys in DOS codes", KEY_LOOP, keys_case),
    ("getche echoes", 'main() { kbhit(); printf("ready\\n"); c = getche(); printf("|%d\\n", c);'
     ' getch(); printf("|%d\\n", getch()); }', getche_case),
    ("kbhit does not consume", 'main() { kbhit(); printf("ready\\n"); while (!kbhit()) ;'
     ' a = kbhit(); b = getch(); c = kbhit(); d = getch(); e = kbhit();'
     ' printf("hits %d %d %d %d %d\\n", a, b, c, d, e); }', kbhit_case),
    ("ScreenClear and ScreenCursor", SCREEN, screen_case),
    ("ScreenSize follows a resize", 'main() { kbhit(); printf("ready\\n"); getch(); s = ScreenSize();'
     ' printf("size %d %d\\n", s.col, s.row); }', resize_case),
    ("getch waits without CPU", 'main() { kbhit(); printf("ready\\n"); printf("got %d\\n", getch()); }',
     idle_case),
    ("keys typed before a line read reach it", 'main() { kbhit(); printf("ready\\n");'
     ' while (!kbhit()) ; t = clock(); while (clock() - t < 8) ; gets(line); printf("line=%s\\n", line); a = getch(); b = getch();'
     ' printf("key %d %d\\n", a, b); gets(line); printf("line2=%s\\n", line); }', handover_case),
    ("a key kbhit saw before a child runs stays getch's", 'main() { kbhit(); printf("ready\\n");'
     ' while (!kbhit()) ; system("true"); a = getch(); printf("key %d\\n", a); }',
     child_case),
    ("keys from a pipe, screen on the terminal", 'main() { ScreenClear(); ScreenCursor(10, 5);'
     ' a = getch(); b = getch(); c = getch(); p = ScreenCursor(); ScreenCursor(0, 7);'
     ' printf("%d %d %d|%d %d\\n", a, b, c, p.col, p.row); }', piped_keys_case, {"prefix": "printf ab |"}),
    ("restored after an error", WAITING % "x = y;", way_out(["a"], 1)),
    ("restored after exit", WAITING % "exit(3);", way_out(["a"], 3)),
    ("restored after abort", WAITING % "abort();", way_out(["a"], 1)),
    ("restored after Ctrl-C outside getch", BUSY, way_out(["C-c"], 130)),
    ("restored after SIGTERM in getch", WAITING % "", way_out([], 143, signal=15)),
    # A fault ends the run through any handler installed before the console's.
    ("restored after SIGSEGV in getch", WAITING % "", way_out([], None, signal=11)),
    ("restored after SIGPIPE in getch", WAITING % "", way_out([], 141, signal=13)),
    ("Ctrl-Z gives the terminal back until continued",
     'main() { kbhit(); printf("ready\\n"); while (!kbhit()) ; printf("key %d\\n", getch()); }',
     stop_case, {"job_control": True}),
    ("without a terminal description: ANSI", 'main() { printf("junk\\n"); ScreenClear();'
     ' ScreenCursor(3, 2); printf("X"); ScreenCursor(0, 5); printf("ready\\n");'
     ' a = getch(); b = getch(); c = getch(); d = getch(); printf("%d %d %d %d\\n", a, b, c, d); }',
     no_description_case, {"prefix": "TERM=no-such-terminal"}),
    ("cells with colours and code page 437",
     ["clear", "7", "text", "10", "1", "Hi\\xc4\\xb3", "0x1e", "update", "key"], cells_case, {"prefix": "LANG=C.UTF-8"}),
    ("scrolling windows", ["print", "L0\\nL1\\nL2\\nL3\\nL4\\nL5\\nL6", "scroll", "0", "2", "79", "5", "1", "7",
                           "text", "0", "10", "abcd", "7", "text", "0", "11", "efgh", "7",
                           "scroll", "1", "10", "2", "11", "1", "7", "at", "0", "20", "where", "key"],
     scroll_case),
    ("drawing and scrolling leave the cursor where printing left it",
     ["print", "abc", "text", "0", "5", "X", "7", "update", "print", "def",
      "scroll", "0", "10", "79", "12", "1", "7", "print", "ghi", "key"], cursor_kept_case),
    ("getche echo after printing wraps only at the real edge",
     'main() { kbhit(); ScreenClear(); ScreenCursor(76, 0); printf("\\rready\\nName: ");'
     ' for (i = 0; i < 5; i++) getche(); printf("\\nend\\n"); }', echo_after_print_case),
    ("teletype", ["at", "5", "3", "tty", "x\\ny", "at", "78", "24", "tty", "ab\\ncd", "where", "key"],
     teletype_case),
]


def main():
    if not TMUX:
        print("tmux is not installed (tools/setup installs it)")
        return 1
    ok = True
    for name, script, body, *options in CASES:
        ok = run(name, script, body, options[0] if options else {}) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
