#!/usr/bin/env python3
"""The editor syntax files recognise every part of real scripts.

usage: editor_syntax.py TOLVA SOURCE_DIR

- The TextMate grammar (editor/textmate/qel.tmLanguage.json) is run by a
  small TextMate tokenizer written here (match, begin/end, captures,
  includes; Python's re takes the grammar's regular expressions as they
  are) over every example in examples/ and every qel block of
  doc/guide.md: each character that is not white space must get a scope.
- Each number form the literal reader takes is one numeric token of the
  grammar, whole, and tolva reads that text as one number of the value
  Python gives it.
- Vim (tools/setup installs it) loads editor/vim with its own file-type
  detection and syntax, and every character that is not white space of the
  same scripts has a syntax group; in a batch file the lines between the
  marker lines are Qel, the marker lines markers and the rest batch code;
  a batch file without the markers stays a plain batch file.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

TOLVA, ROOT = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
GRAMMAR = os.path.join(ROOT, "editor", "textmate", "qel.tmLanguage.json")
VIM_DIR = os.path.join(ROOT, "editor", "vim")


# ---- a small TextMate tokenizer ------------------------------------------

class Grammar:
    def __init__(self, path):
        with open(path) as f:
            self.g = json.load(f)
        self.cache = {}

    def regex(self, text):
        if text not in self.cache:
            self.cache[text] = re.compile(text)
        return self.cache[text]

    def expand(self, patterns, seen=()):
        """The concrete rules (match or begin) of a pattern list, includes
        followed, in order."""
        out = []
        for p in patterns:
            if "include" in p:
                ref = p["include"]
                if ref == "$self":
                    target = {"patterns": self.g["patterns"]}
                else:
                    target = self.g["repository"][ref[1:]]
                if ref in seen:
                    continue  # a rule that includes itself adds nothing new here
                out += self.expand([target], seen + (ref,))
            elif "match" in p or "begin" in p:
                out.append(p)
            else:
                out += self.expand(p.get("patterns", []), seen)
        return out

    def best_match(self, line, pos, stack, first_line):
        """The rule that matches first from `pos` in the state `stack`:
        ("end", rule, m) for the innermost region's end (which wins a tie,
        as in TextMate), else ("rule", rule, m), or None."""
        top = stack[-1] if stack else None
        candidates = [("end", top)] if top else []
        rules = self.expand(top.get("patterns", [])) if top else self.expand(self.g["patterns"])
        candidates += [("rule", r) for r in rules]
        best = None
        for kind, rule in candidates:
            text = rule["end"] if kind == "end" else rule.get("match", rule.get("begin"))
            if not first_line and text.startswith("\\A"):
                continue  # \A: the start of the document
            m = self.regex(text).search(line, pos)
            if m and (best is None or m.start() < best[2].start()):
                best = (kind, rule, m)
        return best

    def scopes_of_lines(self, lines):
        """For each line, a list telling for each character whether some
        scope covers it: a region it lies in, or the match (or capture)
        that took it."""
        stack = []  # the regions (begin/end rules) open
        result = []
        for number, line in enumerate(lines):
            covered = [False] * len(line)
            pos = 0
            for _ in range(10 * len(line) + 10):
                in_named = any(named(r) for r in stack)
                best = self.best_match(line, pos, stack, number == 0)
                if best is None:
                    fill(covered, pos, len(line), in_named)
                    break
                kind, rule, m = best
                s, e = m.span()
                fill(covered, pos, s, in_named)
                if kind == "end":
                    fill(covered, s, e, in_named)
                    mark(covered, rule, m, "endCaptures")
                    stack.pop()
                elif "match" in rule:
                    fill(covered, s, e, in_named)
                    mark(covered, rule, m, "captures")
                else:
                    stack.append(rule)
                    fill(covered, s, e, in_named or named(rule))
                    mark(covered, rule, m, "beginCaptures")
                if e > s:
                    pos = e
                elif kind == "rule" and "match" in rule:
                    # an empty match takes nothing: the character stays as it is
                    fill(covered, s, s + 1, in_named)
                    pos = s + 1
                if pos > len(line):
                    break
            else:
                raise AssertionError("the grammar loops on %r" % line)
            result.append(covered)
        return result

    def tokens(self, line):
        """The top-level tokens of one line: (start, end, scope) of each
        match rule met outside any region (for the number check)."""
        out = []
        pos = 0
        rules = self.expand(self.g["patterns"])
        while pos < len(line):
            best = None
            for rule in rules:
                if "match" not in rule:
                    continue
                m = self.regex(rule["match"]).search(line, pos)
                if m and (best is None or m.start() < best[1].start()):
                    best = (rule, m)
            if best is None:
                break
            rule, m = best
            out.append((m.start(), m.end(), rule.get("name", "")))
            pos = max(m.end(), pos + 1)
        return out


def named(rule):
    return bool(rule.get("name") or rule.get("contentName"))


def fill(covered, s, e, value):
    """Covers covered[s:e] when `value` is set."""
    if value:
        for i in range(max(s, 0), min(e, len(covered))):
            covered[i] = True


def mark(covered, rule, m, captures_key):
    """Covers what a match's rule names: the whole match (a match rule's
    name; a region's name covers its delimiters) and its named captures."""
    if rule.get("name"):
        fill(covered, m.start(), m.end(), True)
    for group, cap in rule.get(captures_key, rule.get("captures", {})).items():
        g = int(group)
        if cap.get("name") and m.start(g) >= 0:
            fill(covered, m.start(g), m.end(g), True)


