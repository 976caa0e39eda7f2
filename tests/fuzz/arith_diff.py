#!/usr/bin/env python3
"""Differential test of tolva's arithmetic against an oracle written here.

usage: arith_diff.py TOLVA [--seed N] [--count N] [--programs N] [--keep DIR]

Generates random expressions over byte, integer and float values (literals,
locals, parameters, globals, array elements, structure members), computes
their expected type and value in Python, writes them into a few scripts and
compares what tolva prints, line by line.  Every expression is printed twice:
once as written, so that the operators read their operands where they are
held, and once with every operand passed through a script function id(x), so
that each operand is a call's result.  Compound assignments, increments and a few expected
failures (division by zero, floats in bitwise operators) are checked too.
Random function bodies with loops, switch, goto, recursion, arguments by
reference and as copies, over places of every lvalue form, with expressions
that assign, step and call functions changing the places their left
operands name, are run against a model of their statements and of the
order in which operands are read, which gives every line they must print.
The run is deterministic for a given seed.  It ends with "N passed, M
failed" and exits 1 when anything failed.
"""
import argparse
import os
import random
import struct
import subprocess
import sys
import tempfile

PER_SCRIPT = 500   # items (expressions or statement groups) per script
PER_CHUNK = 100    # items per script function
SHOW_FAILS = 15

# ---- the oracle -----------------------------------------------------------


class Invalid(Exception):
    """The generated operation is outside what the test checks."""


RANK = {"b": 0, "i": 1, "f": 2}
TYPE_CODE = {"b": 2, "i": 3, "f": 4}


def s32(x):
    return ((x + 0x80000000) & 0xFFFFFFFF) - 0x80000000


def f_to_i64(f):
    if f != f or abs(f) >= 9.2e18:
        raise Invalid()
    return int(f)  # truncates toward zero


def convert(t, v, to):
    """A value of type t read or stored as type `to`."""
    if to == "f":
        return float(v)
    if t == "f":
        v = f_to_i64(v)
    return v & 0xFF if to == "b" else s32(v)


def truth(t, v):
    return v != 0.0 if t == "f" else v != 0


def finite(f):
    if f != f or f in (float("inf"), float("-inf")):
        raise Invalid()
    return f


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


COMPARE = {"==": lambda c: c == 0, "!=": lambda c: c != 0, "<": lambda c: c < 0,
           "<=": lambda c: c <= 0, ">": lambda c: c > 0, ">=": lambda c: c >= 0}
NO_FLOAT = {"%", "&", "^", "|", "<<", ">>"}


class DivZero(Exception):
    pass


def binop(op, ta, a, tb, b):
    """(type, value) of a op b; && and || are handled by the caller."""
    if op in COMPARE:
        if "f" in (ta, tb):
            x, y = float(a), float(b)
        else:
            x, y = a, b
        return "i", int(COMPARE[op]((x > y) - (x < y)))
    if op in NO_FLOAT and "f" in (ta, tb):
        raise Invalid()
    t = ta if RANK[ta] >= RANK[tb] else tb
    if op in ("&", "^", "|", "<<", ">>"):
        x, y = convert(ta, a, "i"), convert(tb, b, "i")
        if op == "&":
            r = x & y
        elif op == "^":
            r = x ^ y
        elif op == "|":
            r = x | y
        else:
            c = y & 0xFF
            if op == "<<":
                r = 0 if c >= 32 else s32(x << c)
            else:
                r = (-1 if x < 0 else 0) if c >= 32 else x >> c
        return ("b", r & 0xFF) if t == "b" else ("i", s32(r))
    x, y = convert(ta, a, t), convert(tb, b, t)
    if op in ("/", "%") and y == 0:
        raise DivZero()
    if t == "f":
        r = {"+": lambda: x + y, "-": lambda: x - y, "*": lambda: x * y,
             "/": lambda: x / y}[op]()
        return "f", finite(r)
    if op == "+":
        r = x + y
    elif op == "-":
        r = x - y
    elif op == "*":
        r = x * y
    elif op == "/":
        r = trunc_div(x, y)
    else:
        r = x - trunc_div(x, y) * y
    return ("b", r & 0xFF) if t == "b" else ("i", s32(r))


def unop(op, t, v):
    if op == "!":
        return "i", int(not truth(t, v))
    if op == "+":
        return t, v
    if op == "-":
        if t == "f":
            return "f", -v
        return ("b", (-v) & 0xFF) if t == "b" else ("i", s32(-v))
    # ~: complement of the value read as an integer, stored in the same type
    c = ~convert(t, v, "i")
    return t, convert("i", s32(c), t)


def show_line(t, v):
    if t == "f":
        return "4 %.17g" % v
    return "%d %d" % (TYPE_CODE[t], v)

# ---- text of literals -----------------------------------------------------


def int_text(v):
    """Script text of an integer value (for setup code and arguments)."""
    if v == -0x80000000:
        return "-2147483647 - 1"
    return str(v)


def float_text(v):
    if v < 0 or (v == 0 and struct.pack(">d", v)[0] & 0x80):
        return "-" + repr(-v)
    return repr(v)


def value_text(t, v):
    if t == "b":
        return "byte(%d)" % v
    return float_text(v) if t == "f" else int_text(v)


INT_EDGES = [0, 1, -1, 2, 3, 5, 7, -7, 10, 31, 32, 33, -33, 100, 255, 256, 1000,
             65535, 65536, -65536, 0x7FFFFFFF, -0x80000000, -0x7FFFFFFF, 1 << 30,
             0x55555555, -2, 40, 257]
BYTE_EDGES = [0, 1, 2, 3, 7, 8, 31, 32, 100, 127, 128, 200, 254, 255]
FLOAT_EDGES = [0.0, -0.0, 0.5, -0.5, 1.5, -2.5, 2.75, 100.25, 1e10, -1e10, 3.0,
               2147483648.0, -2147483649.5, 1e-3, 0.1, 4294967296.5, 255.9, -1.0,
               1e15, 7.0]


