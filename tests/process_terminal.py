#!/usr/bin/env python3
"""Child programs of spawn and system on a real terminal: a tmux pane.

usage: process_terminal.py TOLVA

Each case writes a script, starts it in a fresh tmux server of its own
(socket in a temporary directory) under a shell that saves the terminal
modes (stty -g) before and after the run and prints the exit status, sends
keys and checks the screen.  Checked: a child started after the console
has taken the terminal gets the terminal's own modes (echo, line editing)
and the console takes it back afterwards; Ctrl-C while a child runs ends
the child, not the script; the modes after the run equal those before.
tmux is required (tools/setup installs it); without it the test fails.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

TOLVA = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmux_pane import TMUX, TmuxPane, check  # noqa: E402


class Pane(TmuxPane):
    def __init__(self, workdir, script):
        with open(os.path.join(workdir, "prog.qel"), "w") as f:
            f.write(script)
        shell = ("trap : INT; cd %s; stty -g > before; %s prog.qel; echo \"status=$?\"; "
                 "stty -g > after; sleep 60" % (workdir, TOLVA))
        super().__init__(workdir, shell)

    def keys(self, *names):
        for n in names:
            self.tmux("send-keys", "-t", "t", n)
            time.sleep(0.08)




# The child reports the echo and line-editing modes it finds; afterwards
# getch reads without echo again.
MODES = r'''
main() {
    printf("ready\n");
    c = getch();
    spawn(P_WAIT, "sh", "-c", "stty -a | tr ' ;' '\n\n' | grep -x -e echo -e -echo -e icanon -e -icanon | tr '\n' ' '; echo");
    system("stty -a | tr ' ;' '\n\n' | grep -x -e echo -e -echo | sed 's/^/system: /'");
    printf("again\n");
    d = getch();
    printf("keys %d %d\n", c, d);
}
'''


def modes_case(p):
    p.wait_for("^ready")
    p.keys("a")
    p.wait_for("^again")
    p.keys("b")
    text = p.wait_for("^keys")
    check(re.search(r"^icanon echo\s*$", text, re.M) or re.search(r"^echo icanon\s*$", text, re.M),
          "the child did not get echo and line editing", p)
    check(re.search(r"^system: echo\s*$", text, re.M), "system's child did not get echo", p)
    check(re.search(r"^keys 97 98$", text, re.M), "getch after the child went wrong", p)
    check(not re.search(r"^b", text, re.M), "getch after the child echoed its key", p)
    check(p.modes_kept(), "terminal modes not restored", p)


# Ctrl-C belongs to the child while it runs: it ends with 128 + SIGINT and
# the script goes on.
BREAK = r'''
main() {
    kbhit();
    printf("ready\n");
    r = spawn(P_WAIT, "sleep 30");
    printf("spawn %d\n", r);
    printf("ready2\n");
    r = system("sleep 30");
    printf("system %d\n", r);
    return 4;
}
'''


def break_case(p):
    p.wait_for("^ready")
    time.sleep(0.3)
    p.keys("C-c")
    p.wait_for("^ready2")
    time.sleep(0.3)
    p.keys("C-c")
    text = p.wait_for("^status=")
    check(re.search(r"spawn 130$", text, re.M), "spawn's child not ended by Ctrl-C", p)
    check(re.search(r"system 130$", text, re.M), "system's child not ended by Ctrl-C", p)
    check(re.search(r"^status=4$", text, re.M), "the script did not go on to its end", p)
    check(p.modes_kept(), "terminal modes not restored", p)


CASES = [("a child gets the terminal's own modes", MODES, modes_case),
         ("Ctrl-C ends the child, not the script", BREAK, break_case)]


def main():
    if not TMUX:
        print("FAIL tmux not found (tools/setup installs it)")
        return 1
    failed = 0
    for name, script, body in CASES:
        with tempfile.TemporaryDirectory() as d:
            pane = Pane(d, script)
            try:
                body(pane)
                print("ok   %s" % name)
            except (AssertionError, subprocess.CalledProcessError) as e:
                print("FAIL %s: %s" % (name, e))
                failed += 1
            finally:
                pane.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