# ---- the scripts ---------------------------------------------------------

def scripts():
    """(name, text) of every example and every qel block of the guide."""
    out = []
    examples = os.path.join(ROOT, "examples")
    for n in sorted(os.listdir(examples)):
        if n.lower().endswith(".qel"):
            with open(os.path.join(examples, n), encoding="utf-8") as f:
                out.append(("examples/" + n, f.read()))
    with open(os.path.join(ROOT, "doc", "guide.md"), encoding="utf-8") as f:
        guide = f.read()
    for i, m in enumerate(re.finditer(r"^```qel[^\n]*\n(.*?)^```", guide, re.M | re.S)):
        out.append(("guide block %d" % (i + 1), m.group(1)))
    return out


def textmate_coverage(grammar):
    problems = []
    for name, text in scripts():
        lines = text.split("\n")
        for n, (line, covered) in enumerate(zip(lines, grammar.scopes_of_lines(lines)), 1):
            bad = [i for i, c in enumerate(line) if not c.isspace() and not covered[i]]
            if bad:
                problems.append("%s:%d: no scope for %r in %r" % (name, n, line[bad[0]:bad[0] + 10], line))
    return problems


# Every form of number the literal reader takes, and its value.
NUMBERS = [
    ("0", 0), ("10", 10), ("010", 8), ("0777", 511), ("0x1F", 31), ("0XaBc", 0xABC),
    ("0x7fffffff", 0x7FFFFFFF), ("0xFFFFFFFF", -1), ("0x123456789abcdef0", 0x9ABCDEF0 - 2**32),
    ("1.5", 1.5), ("5.", 5.0), (".5", 0.5), ("1e3", 1000.0), ("1E+3", 1000.0), ("2.5e-1", 0.25),
    ("1.e2", 100.0), ("08", 8.0), ("09.5", 9.5), ("123456789012", 2147483647),
]


def number_forms(grammar):
    problems = []
    for text, value in NUMBERS:
        line = "x = %s;" % text
        toks = grammar.tokens(line)
        want = (4, 4 + len(text))
        if not any((s, e) == want and scope.startswith("constant.numeric") for s, e, scope in toks):
            problems.append("grammar: %s is not one number: %r" % (text, toks))
        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        p = subprocess.run([TOLVA, 'x = %s; printf("%%.17g", x * 1.0);' % text], capture_output=True, text=True,
                           env=env, timeout=30)
        if p.returncode != 0 or float(p.stdout) != float(value):
            problems.append("tolva: %s reads as %r (status %d, %r), not %r" % (text, p.stdout, p.returncode,
                                                                              p.stderr, value))
    return problems


