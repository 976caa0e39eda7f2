#!/usr/bin/env python3
"""The emulated machine's video and keyboard on a real terminal (a tmux pane
of 80x25): video memory pokes and INT 10h show on the screen, INT 16h and
INT 21h read the keys typed, and code under asm that never returns ends by Ctrl-C with the
terminal's modes restored.

usage: machine_terminal.py TOLVA

The panes come from tests/console_terminal.py (its Pane class); tmux is
required (tools/setup installs it).
"""
import os
import sys

sys.argv = [sys.argv[0], sys.argv[1], "/nonexistent-probe"]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_terminal as ct  # noqa: E402

VIDEO = r'''
main() {
    kbhit();
    ScreenClear();
    s = "VIDEO";
    for (i = 0; i < 5; i++) poke(Address(0xB800, (5 * 80 + 10 + i) * 2), s[i]);
    v.AH = 2; v.BH = 0; v.DH = 6; v.DL = 20; interrupt(0x10, v);
    undefine(v); v.AH = 9; v.AL = 'Z'; v.BL = 0x07; v.CX = 3; interrupt(0x10, v);
    undefine(v); v.AH = 2; v.DH = 7; v.DL = 0; interrupt(0x10, v);
    undefine(v); v.AH = 0x0E; v.AL = 't'; interrupt(0x10, v); interrupt(0x10, v);
    ScreenCursor(0, 10);
    printf("ready\n");
    undefine(k); k.AH = 0; interrupt(0x16, k);
    printf("key %x\n", k.AX);
}
'''

DOS_KEYS = r'''
main() {
    kbhit();
    printf("ready\n");
    r.AH = 8; interrupt(0x21, r);
    printf("got %x\n", r.AL);
    undefine(r); r.AH = 1; interrupt(0x21, r);
    printf(" got %x\n", r.AL);
}
'''

LOOP = r'''
main() {
    kbhit();
    printf("ready\n");
    code = "\xEB\xFE";   // jmp $
    asm(code);
}
'''


def video_case(p):
    text = p.wait_for("^ready")
    lines = text.split("\n")
    ct.check(lines[5][10:15] == "VIDEO", "video memory pokes not shown", p)
    ct.check(lines[6][20:23] == "ZZZ", "INT 10h 09h not shown", p)
    ct.check(lines[7].startswith("tt"), "INT 10h teletype not shown", p)
    p.keys("a")
    p.wait_for("^key 1e61")
    ct.check(p.modes_kept(), "terminal modes not restored", p)


def dos_keys_case(p):
    p.wait_for("^ready")
    p.keys("x")
    p.wait_for("^got 78")
    p.keys("y")
    text = p.wait_for("^y got 79")
    ct.check("xgot" not in text, "INT 21h 08h echoed its key", p)
    ct.check(p.modes_kept(), "terminal modes not restored", p)


def loop_case(p):
    p.wait_for("^ready")
    p.keys("C-c")
    p.wait_for("^status=130")
    ct.check(p.modes_kept(), "terminal modes not restored", p)


CASES = [
    ("video memory, INT 10h and INT 16h", VIDEO, video_case),
    ("INT 21h 08h reads a key without echo or Enter, 01h echoes it", DOS_KEYS, dos_keys_case),
    ("Ctrl-C ends code under asm that never returns", LOOP, loop_case),
]


def main():
    if not ct.TMUX:
        print("tmux is not installed (tools/setup installs it)")
        return 1
    ok = True
    for name, script, body in CASES:
        ok = ct.run(name, script, body, {}) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
