#!/usr/bin/env python3
"""Line editing at the "Code: " prompt, on a real terminal: a tmux pane.

usage: prompt_terminal.py TOLVA

Each case starts tolva without arguments in a fresh tmux server of its own
(socket in a temporary directory that is also HOME, holding the history
file .tolva_history), types keys at the prompt and checks the screen, the
exit status, the history file and that the terminal's modes are the same
after the run.  Checked: the cursor keys edit the line; Up brings back
entries of the history file and Ctrl-R finds one by a part of it; the line
run is added to the file (mode 0600) and an empty or repeated one is not;
Ctrl-D on the empty line runs nothing; with standard output not a terminal,
or standard input not one, the line is read plainly and the history is left
alone.  tmux is required (tools/setup installs it); without it the test
fails.
"""
import os
import re
import stat
import subprocess
import sys
import tempfile
import time

TOLVA = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmux_pane import TMUX, TmuxPane, check  # noqa: E402

HISTORY = ['printf("first %d\\n", 1)', 'printf("second %d\\n", 2)', 'printf("third %d\\n", 3)']


class Pane(TmuxPane):
    def __init__(self, workdir, history, pipe=""):
        self.history_path = os.path.join(workdir, ".tolva_history")
        if history is not None:
            with open(self.history_path, "w") as f:
                f.write("".join(line + "\n" for line in history))
        shell = ("cd %s; stty -g > before; HOME=%s %s%s; echo \"status=$?\"; stty -g > after; sleep 60"
                 % (workdir, workdir, TOLVA, pipe))
        super().__init__(workdir, shell)

    def keys(self, *names):
        for n in names:
            self.tmux("send-keys", "-t", "t", n)
            time.sleep(0.08)

    def history(self):
        if not os.path.exists(self.history_path):
            return None
        with open(self.history_path) as f:
            return f.read().splitlines()


def edit_case(p):
    # Left moves back into the line: the 7 goes before the ")".
    p.keys('printf("%d\\n", 6*)', "Left", "7", "Enter")
    text = p.wait_for(r"^status=")
    check(re.search(r'^Code: printf\("%d\\n", 6\*7\)$', text, re.M), "the edited line is not shown", p)
    check(re.search(r"^42$", text, re.M), "the edited line did not run", p)
    check(re.search(r"^status=0$", text, re.M), "wrong exit status", p)
    check(p.history() == HISTORY + ['printf("%d\\n", 6*7)'], "the line was not added to the history", p)
    mode = stat.S_IMODE(os.stat(p.history_path).st_mode)
    check(mode == 0o600, "history file mode %o" % mode, p)
    check(p.modes_kept(), "terminal modes not restored", p)


def up_case(p):
    # Up twice: the entry before the newest; running it again adds it.
    p.keys("Up", "Up", "Enter")
    text = p.wait_for(r"^status=")
    check(re.search(r"^second 2$", text, re.M), "Up Up did not bring back the second entry", p)
    check(p.history() == HISTORY + [HISTORY[1]], "history after Up Up: %r" % p.history(), p)
    check(p.modes_kept(), "terminal modes not restored", p)


def search_case(p):
    # Ctrl-R and a part of the oldest entry; the newest is not repeated.
    p.keys("C-r", "firs", "Enter")
    text = p.wait_for(r"^status=")
    check(re.search(r"^first 1$", text, re.M), "Ctrl-R did not find the first entry", p)
    check(p.history() == HISTORY + [HISTORY[0]], "history after Ctrl-R: %r" % p.history(), p)
    check(p.modes_kept(), "terminal modes not restored", p)


def repeat_case(p):
    # The newest entry run again is not added twice; nothing was there
    # before, so the file is made.
    p.keys('printf("%d\\n", 5)', "Enter")
    p.wait_for(r"^status=")
    check(p.history() == ['printf("%d\\n", 5)'], "new history: %r" % p.history(), p)


def empty_case(p):
    # An empty line and Ctrl-D on the empty line both run nothing and add
    # nothing.
    p.keys("Enter")
    text = p.wait_for(r"^status=")
    check(re.search(r"^status=0$", text, re.M), "empty line: wrong status", p)
    check(p.history() == HISTORY, "empty line changed the history", p)
    check(p.modes_kept(), "terminal modes not restored", p)


def eof_case(p):
    p.keys("C-d")
    text = p.wait_for(r"^status=")
    check(re.search(r"^status=0$", text, re.M), "Ctrl-D: wrong status", p)
    check(p.history() == HISTORY, "Ctrl-D changed the history", p)
    check(p.modes_kept(), "terminal modes not restored", p)


def piped_output_case(p):
    # Standard output is a pipe: the terminal reads the line as it always
    # did (its own erase key works, the history is not used or written).
    p.keys('printf("%d\\n", 9*9)', "Enter")
    text = p.wait_for(r"^status=")
    check(re.search(r"^81$", text, re.M), "the plain line did not run", p)
    check(p.history() == HISTORY, "a plain read changed the history", p)
    check(p.modes_kept(), "terminal modes not restored", p)


CASES = [("the cursor keys edit the line", HISTORY, "", edit_case),
         ("Up brings back history entries", HISTORY, "", up_case),
         ("Ctrl-R searches the history", HISTORY, "", search_case),
         ("a new history file; no entry twice", None, "", repeat_case),
         ("an empty line runs nothing", HISTORY, "", empty_case),
         ("Ctrl-D on the empty line runs nothing", HISTORY, "", eof_case),
         ("standard output a pipe: a plain read", HISTORY, " | cat", piped_output_case)]


def piped_input():
    """Standard input not a terminal: the prompt and the line as always,
    no history file touched."""
    with tempfile.TemporaryDirectory() as d:
        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "HOME": d}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        p = subprocess.run([TOLVA], input=b'printf("%d", 3*4)\n', env=env, capture_output=True, timeout=30)
        if not p.stdout.endswith(b"\nCode: 12") or p.returncode != 0:
            return "piped input: %r %r" % (p.returncode, p.stdout[-40:])
        if os.path.exists(os.path.join(d, ".tolva_history")):
            return "piped input wrote a history file"
    return None


def main():
    if not TMUX:
        print("FAIL tmux not found (tools/setup installs it)")
        return 1
    failed = 0
    for name, history, pipe, body in CASES:
        with tempfile.TemporaryDirectory() as d:
            pane = Pane(d, history, pipe)
            try:
                pane.wait_for(r"^Code:")
                body(pane)
                print("ok   %s" % name)
            except (AssertionError, subprocess.CalledProcessError) as e:
                print("FAIL %s: %s" % (name, e))
                failed += 1
            finally:
                pane.close()
    problem = piped_input()
    if problem:
        print("FAIL " + problem)
        failed += 1
    else:
        print("ok   standard input not a terminal: a plain read")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