# ---- Vim -----------------------------------------------------------------

VIM_CHECK = r'''
let s:out = []
call add(s:out, &filetype)
for s:l in range(1, line('$'))
  let s:text = getline(s:l)
  for s:c in range(1, strlen(s:text))
    if s:text[s:c - 1] !~ '\s'
      call add(s:out, s:l . ' ' . s:c . ' ' . synIDattr(synID(s:l, s:c, 1), 'name'))
    endif
  endfor
endfor
call writefile(s:out, $VIM_OUT)
qall!
'''


def vim_groups(path, workdir):
    """The file type Vim detects for `path` and, for each character that is
    not white space, (line, column, syntax group name)."""
    check = os.path.join(workdir, "check.vim")
    with open(check, "w") as f:
        f.write(VIM_CHECK)
    out = os.path.join(workdir, "groups.txt")
    env = dict(os.environ, VIM_OUT=out, HOME=workdir)
    cmd = ["vim", "-N", "-u", "NONE", "-i", "NONE", "-n", "-es",
           "--cmd", "set rtp^=" + VIM_DIR, "--cmd", "filetype on", "--cmd", "syntax on",
           "-c", "source " + check, path]
    subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    with open(out) as f:
        lines = f.read().splitlines()
    rows = []
    for r in lines[1:]:
        parts = r.split(" ")
        rows.append((int(parts[0]), int(parts[1]), parts[2] if len(parts) > 2 else ""))
    return lines[0], rows


BATCH = """@echo off
rem the batch part runs first
echo starting %1
GOTO TOLVA_EXIT
main(argc, argv)
{
    printf("%s\\n", argc > 1 ? argv[1] : "none");   // qel
}
:TOLVA_EXIT
tolva %0 %1
"""


def vim_checks():
    if not shutil.which("vim"):
        return ["vim is missing (Debian package vim; tools/setup installs it)"]
    problems = []
    with tempfile.TemporaryDirectory() as d:
        for name, text in scripts():
            path = os.path.join(d, "script.qel")
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            ft, rows = vim_groups(path, d)
            if ft != "qel":
                problems.append("vim: %s has file type %r" % (name, ft))
                continue
            lines = text.split("\n")
            for line, col, group in rows:
                if not group:
                    problems.append("vim: %s:%d: no group at %r" % (name, line, lines[line - 1][col - 1:col + 9]))
                    break
        path = os.path.join(d, "RUN.BAT")
        with open(path, "w") as f:
            f.write(BATCH)
        ft, rows = vim_groups(path, d)
        if ft != "qelbat":
            problems.append("vim: a batch file with a Qel section has file type %r" % ft)
        for line, col, group in rows:
            want = "marker" if line in (4, 9) else "qel" if 5 <= line <= 8 else "batch"
            got = ("marker" if group == "qelBatchMarker" else
                   "qel" if group.startswith("qel") and group != "qelBatchSection" else "batch")
            if want != got:
                problems.append("vim: batch line %d column %d is %r" % (line, col, group))
                break
        plain = os.path.join(d, "plain.bat")
        with open(plain, "w") as f:
            f.write("@echo off\necho no qel here\n")
        ft, _ = vim_groups(plain, d)
        if ft != "dosbatch":
            problems.append("vim: a batch file without markers has file type %r" % ft)
    return problems


def main():
    grammar = Grammar(GRAMMAR)
    failed = 0
    for what, check in (("TextMate: every part of the scripts has a scope", lambda: textmate_coverage(grammar)),
                        ("TextMate and tolva: every number form is one number", lambda: number_forms(grammar)),
                        ("Vim: file types, every part of the scripts has a group", vim_checks)):
        problems = check()
        if problems:
            failed += 1
            print("FAIL %s" % what)
            for p in problems[:20]:
                print("     " + p)
        else:
            print("ok   %s" % what)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