class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)

    def chance(self, p):
        return self.r.random() < p

    def value(self, t):
        r = self.r
        if t == "b":
            return r.choice(BYTE_EDGES) if r.random() < 0.5 else r.randrange(256)
        if t == "i":
            k = r.random()
            if k < 0.45:
                return r.choice(INT_EDGES)
            if k < 0.75:
                return r.randrange(-1000, 1001)
            return s32(r.getrandbits(32))
        k = r.random()
        if k < 0.4:
            return r.choice(FLOAT_EDGES)
        if k < 0.8:
            return round(r.uniform(-1000, 1000), r.randrange(4))
        return r.uniform(-1, 1) * 2.0 ** r.randrange(-20, 40)

    # literals for use inside expressions: never negative (a minus sign
    # would be a separate operator)
    def literal(self, t):
        r = self.r
        if t == "i":
            k = r.random()
            if k < 0.15:
                u = r.choice([0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 0xFF, 0x100,
                              r.getrandbits(32), r.getrandbits(16)])
                return (r.choice(["0x%X", "0x%x"]) % u), s32(u)
            if k < 0.2:
                v = r.randrange(1, 512)
                return "0%o" % v, v
            v = self.value("i")
            if v < 0:
                v = -v if v != -0x80000000 else 0x7FFFFFFF
            return str(v), v
        if t == "b":
            v = self.value("b")
            k = r.random()
            if 32 <= v < 127 and chr(v) not in "'\\" and k < 0.6:
                return "'%s'" % chr(v), v
            escapes = {10: "\\n", 9: "\\t", 0: "\\0", 92: "\\\\", 39: "\\'", 7: "\\a"}
            if v in escapes and k < 0.8:
                return "'%s'" % escapes[v], v
            if k < 0.5:
                return "'\\%03o'" % v, v
            return "'\\x%02X'" % v, v
        return float_literal(self)


# ---- expression trees ------------------------------------------------------

BIN_CLASS = {"||": 3, "&&": 4, "|": 5, "^": 6, "&": 7, "==": 8, "!=": 8,
             "<": 9, "<=": 9, ">": 9, ">=": 9, "<<": 10, ">>": 10,
             "+": 11, "-": 11, "*": 12, "/": 12, "%": 12}
ATOM = 100
UNARY = 13


class N:
    """A generated expression: type, value, direct text, general text, class."""
    __slots__ = ("t", "v", "d", "g", "c")

    def __init__(self, t, v, d, g, c):
        self.t, self.v, self.d, self.g, self.c = t, v, d, g, c


def paren(n, need):
    if need:
        return "(" + n.d + ")", "(" + n.g + ")"
    return n.d, n.g


def unary_text(op, text):
    return op + (" " if text[0] in "+-" else "") + text


class Chunk:
    """The operands visible in one script function."""

    def __init__(self, gen, globals_):
        self.gen = gen
        self.setup = []
        self.leaves = {"b": [], "i": [], "f": []}
        self.arrays = []
        for t in "bif":
            for j in range(3):
                name = "l%s%d" % (t, j)
                v = gen.value(t)
                self.setup.append("%s = %s;" % (name, value_text(t, v)))
                self.leaves[t].append((name, v))
        self.params = [("p0", "i", gen.value("i")), ("p1", "b", gen.value("b")),
                       ("p2", "f", gen.value("f")), ("p3", "i", gen.value("i"))]
        for name, t, v in self.params:
            self.leaves[t].append((name, v))
        self.setup.append("k0 = 0; k1 = 1; k2 = 2; k3 = 3; k4 = 4; kf = 1.7; kb = byte(3);")
        for t in "bif":
            vals = [gen.value(t) for _ in range(5)]
            self.setup.append("la%s = {%s};" % (t, ", ".join(value_text(t, v) for v in vals)))
            self.arrays.append(("la" + t, t, vals))
            mv = gen.value(t)
            self.setup.append("ls.%s = %s;" % (t, value_text(t, mv)))
            self.leaves[t].append(("ls." + t, mv))
        for name, t, v in globals_.scalars:
            self.leaves[t].append((name, v))
        self.arrays += globals_.arrays
        self.extra = globals_.extra
        self.setup.append("ti = 0; tb = byte(0); tf = 0.0;")
        self.setup.append("tai = {0, 0, 0, 0, 0}; tab = {byte(0), byte(0), byte(0), byte(0), byte(0)};"
                          " taf = {0.0, 0.0, 0.0, 0.0, 0.0};")
        self.setup.append("ts.i = 0; ts.b = byte(0); ts.f = 0.0;")
        self.args = ", ".join(value_text(t, v) for _, t, v in self.params)

    def index_text(self, j):
        r = self.gen.r
        forms = [str(j), "k%d" % j]
        if j >= 1:
            forms.append("k%d + 1" % (j - 1))
        if j == 1:
            forms.append("kf")
        if j == 3:
            forms.append("kb")
        if j <= 2:
            forms.append("k%d * 2 - k%d" % (j, j))
        return r.choice(forms)

    def leaf(self, t):
        gen, r = self.gen, self.gen.r
        k = r.random()
        if k < 0.33:
            text, v = gen.literal(t)
            return N(t, v, text, "id(%s)" % text, ATOM)
        if k < 0.38:  # conversion builtins
            if t == "b":
                src = r.choice("if")
                text, v = float_literal(gen) if src == "f" else gen.literal("i")
                if src == "f" and v >= 1e6:
                    text, v = "300.7", 300.7
                text, v = "byte(%s)" % text, convert(src, v, "b")
            elif t == "i":
                text, v = float_literal(gen)
                if v >= 2e9:
                    text, v = "2147483647.5", 2147483647.5
                text, v = "integer(%s)" % text, int(v)
            else:
                text, v = gen.literal("i")
                text, v = "float(%s)" % text, float(v)
            return N(t, v, text, "id(%s)" % text, ATOM)
        if k < 0.68:
            name, v = r.choice(self.leaves[t])
        elif k < 0.9:
            arrs = [a for a in self.arrays if a[1] == t]
            name, _, vals = r.choice(arrs)
            j = r.randrange(len(vals))
            name, v = "%s[%s]" % (name, self.index_text(j)), vals[j]
        else:
            name, v = r.choice([e for e in self.extra if e[1] == t])[0::2]
        return N(t, v, name, "id(%s)" % name, ATOM)

    def poison(self):
        a = self.leaf("i")
        op = self.gen.r.choice(["/", "%"])
        return N("i", None, "%s %s 0" % (a.d, op), "%s %s id(0)" % (a.g, op), 12)

    def expr(self, depth, nofloat=False):
        for _ in range(30):
            try:
                return self._expr(depth, nofloat)
            except (Invalid, DivZero):
                continue
        return self.leaf("i")

    def _expr(self, depth, nofloat):
        r = self.gen.r
        if depth <= 0 or r.random() < 0.18:
            return self.leaf(r.choice("bi" if nofloat else "bif"))
        k = r.random()
        if k < 0.2:
            op = r.choice(["-", "-", "+", "!", "~", "~"])
            a = self.expr(depth - 1, nofloat and op != "!")
            t, v = unop(op, a.t, a.v)
            d, g = paren(a, a.c < UNARY)
            return N(t, v, unary_text(op, d), unary_text(op, g), UNARY)
        if k < 0.9:
            op = r.choice(["+", "-", "*", "/", "%", "+", "-", "*", "/", "%",
                           "&", "^", "|", "<<", ">>", "<<", ">>",
                           "==", "!=", "<", "<=", ">", ">=", "&&", "||"])
            c = BIN_CLASS[op]
            sub_nf = nofloat or op in NO_FLOAT
            if op in COMPARE or op in ("&&", "||"):
                sub_nf = False
            a = self.expr(depth - 1, sub_nf)
            if op in ("&&", "||") and truth(a.t, a.v) == (op == "||") and r.random() < 0.3:
                b = self.poison()
            elif op in ("<<", ">>") and r.random() < 0.6:
                cnt = r.choice([0, 1, 2, 7, 8, 15, 16, 30, 31, 32, 33, 40, 63, 255, 256, 257, 288])
                b = N("i", cnt, str(cnt), "id(%d)" % cnt, ATOM)
            else:
                b = self.expr(depth - 1, sub_nf)
            if op == "&&":
                t, v = "i", int(truth(a.t, a.v) and truth(b.t, b.v))
            elif op == "||":
                t, v = "i", int(truth(a.t, a.v) or truth(b.t, b.v))
            else:
                if op in ("/", "%"):
                    for _ in range(10):
                        if b.v != 0:
                            break
                        b = self.expr(depth - 1, sub_nf)
                t, v = binop(op, a.t, a.v, b.t, b.v)
            ad, ag = paren(a, a.c < c or r.random() < 0.08)
            bd, bg = paren(b, b.c <= c or r.random() < 0.08)
            return N(t, v, "%s %s %s" % (ad, op, bd), "%s %s %s" % (ag, op, bg), c)
        if k < 0.97:
            cond = self.expr(depth - 1)
            x = self.expr(depth - 1, nofloat)
            y = self.expr(depth - 1, nofloat)
            taken = truth(cond.t, cond.v)
            if r.random() < 0.25:
                if taken:
                    y = self.poison()
                else:
                    x = self.poison()
            res = x if taken else y
            cd, cg = paren(cond, cond.c < 3)
            return N(res.t, res.v, "(%s ? %s : %s)" % (cd, x.d, y.d),
                     "(%s ? %s : %s)" % (cg, x.g, y.g), ATOM)
        a = self.expr(depth - 1)
        b = self.expr(depth - 1, nofloat)
        return N(b.t, b.v, "(%s, %s)" % (a.d, b.d), "(%s, %s)" % (a.g, b.g), ATOM)


