"""A tmux server of its own with one 80x25 pane, for the terminal tests.

The pane runs a shell command line that saves the terminal's modes
(stty -g) to the files `before` and `after` in the working directory
around the run and prints "status=N" after it; the methods send keys, read
the screen and compare the saved modes.  tmux is required (tools/setup
installs it).
"""
import os
import re
import shutil
import subprocess
import time

TMUX = shutil.which("tmux")


class TmuxPane:
    def __init__(self, workdir, shell):
        self.dir = workdir
        self.sock = os.path.join(workdir, "tmux.sock")
        self.tmux("-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", "80", "-y", "25",
                  "sh", "-c", shell)
        self.tmux("set-option", "-s", "escape-time", "0")

    def tmux(self, *args):
        return subprocess.run([TMUX, "-S", self.sock] + list(args), check=True,
                              capture_output=True, text=True).stdout

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "t")

    def wait_for(self, pattern, timeout=10.0):
        end = time.time() + timeout
        while time.time() < end:
            text = self.screen()
            if re.search(pattern, text, re.M):
                return text
            time.sleep(0.05)
        raise AssertionError("timed out waiting for %r; screen:\n%s" % (pattern, self.screen()))

    def modes_kept(self):
        self.wait_for(r"^status=")
        end = time.time() + 5
        while not os.path.exists(os.path.join(self.dir, "after")) and time.time() < end:
            time.sleep(0.05)
        time.sleep(0.1)
        before = open(os.path.join(self.dir, "before")).read()
        after = open(os.path.join(self.dir, "after")).read()
        return before == after

    def close(self):
        subprocess.run([TMUX, "-S", self.sock, "kill-server"], capture_output=True)


def check(cond, what, pane):
    if not cond:
        raise AssertionError("%s; screen:\n%s" % (what, pane.screen()))
