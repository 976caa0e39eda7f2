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


# Case: name, the history file before (None: none), what follows tolva on
# the shell's line, the keys, a line the screen must show (None: the run
# shows nothing), the history file after.
EDITED = 'printf("%d\\n", 6*7)'
CASES = [
    # Left moves back into the line: the 7 goes before the ")".
    ("the cursor keys edit the line", HISTORY, "", ['printf("%d\\n", 6*)', "Left", "7", "Enter"],
     r"^42$", HISTORY + [EDITED]),
    # Up twice: the entry before the newest; run again, it is added again.
    ("Up brings back history entries", HISTORY, "", ["Up", "Up", "Enter"], r"^second 2$",
     HISTORY + [HISTORY[1]]),
    ("Ctrl-R searches the history", HISTORY, "", ["C-r", "firs", "Enter"], r"^first 1$",
     HISTORY + [HISTORY[0]]),
    # No file before: it is made; the newest entry run again is not added
    # twice.
    ("a new history file; no entry twice", None, "", ['printf("%d\\n", 5)', "Enter"], r"^5$",
     ['printf("%d\\n", 5)']),
    ("the newest entry is not repeated", HISTORY, "", ["Up", "Enter"], r"^third 3$", HISTORY),
    ("an empty line runs nothing", HISTORY, "", ["Enter"], None, HISTORY),
    ("Ctrl-D on the empty line runs nothing", HISTORY, "", ["C-d"], None, HISTORY),
    # Standard output a pipe: the terminal reads the line as it always did
    # (the history is not used or written).
    ("standard output a pipe: a plain read", HISTORY, " | cat", ['printf("%d\\n", 9*9)', "Enter"], r"^81$",
     HISTORY),
]


def run_case(p, keys, shows, history):
    p.keys(*keys)
    text = p.wait_for(r"^status=")
    check(re.search(r"^status=0$", text, re.M), "wrong exit status", p)
    if shows:
        check(re.search(shows, text, re.M), "the screen does not show %r" % shows, p)
    else:
        check(re.search(r"^Code:[^\n]*\nstatus=0$", text, re.M), "the run showed something", p)
    check(p.history() == history, "history %r" % p.history(), p)
    if history != HISTORY:
        mode = stat.S_IMODE(os.stat(p.history_path).st_mode)
        check(mode == 0o600, "history file mode %o" % mode, p)
    check(p.modes_kept(), "terminal modes not restored", p)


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
    for name, history, pipe, keys, shows, after in CASES:
        with tempfile.TemporaryDirectory() as d:
            pane = Pane(d, history, pipe)
            try:
                pane.wait_for(r"^Code:")
                run_case(pane, keys, shows, after)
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