def float_literal(gen):
    r = gen.r
    if r.random() < 0.15:
        return r.choice([(".5", 0.5), ("1e3", 1000.0), ("08", 8.0), ("2.", 2.0),
                         ("1E2", 100.0), ("0.0", 0.0), ("2.5e-3", 0.0025)])
    v = abs(gen.value("f"))
    text = repr(v)
    if "e" not in text and "." not in text:
        text += ".0"
    return text, v


class Globals:
    def __init__(self, gen):
        self.setup = []
        self.scalars = []
        self.arrays = []
        self.extra = []
        for t in "bif":
            for j in range(3):
                name = "g%s%d" % (t, j)
                v = gen.value(t)
                self.setup.append("%s = %s;" % (name, value_text(t, v)))
                self.scalars.append((name, t, v))
            vals = [gen.value(t) for _ in range(5)]
            self.setup.append("ga%s = {%s};" % (t, ", ".join(value_text(t, v) for v in vals)))
            self.arrays.append(("ga" + t, t, vals))
            mv = gen.value(t)
            self.setup.append("gs.%s = %s;" % (t, value_text(t, mv)))
            self.scalars.append(("gs." + t, t, mv))
        # an array of structures and a two-dimensional array
        for j, t in enumerate("ibf"):
            v = gen.value(t)
            self.setup.append("gsa[%d].v = %s;" % (j, value_text(t, v)))
            self.extra.append(("gsa[%d].v" % j, t, v))
        rows = [[gen.value("i") for _ in range(3)] for _ in range(2)]
        self.setup.append("gm = {%s};" % ", ".join(
            "{%s}" % ", ".join(int_text(v) for v in row) for row in rows))
        for i in range(2):
            for j in range(3):
                self.extra.append(("gm[%d][k%d]" % (i, j), "i", rows[i][j]))
        self.setup.append("gti = 0; gtb = byte(0); gtf = 0.0;")
        # an index variable of the top-level code is a global, seen in every function
        self.setup.append("gk = 2;")

# ---- statement groups ---------------------------------------------------------

TARGETS = [("ti", "i"), ("tb", "b"), ("tf", "f"), ("gti", "i"), ("gtb", "b"), ("gtf", "f"),
           ("tai[k1]", "i"), ("tab[3]", "b"), ("taf[gk]", "f"), ("ts.i", "i"),
           ("ts.b", "b"), ("ts.f", "f")]
ASSIGN_OPS = ["=", "+=", "-=", "*=", "/=", "%=", "&=", "^=", "|=", "<<=", ">>=", "++", "--", "pre++", "pre--"]


