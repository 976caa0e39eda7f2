#!/usr/bin/env python3
"""Draws a flame graph (SVG) from folded call stacks.

usage: flamegraph.py [--title TEXT] [--width PIXELS] [--unit NAME] FOLDED [OUT.svg]

FOLDED holds one call path a line, the outermost function first, the
functions joined by ';', then a space and a number: the time spent in the
last function of the path itself, as tolva writes into FILE.folded when
TOLVA_PROFILE=FILE (microseconds).  Lines with the same path add up; empty
lines are skipped.  OUT.svg defaults to standard output.

The graph is the usual one: the outermost functions stand at the bottom,
each function's callees on top of it, every box as wide as the time spent
in it and in what it called; boxes side by side are in alphabetical order,
not in the order of the run.  A box's colour comes from its name alone,
so the same function has the same colour in every graph.  Pointing at a
box shows its name, its time and its share of the whole.  Boxes narrower
than a tenth of a pixel are left out.

Nothing but the Python standard library is used.
"""
import argparse
import sys
from xml.sax.saxutils import escape

FRAME = 16        # height of a box in pixels
FONT = 12         # font size in pixels
CHAR = 0.59       # width of a character, in font sizes (for the labels)
TOP = 36          # room above the boxes for the title
BOTTOM = 24       # room below them for the totals line
SIDE = 10         # margin left and right


class Frame:
    __slots__ = ("name", "own", "total", "children")

    def __init__(self, name):
        self.name = name
        self.own = 0
        self.total = 0
        self.children = {}


def read_folded(lines):
    """The tree of the paths in `lines` (an iterable of text lines)."""
    root = Frame("")
    for number, line in enumerate(lines, 1):
        line = line.rstrip("\r\n")
        if not line.strip():
            continue
        path, _, value = line.rpartition(" ")
        try:
            amount = float(value)
        except ValueError:
            raise SystemExit(f"flamegraph.py: line {number}: no number at the end: {line!r}")
        if not path or amount < 0:
            raise SystemExit(f"flamegraph.py: line {number}: not a path and a time: {line!r}")
        node = root
        for name in path.split(";"):
            node = node.children.setdefault(name, Frame(name))
        node.own += amount
    add_totals(root)
    return root


def add_totals(root):
    # Children before parents, without recursion (paths can be deep).
    order, todo = [], [root]
    while todo:
        node = todo.pop()
        order.append(node)
        todo.extend(node.children.values())
    for node in reversed(order):
        node.total = node.own + sum(c.total for c in node.children.values())


def colour(name):
    """A warm colour that depends on the name only (a stable hash)."""
    h = 2166136261
    for b in name.encode("utf-8"):
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    r = 205 + (h & 0xFF) * 50 // 255
    g = 60 + ((h >> 8) & 0xFF) * 170 // 255
    b = ((h >> 16) & 0xFF) * 55 // 255
    return f"rgb({r},{g},{b})"


def label(name, width):
    """The name, shortened to fit a box `width` pixels wide ('' if nothing fits)."""
    room = int((width - 6) / (FONT * CHAR))
    if room < 3:
        return ""
    if len(name) <= room:
        return name
    return name[:room - 2] + ".."


def boxes(root, width):
    """(x, depth, box width, frame) for every box wide enough to draw."""
    out = []
    if root.total <= 0:
        return out, 0
    scale = width / root.total
    todo = [(root, 0.0, 0)]
    deepest = 0
    while todo:
        node, x, depth = todo.pop()
        for name in sorted(node.children):
            child = node.children[name]
            w = child.total * scale
            if w >= 0.1:
                out.append((x, depth, w, child))
                deepest = max(deepest, depth + 1)
                todo.append((child, x, depth + 1))
            x += w
    return out, deepest


def render(root, title, width, unit):
    inner = width - 2 * SIDE
    drawn, depth = boxes(root, inner)
    height = TOP + depth * FRAME + BOTTOM
    total = root.total
    parts = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}" font-family="Verdana, sans-serif" font-size="{FONT}">',
        "<!-- made by tools/flamegraph.py from folded call stacks -->",
        f'<rect x="0" y="0" width="{width}" height="{height}" fill="#fdfaf4"/>',
        f'<text x="{width / 2:.1f}" y="22" text-anchor="middle" font-size="{FONT + 4}">'
        f"{escape(title)}</text>",
    ]
    for x, d, w, node in drawn:
        left = SIDE + x
        top = TOP + (depth - d - 1) * FRAME
        share = 100.0 * node.total / total if total else 0.0
        tip = f"{node.name} ({node.total:g} {unit}, {share:.2f}%)"
        text = label(node.name, w)
        parts.append(f'<g><title>{escape(tip)}</title>'
                     f'<rect x="{left:.2f}" y="{top}" width="{w:.2f}" height="{FRAME - 1}" '
                     f'fill="{colour(node.name)}" rx="2"/>'
                     + (f'<text x="{left + 3:.2f}" y="{top + FRAME - 4}">{escape(text)}</text>'
                        if text else "")
                     + "</g>")
    parts.append(f'<text x="{SIDE}" y="{height - 8}" font-size="{FONT - 1}" fill="#555">'
                 f"{escape(f'{total:g} {unit} in all; a box is as wide as the time in it and in what it called')}"
                 "</text>")
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def main(argv):
    ap = argparse.ArgumentParser(description="Draws a flame graph (SVG) from folded call stacks.")
    ap.add_argument("folded", help="the folded stacks (FILE.folded of TOLVA_PROFILE=FILE)")
    ap.add_argument("out", nargs="?", help="the SVG file to write (default: standard output)")
    ap.add_argument("--title", default="Flame graph", help="the title above the graph")
    ap.add_argument("--width", type=int, default=1200, help="the width in pixels (default 1200)")
    ap.add_argument("--unit", default="µs", help="the unit of the numbers (default µs)")
    args = ap.parse_args(argv)
    if args.width < 100:
        raise SystemExit("flamegraph.py: --width must be at least 100")
    with open(args.folded, encoding="utf-8", errors="replace") as f:
        root = read_folded(f)
    svg = render(root, args.title, args.width, args.unit)
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(svg)
    else:
        sys.stdout.write(svg)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