def statement_item(ch, depth):
    """Lines (fast form), lines (general form) and expected output lines."""
    r = ch.gen.r
    for _ in range(30):
        target, tt = r.choice(TARGETS)
        op = r.choice(ASSIGN_OPS)
        init = ch.gen.value(tt)
        init_stmt = "%s = %s;" % (target, value_text(tt, init))
        try:
            if op in ("++", "--", "pre++", "pre--"):
                st, v = binop("+" if "+" in op else "-", tt, init, "i", 1)
                final = convert(st, v, tt)
                sign = op[-2:]
                if op.startswith("pre"):
                    fast, general = sign + target + ";", sign + "(" + target + ");"
                else:
                    fast, general = target + sign + ";", "(" + target + ")" + sign + ";"
            else:
                base = op[:-1]
                e = ch.expr(depth, nofloat=base in NO_FLOAT)
                if base in NO_FLOAT and tt == "f":
                    continue
                if base in ("/", "%") and convert(e.t, e.v, "f") == 0.0:
                    continue
                if base == "":
                    final = convert(e.t, e.v, tt)
                else:
                    st, v = binop(base, tt, init, e.t, e.v)
                    final = convert(st, v, tt)
                fast = "%s %s %s;" % (target, op, e.d)
                general = "(%s) %s %s;" % (target, op, e.g)
            exp = show_line(tt, final)
            show = "show(%s);" % target
            return ([init_stmt, fast, show], [init_stmt, general, show], exp)
        except (Invalid, DivZero):
            continue
    return None

# ---- scripts --------------------------------------------------------------------

PRELUDE = [
    "id(x) { return x; }",
    "show(x) {",
    "  if (DataType(x) == 4) printf(\"4 %.17g\\n\", x);",
    "  else printf(\"%d %d\\n\", DataType(x), x);",
    "}",
]


class Item:
    """One check: its forms (name, description, script lines, expected output line)."""
    __slots__ = ("forms", "chunk")

    def lines(self):
        return [line for _, _, lines, _ in self.forms for line in lines]


def build_scripts(seed, count):
    gen = Gen(seed)
    scripts = []  # (text, [items], expected lines as (item, form))
    made = 0
    while made < count:
        glob = Globals(gen)
        lines = list(glob.setup) + PRELUDE
        items = []
        chunk_calls = []
        n_script = min(PER_SCRIPT, count - made)
        c_index = 0
        done = 0
        while done < n_script:
            ch = Chunk(gen, glob)
            body = ["  " + s for s in ch.setup]
            fresh = 0
            for _ in range(min(PER_CHUNK, n_script - done)):
                it = Item()
                it.chunk = (glob, ch)
                depth = gen.r.choice([1, 2, 2, 3, 3, 4])
                if gen.chance(0.15):
                    st = statement_item(ch, depth - 1)
                    if st is None:
                        continue
                    fast, general, exp = st
                    it.forms = [("fast", " ".join(fast), fast, exp),
                                ("general", " ".join(general), general, exp)]
                else:
                    e = ch.expr(depth)
                    exp = show_line(e.t, e.v)
                    it.forms = [("fast", e.d, ["show(%s);" % e.d], exp),
                                ("general", e.g, ["show(%s);" % e.g], exp)]
                    if gen.chance(0.3):
                        # assigned to a new local: the right operand is
                        # evaluated inside the general evaluator's assignment
                        fresh += 1
                        lines3 = ["r%d = %s;" % (fresh, e.d), "show(r%d);" % fresh]
                        it.forms.append(("assigned", " ".join(lines3), lines3, exp))
                body += ["  " + s for s in it.lines()]
                items.append(it)
                done += 1
            name = "chunk%d" % c_index
            lines.append("%s(p0, p1, p2, p3) {" % name)
            lines += body
            lines.append("}")
            chunk_calls.append("  %s(%s);" % (name, ch.args))
            c_index += 1
        lines.append("main() {")
        lines += chunk_calls
        lines.append("  return 0;")
        lines.append("}")
        scripts.append(("\n".join(lines) + "\n", items))
        made += n_script
    return scripts


def reproducer(item):
    glob, ch = item.chunk
    lines = list(glob.setup) + PRELUDE + ["chunk0(p0, p1, p2, p3) {"]
    lines += ["  " + s for s in ch.setup]
    lines += ["  " + s for s in item.lines()]
    lines += ["}", "main() {", "  chunk0(%s);" % ch.args, "  return 0;", "}"]
    return "\n".join(lines) + "\n"

# ---- statement programs ---------------------------------------------------------
#
# Random function bodies over integer places of every lvalue form (locals,
# parameters passed by reference, globals, array elements, structure
# members, elements of a member, members of an element, a view, rows of a
# two-dimensional array, elements at a computed index): assignments and
# compound assignments, if and else, while, for and do loops with break and
# continue, switch with fall-through, goto forward and backward (to labels of
# the function's own statement list, also out of loops and switches),
# recursion and arguments passed by reference or as copies.  Expressions
# have effects of their own: assignments and steps inside them, and calls of
# functions that change their arguments (also through a structure's member
# or an array's element).  The model below runs the same tree in Python and
# gives the lines the program must print.
#
# The model keeps the rule of the value stack: an operand that is an lvalue
# (a place) is held as a reference and read only when its operator applies,
# after the operands to its right were evaluated; so are the arguments a
# call passes by reference, read when the callee reads them.  An
# assignment's value is its left operand (still a place), as is the chosen
# branch of ?: and the right side of a comma.

PROG_ITEMS = 1000    # programs per run (--programs)
PROG_HELPERS = [
    "rec(n, a) {",
    "  if (n <= 0) return a;",
    "  return rec(n - 1, (a * 3 + n) % 1000003);",
    "}",
    "bump(x, d) {",
    "  x += d;",
    "  return x * 2;",
    "}",
    "swap2(x, y) {",
    "  t = x; x = y; y = t;",
    "}",
    "mset(x, d) {",
    "  x.a += d;",
    "  return x.a;",
    "}",
    "eset(x, i, d) {",
    "  x[i] += d;",
    "  return x[i] - 1;",
    "}",
]

# The places: canonical key -> the texts that name it (aliases: a parameter
# passed the global by reference, a view q = a + 1).
PLACE_TEXTS = {
    "v0": ["v0"], "v1": ["v1"], "v2": ["v2"], "v3": ["v3"],
    "s.a": ["s.a"], "s.b": ["s.b"],
    "a[0]": ["a[0]", "q[-1]"], "a[1]": ["a[1]", "q[0]"], "a[2]": ["a[2]", "q[1]"],
    "a[3]": ["a[3]", "q[2]"],
    "g0": ["g0"], "g1": ["g1", "p0"],
    "gs.a": ["gs.a", "ps.a"],
    "ga[0]": ["ga[0]", "pa[0]"], "ga[1]": ["ga[1]", "pa[1]"], "ga[2]": ["ga[2]", "pa[2]"],
    "s.c[0]": ["s.c[0]"], "s.c[1]": ["s.c[1]"],
    "sa[0].a": ["sa[0].a"], "sa[1].a": ["sa[1].a"],
    "m[0][1]": ["m[0][1]"], "m[1][0]": ["m[1][0]"],
}
PLACE_KEYS = list(PLACE_TEXTS)
# Structures mset can be given (by reference): text -> the key of its .a
STRUCT_ARGS = {"s": "s.a", "gs": "gs.a", "ps": "gs.a", "sa[0]": "sa[0].a", "sa[1]": "sa[1].a"}
# Arrays eset can be given: text -> (key format, valid indices)
ARRAY_ARGS = {"a": ("a[%d]", 0, 3), "q": ("a[%d]", -1, 2, 1), "ga": ("ga[%d]", 0, 2),
              "pa": ("ga[%d]", 0, 2), "s.c": ("s.c[%d]", 0, 1)}


def model_rec(n, a):
    while n > 0:
        a = binop("%", "i", s32(a * 3 + n), "i", 1000003)[1]
        n -= 1
    return a


class GotoSignal(Exception):
    def __init__(self, label):
        self.label = label


class LoopSignal(Exception):
    def __init__(self, kind):
        self.kind = kind  # "break" or "continue"


def rd(env, r):
    """The value of an evaluated operand: a place is read now."""
    return env[r[1]] if r[0] == "p" else r[1]


def val(v):
    return ("v", v)


class Program:
    """A generated function body: text lines, and a model that runs it."""

    COMPOUND = ["=", "+=", "-=", "*=", "^=", "|=", "&="]

    def __init__(self, gen):
        self.r = gen.r
        self.gen = gen
        self.counters = 0
        self.labels = 0
        self.temps = 0

    def temp(self, env, v):
        """A fresh place holding a copy (an argument passed by value)."""
        self.temps += 1
        k = "$t%d" % self.temps
        env[k] = v
        return k

    # places: (text, evaluate(env) -> ("p", key))
    def place(self, depth):
        r = self.r
        if depth > 0 and r.random() < 0.12:
            # an element at a computed index: the index is read when the
            # element is taken, the element when its operator applies
            i, fi = self.expr(depth - 1)
            if r.random() < 0.5:
                return "a[(%s) & 3]" % i, (lambda env: ("p", "a[%d]" % (rd(env, fi(env)) & 3)))
            return "q[((%s) & 1) - 1]" % i, (
                lambda env: ("p", "a[%d]" % ((rd(env, fi(env)) & 1))))
        key = r.choice(PLACE_KEYS)
        return r.choice(PLACE_TEXTS[key]), (lambda env, k=key: ("p", k))

    # expressions: (text, evaluate(env) -> ("p", key) or ("v", value))
    def expr(self, depth):
        r = self.r
        k = r.random()
        if depth <= 0 or k < 0.22:
            if r.random() < 0.35:
                v = r.choice([0, 1, 2, 3, 5, 7, 10, 100, 1000, 65536, 0x7FFFFFFF])
                return str(v), (lambda env, v=v: val(v))
            return self.place(depth)
        if k < 0.29:
            t, f = self.expr(depth - 1)
            op = r.choice(["-", "!", "~"])
            g = {"-": lambda x: s32(-x), "!": lambda x: int(x == 0), "~": lambda x: s32(~x)}[op]
            return "%s(%s)" % (op, t), (lambda env: val(g(rd(env, f(env)))))
        if k < 0.33:
            n = r.randrange(0, 5)
            t, f = self.expr(depth - 1)
            return "rec(%d, %s)" % (n, t), (lambda env: val(model_rec(n, rd(env, f(env)))))
        if k < 0.39:
            c, fc = self.expr(depth - 1)
            x, fx = self.expr(depth - 1)
            y, fy = self.expr(depth - 1)
            return "((%s) ? (%s) : (%s))" % (c, x, y), (
                lambda env: fx(env) if rd(env, fc(env)) else fy(env))
        if k < 0.42:
            a, fa = self.expr(depth - 1)
            b, fb = self.expr(depth - 1)

            def comma(env):
                fa(env)
                return fb(env)
            return "(%s, %s)" % (a, b), comma
        if k < 0.55:
            return self.effect(depth)
        op = r.choice(["+", "-", "*", "&", "^", "|", "<<", ">>", "==", "!=", "<", "<=", ">",
                       ">=", "&&", "||", "%", "/"])
        a, fa = self.expr(depth - 1)
        if op in ("%", "/", "<<", ">>"):
            d = r.choice([1, 2, 3, 7, 10, 1000] if op in ("%", "/") else [0, 1, 3, 31, 32, 33])
            return "(%s) %s %d" % (a, op, d), (
                lambda env: val(binop(op, "i", rd(env, fa(env)), "i", d)[1]))
        if r.random() < 0.3:
            # a right operand that changes what the left one names
            b, fb = self.effect(depth - 1, target=a)
        else:
            b, fb = self.expr(depth - 1)
        if op == "&&":
            return "(%s) && (%s)" % (a, b), (
                lambda env: val(int(bool(rd(env, fa(env))) and bool(rd(env, fb(env))))))
        if op == "||":
            return "(%s) || (%s)" % (a, b), (
                lambda env: val(int(bool(rd(env, fa(env))) or bool(rd(env, fb(env))))))

        def apply(env):
            ra = fa(env)
            rb = fb(env)
            return val(binop(op, "i", rd(env, ra), "i", rd(env, rb))[1])
        return "(%s) %s (%s)" % (a, op, b), apply

    def effect(self, depth, target=None):
        """An expression that changes a place: an assignment, a step or a
        call that changes its argument.  With `target` (a text), the place
        is that text when it names one."""
        r = self.r
        if target is not None and target in {t for ts in PLACE_TEXTS.values() for t in ts}:
            key = next(k for k, ts in PLACE_TEXTS.items() if target in ts)
            pt, fp = r.choice(PLACE_TEXTS[key]), (lambda env, k=key: ("p", k))
        else:
            pt, fp = self.place(depth)
        k = r.random()
        if k < 0.4:
            op = r.choice(self.COMPOUND)
            e, fe = self.expr(depth - 1) if depth > 0 else (str(r.randrange(1, 9)), None)
            if fe is None:
                fe = (lambda env, v=int(e): val(v))

            def assign(env):
                key = fp(env)[1]
                v = rd(env, fe(env))
                env[key] = v if op == "=" else binop(op[0], "i", env[key], "i", v)[1]
                return ("p", key)
            return "(%s %s %s)" % (pt, op, e), assign
        if k < 0.6:
            d = r.choice([1, -1])
            sign = "++" if d == 1 else "--"
            if r.random() < 0.5:
                def post(env):
                    key = fp(env)[1]
                    old = env[key]
                    env[key] = s32(old + d)
                    return val(old)
                return "(%s%s)" % (pt, sign), post

            def pre(env):
                key = fp(env)[1]
                env[key] = s32(env[key] + d)
                return val(env[key])
            return "(%s%s)" % (sign, pt), pre
        if k < 0.8:
            d = r.randrange(-3, 4)
            copy = r.random() < 0.2
            e, fe = (self.expr(depth - 1) if depth > 0 and r.random() < 0.3
                     else (str(d), (lambda env, v=d: val(v))))

            def bump(env):
                rx = fp(env)
                kx = self.temp(env, env[rx[1]]) if copy else rx[1]
                re = fe(env)
                kd = re[1] if re[0] == "p" else self.temp(env, re[1])
                env[kx] = s32(env[kx] + env[kd])
                return val(s32(env[kx] * 2))
            return "bump(%s%s, %s)" % ("=" if copy else "", pt, e), bump
        if k < 0.9:
            st = r.choice(list(STRUCT_ARGS))
            key = STRUCT_ARGS[st]
            d = r.randrange(-3, 4)

            def mset(env):
                env[key] = s32(env[key] + d)
                return val(env[key])
            return "mset(%s, %d)" % (st, d), mset
        at = r.choice(list(ARRAY_ARGS))
        spec = ARRAY_ARGS[at]
        i = r.randrange(spec[1], spec[2] + 1)
        key = spec[0] % (i + (spec[3] if len(spec) > 3 else 0))
        d = r.randrange(-3, 4)

        def eset(env):
            env[key] = s32(env[key] + d)
            return val(s32(env[key] - 1))
        return "eset(%s, %d, %d)" % (at, i, d), eset

    def cond(self):
        t, f = self.expr(2)
        return t, (lambda env: rd(env, f(env)))

    # statements: (lines, run(env, out))
    def stmt(self, depth, in_loop):
        r = self.r
        k = r.random()
        if depth <= 0 or k < 0.35:
            return self.simple(in_loop)
        if k < 0.5:
            c, fc = self.cond()
            a = self.block(depth - 1, in_loop)
            if r.random() < 0.5:
                b = self.block(depth - 1, in_loop)
                lines = ["if (%s) {" % c] + indent(a[0]) + ["} else {"] + indent(b[0]) + ["}"]
                return lines, (lambda env: a[1](env) if fc(env) else b[1](env))
            lines = ["if (%s) {" % c] + indent(a[0]) + ["}"]
            return lines, (lambda env: a[1](env) if fc(env) else None)
        if k < 0.8:
            return self.loop(depth, r.choice(["while", "for", "do"]))
        return self.switch(depth, in_loop)

    def simple(self, in_loop):
        r = self.r
        k = r.random()
        if in_loop and k < 0.12:
            c, fc = self.cond()
            kind = r.choice(["break", "continue"])

            def run(env):
                if fc(env):
                    raise LoopSignal(kind)
            return ["if (%s) %s;" % (c, kind)], run
        if k < 0.2:
            p, fp = self.place(1)
            return ['printf("%%d\\n", %s);' % p], (
                lambda env: env["$out"].append(str(rd(env, fp(env)))))
        if k < 0.26:
            # a builtin's arguments: lvalues are read when printf reads them
            a, fa = self.expr(2)
            b, fb = self.expr(2)

            def run(env):
                ra = fa(env)
                rb = fb(env)
                env["$out"].append("%d %d" % (rd(env, ra), rd(env, rb)))
            return ['printf("%%d %%d\\n", %s, %s);' % (a, b)], run
        if k < 0.32:
            # by reference, as a copy, and an expression argument
            p = r.choice(["v0", "v1", "s.a", "a[2]", "q[0]", "p0", "ps.a", "s.c[1]", "sa[1].a"])
            key = next(kk for kk, ts in PLACE_TEXTS.items() if p in ts)
            d = r.randrange(-3, 4)
            mode = r.choice(["", "=", "+0"])
            arg = {"": p, "=": "=" + p, "+0": p + " + 0"}[mode]

            def run(env):
                x = s32(env[key] + d)
                if mode == "":
                    env[key] = x
                env["v3"] = s32(x * 2)
            return ["v3 = bump(%s, %d);" % (arg, d)], run
        if k < 0.35:
            def run(env):
                env["v0"], env["v1"] = env["v1"], env["v0"]
            return ["swap2(v0, v1);"], run
        if k < 0.43:
            e, fe = self.effect(2)
            return ["%s;" % e], (lambda env: fe(env))
        p, fp = self.place(1)
        if k < 0.5:
            op = r.choice(["++", "--"])
            d = 1 if op == "++" else -1

            def run(env):
                key = fp(env)[1]
                env[key] = s32(env[key] + d)
            return ["%s%s;" % (p, op) if r.random() < 0.5 else "%s%s;" % (op, p)], run
        op = r.choice(self.COMPOUND)
        t, f = self.expr(2)

        def run(env):
            key = fp(env)[1]
            v = rd(env, f(env))
            env[key] = v if op == "=" else binop(op[0], "i", env[key], "i", v)[1]
        return ["%s %s %s;" % (p, op, t)], run

    def block(self, depth, in_loop):
        items = [self.stmt(depth, in_loop) for _ in range(self.r.randrange(1, 4))]
        lines = [l for it in items for l in it[0]]

        def run(env):
            for it in items:
                it[1](env)
        return lines, run

    def loop(self, depth, kind):
        c = "c%d" % self.counters
        self.counters += 1
        n = self.r.randrange(0, 5)
        body = self.block(depth - 1, True)

        def run(env):
            env[c] = 0
            while True:
                if kind != "do" and not env[c] < n:
                    break
                env[c] += 1
                try:
                    body[1](env)
                except LoopSignal as s:
                    if s.kind == "break":
                        break
                if kind == "do" and not env[c] < n:
                    break
            env["$out"].append("%s %d" % (c, env[c]))
        after = ['printf("%s %%d\\n", %s);' % (c, c)]
        if kind == "while":
            lines = ["%s = 0;" % c, "while (%s < %d) {" % (c, n), "  %s++;" % c]
            lines += indent(body[0]) + ["}"]
        elif kind == "for":
            # the counter steps at the start of the body, as in the others
            lines = ["for (%s = 0; %s < %d; ) {" % (c, c, n), "  %s++;" % c]
            lines += indent(body[0]) + ["}"]
        else:
            lines = ["%s = 0;" % c, "do {", "  %s++;" % c] + indent(body[0]) + ["} while (%s < %d);" % (c, n)]
        return lines + after, run

    def switch(self, depth, in_loop):
        # (a break in an arm leaves the switch: the arms hold no break or
        # continue of an enclosing loop)
        r = self.r
        t, f = self.expr(1)
        ncase = r.randrange(1, 4)
        values = r.sample(range(-1, 5), ncase)
        arms = []  # (label value or None for default, block, ends with break)
        for v in values:
            arms.append((v, self.block(depth - 1, False), r.random() < 0.6))
        if r.random() < 0.6:
            arms.insert(r.randrange(len(arms) + 1), (None, self.block(depth - 1, False), r.random() < 0.5))
        lines = ["switch ((%s) %% 4) {" % t]
        for v, b, brk in arms:
            lines.append("  case %d:" % v if v is not None else "  default:")
            lines += indent(indent(b[0]))
            if brk:
                lines.append("    break;")
        lines.append("}")

        def run(env):
            x = binop("%", "i", rd(env, f(env)), "i", 4)[1]
            start = next((i for i, a in enumerate(arms) if a[0] == x), None)
            if start is None:
                start = next((i for i, a in enumerate(arms) if a[0] is None), None)
            if start is None:
                return
            for v, b, brk in arms[start:]:
                b[1](env)
                if brk:
                    return
        return lines, run

    def function(self):
        """Top-level statements with labels and gotos between them."""
        r = self.r
        top = []  # (kind, lines, run, label)
        for _ in range(r.randrange(3, 7)):
            lines, run = self.stmt(2, False)
            top.append(("stmt", lines, run))
        # a forward goto: from a guarded statement to a later label
        if len(top) >= 2 and r.random() < 0.7:
            i = r.randrange(len(top) - 1)
            j = r.randrange(i + 1, len(top))
            lab = "L%d" % self.labels
            self.labels += 1
            c, fc = self.cond()
            top.insert(i, ("goto", ["if (%s) goto %s;" % (c, lab)], fc, lab))
            top.insert(j + 1, ("label", [lab.lower() + ":"], None, lab))
        # a backward goto guarded by a counter set at the start
        if r.random() < 0.5:
            lab = "B%d" % self.labels
            self.labels += 1
            cnt = "c%d" % self.counters
            self.counters += 1
            n = r.randrange(1, 4)
            i = r.randrange(len(top) + 1)
            top.insert(i, ("label", [lab + ":"], None, lab))
            top.insert(i + 1, ("step", ["%s++;" % cnt], cnt, None))
            j = r.randrange(i + 2, len(top) + 1)
            top.insert(j, ("back", ["if (%s < %d) goto %s;" % (cnt, n, lab)], (cnt, n), lab))
            top.insert(0, ("init", ["%s = 0;" % cnt], cnt, None))
        lines = [l for e in top for l in e[1]]

        def run(env):
            pos = 0
            steps = 0
            while pos < len(top):
                steps += 1
                if steps > 10000:
                    raise Invalid()
                kind = top[pos][0]
                e = top[pos]
                try:
                    if kind == "stmt":
                        e[2](env)
                    elif kind == "goto":
                        if e[2](env):
                            raise GotoSignal(e[3])
                    elif kind == "init":
                        env[e[2]] = 0
                    elif kind == "step":
                        env[e[2]] += 1
                    elif kind == "back":
                        if env[e[2][0]] < e[2][1]:
                            raise GotoSignal(e[3])
                    pos += 1
                except GotoSignal as g:
                    pos = next(i for i, x in enumerate(top) if x[0] == "label" and x[3] == g.label)
        return lines, run


def indent(lines):
    return ["  " + l for l in lines]


def place_setup(init):
    """Statements that give every place its first value."""
    t = lambda k: int_text(init[k])
    lines = ["v%d = %s;" % (i, t("v%d" % i)) for i in range(4)]
    lines.append("a = {%s};" % ", ".join(t("a[%d]" % i) for i in range(4)))
    lines.append("q = a + 1;")
    lines.append("s.a = %s; s.b = %s;" % (t("s.a"), t("s.b")))
    lines.append("s.c = {%s, %s};" % (t("s.c[0]"), t("s.c[1]")))
    lines.append("sa[1].a = %s; sa[0].a = %s;" % (t("sa[1].a"), t("sa[0].a")))
    lines.append("m = {{0, %s}, {%s, 0}};" % (t("m[0][1]"), t("m[1][0]")))
    lines.append("g0 = %s; p0 = %s; ps.a = %s;" % (t("g0"), t("g1"), t("gs.a")))
    lines.append("pa[0] = %s; pa[1] = %s; pa[2] = %s;" % (t("ga[0]"), t("ga[1]"), t("ga[2]")))
    return lines


def build_programs(seed, count=PROG_ITEMS):
    """(script text, expected output lines) with `count` programs."""
    gen = Gen(seed ^ 0x5EED)
    funcs = []
    expected = []
    calls = []
    for n in range(count):
        for _ in range(20):
            p = Program(gen)
            lines, run = p.function()
            init = {q: gen.value("i") for q in PLACE_KEYS}
            env = dict(init)
            env["$out"] = []
            try:
                run(env)
            except (Invalid, DivZero, RecursionError):
                continue
            break
        else:
            continue
        final = ['printf("%s\\n", %s);' % (" ".join(["%d"] * len(PLACE_KEYS)),
                                          ", ".join(PLACE_KEYS))]
        env_out = env["$out"] + [" ".join(str(env[q]) for q in PLACE_KEYS)]
        mark = ['printf("== prog%d\\n");' % n]
        funcs.append(("prog%d(p0, ps, pa) {" % n, indent(mark + place_setup(init) + lines + final)))
        expected.append(("prog%d" % n, env_out, lines))
        calls.append("  prog%d(g1, gs, ga);" % n)
    text = ["g0 = 0; g1 = 0; gs.a = 0; ga = {0, 0, 0};"] + PROG_HELPERS
    for head, body in funcs:
        text += [head] + body + ["}"]
    text += ["main() {"] + calls + ["  return 0;", "}"]
    return "\n".join(text) + "\n", expected

# ---- expected failures -------------------------------------------------------------

DIV0 = "Cannot divide by zero."
FLOAT81 = "Operation not valid with floating-point number."
ERROR_CASES = [
    ("x = 7; y = 0; show(x / y);", DIV0),
    ("x = -7; y = 0; show(x % y);", DIV0),
    ("show(7 / 0);", DIV0),
    ("b = byte(9); z = byte(0); show(b / z);", DIV0),
    ("b = byte(9); z = byte(0); show(b % z);", DIV0),
    ("f = 1.0; show(f / 0.0);", DIV0),
    ("f = 1.0; z = -0.0; show(f / z);", DIV0),
    ("f = 1.0; z = 0; show(f / z + 1);", DIV0),
    ("a = {0, 5}; show(a[1] / a[0]);", DIV0),
    ("x = 7; show(id(x) / id(0));", DIV0),
    ("x = 7; show(id(x) % id(0));", DIV0),
    ("f = 2.5; show(id(f) / id(0.0));", DIV0),
    ("t = 5; t /= 0;", DIV0),
    ("t = 5; y = 0; t %= y;", DIV0),
    ("t = 5.5; t /= 0.0;", DIV0),
    ("t = 5; (t) /= id(0);", DIV0),
    ("s.x = 5; s.x %= 0;", DIV0),
    ("f = 3.5; show(f % 2);", FLOAT81),
    ("f = 3.5; show(1 & f);", FLOAT81),
    ("f = 3.5; show(f << 1);", FLOAT81),
    ("show(id(2.5) | id(1));", FLOAT81),
    ("show(id(1) >> id(2.5));", FLOAT81),
    ("t = 1.5; t |= 1;", FLOAT81),
    ("t = 3; t %= 1.5;", FLOAT81),
    ("t = 3; (t) ^= id(1.5);", FLOAT81),
]


def error_script(code):
    return "\n".join(PRELUDE + ["main() {", '  printf("start\\n");', "  " + code,
                                '  printf("end\\n");', "  return 0;", "}"]) + "\n"

# ---- running ------------------------------------------------------------------------


def run(tolva, directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write(text)
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if k in os.environ:
            env[k] = os.environ[k]
    p = subprocess.run([tolva, name], cwd=directory, env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tolva")
    ap.add_argument("--seed", type=int, default=20240611)
    ap.add_argument("--count", type=int, default=4000)
    ap.add_argument("--programs", type=int, default=PROG_ITEMS,
                    help="statement programs to run against the model")
    ap.add_argument("--keep", help="write the scripts into this directory and keep them")
    args = ap.parse_args()
    tolva = os.path.abspath(args.tolva)

    passed = failed = 0
    shown = 0
    first_repro = None
    tmp = None
    if args.keep:
        directory = args.keep
        os.makedirs(directory, exist_ok=True)
    else:
        tmp = tempfile.TemporaryDirectory(prefix="arith_diff.")
        directory = tmp.name

    for n, (text, items) in enumerate(build_scripts(args.seed, args.count)):
        name = "arith%d.qel" % n
        rc, out, err = run(tolva, directory, name, text)
        got = out.split("\n")
        if got and got[-1] == "":
            got.pop()
        pos = 0
        expected_total = sum(len(it.forms) for it in items)
        if rc != 0 or err or len(got) != expected_total:
            print("%s: status %d, %d lines of %d expected; stderr: %s" % (
                name, rc, len(got), expected_total, err.strip().replace("\n", " | ")[:300]))
        for it in items:
            outs = []
            for _ in it.forms:
                outs.append(got[pos] if pos < len(got) else "<missing>")
                pos += 1
            if all(o == f[3] for o, f in zip(outs, it.forms)):
                passed += 1
                continue
            failed += 1
            if first_repro is None:
                first_repro = reproducer(it)
            if shown < SHOW_FAILS:
                shown += 1
                print("MISMATCH in %s, expected %s" % (name, it.forms[0][3]))
                for (form, desc, _, exp), o in zip(it.forms, outs):
                    print("  %-8s %s\n           got %s%s" % (
                        form, desc, o, "" if o == exp else "   <-- wrong"))
                if len(set(outs)) > 1:
                    print("  (the evaluation paths disagree)")

    text, programs = build_programs(args.seed, args.programs)
    rc, out, err = run(tolva, directory, "programs.qel", text)
    sections = {}
    current = None
    for line in out.split("\n"):
        if line.startswith("== prog"):
            current = sections.setdefault(line[3:], [])
        elif current is not None and line:
            current.append(line)
    if rc != 0 or err:
        print("programs.qel: status %d; stderr: %s" % (rc, err.strip().replace("\n", " | ")[:300]))
    for name, want, lines in programs:
        have = sections.get(name, ["<missing>"])
        if have == want:
            passed += 1
            continue
        failed += 1
        if shown < SHOW_FAILS:
            shown += 1
            print("MISMATCH in programs.qel, function %s:" % name)
            for line in lines:
                print("    " + line)
            print("  expected: %s" % " | ".join(want))
            print("  got:      %s" % " | ".join(have))

    for n, (code, message) in enumerate(ERROR_CASES):
        name = "err%d.qel" % n
        rc, out, err = run(tolva, directory, name, error_script(code))
        if rc == 1 and out == "start\n" and message in err:
            passed += 1
            continue
        failed += 1
        if shown < SHOW_FAILS:
            shown += 1
            print("ERROR CASE FAILED: %s" % code)
            print("  expected: status 1, output 'start', message %r" % message)
            print("  got: status %d, output %r, stderr %r" % (rc, out, err.strip()[:200]))

    if first_repro is not None:
        print("---- reproducer of the first mismatch ----")
        print(first_repro, end="")
        print("------------------------------------------")
    print("%d passed, %d failed" % (passed, failed))
    if tmp:
        tmp.cleanup()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
