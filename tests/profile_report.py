#!/usr/bin/env python3
"""Checks the profiler: the report and the folded call stacks that
TOLVA_PROFILE=FILE makes a run write, and tools/flamegraph.py.

usage: profile_report.py TOLVA SOURCE_DIR

Times depend on the machine, so only the report's form, its names, call
and run counts, places and the order of its rows are checked, and of the
times only what holds for any clock (own <= total, shares of at most 100%).
The folded stacks are checked path by path.  Also: the report after an
error and after exit(), paths cut below 256 calls, the setting read once
at start-up, a profiled run printing what an unprofiled one prints (every
example), and the flame graph drawn from folded stacks.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

TOLVA = ""
SOURCE = ""
FAILURES = []

FUNCTION_ROW = re.compile(r"^ *(\d+) +(\d+\.\d{3}) +(\d+\.\d)% +(\d+\.\d{3})  (\S+) +(\S.*)$")
LINE_ROW = re.compile(r"^ *(\d+) +(\d+\.\d{3}) +(\d+\.\d)% +(\d+\.\d{3})  (\S+):(\d+)$")
HEADER = re.compile(r"^tolva profile: (\d+) script functions?, (\d+) builtins? and (\d+) lines? run "
                    r"in \d+\.\d{3} ms$")


def check(cond, what):
    if not cond:
        FAILURES.append(what)
    return cond


def run(workdir, args, profile="p.txt", stdin="", env_extra=None):
    env = {"PATH": os.path.dirname(os.path.abspath(TOLVA)) + ":/usr/bin:/bin", "LC_ALL": "C"}
    if profile is not None:
        env["TOLVA_PROFILE"] = profile
    env.update(env_extra or {})
    return subprocess.run([TOLVA] + args, cwd=workdir, input=stdin.encode(), env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)


def read_report(path):
    """(header match, function rows, line rows, lines section title) of a report."""
    with open(path, encoding="latin-1") as f:
        text = f.read().splitlines()
    header = HEADER.match(text[0]) if text else None
    functions, lines, title = [], [], ""
    section = None
    for line in text[1:]:
        if line.startswith("Functions by own time"):
            section = "f"
        elif line.startswith("Lines"):
            section, title = "l", line
        elif section == "f" and FUNCTION_ROW.match(line):
            m = FUNCTION_ROW.match(line)
            functions.append({"calls": int(m[1]), "own": float(m[2]), "share": float(m[3]),
                              "total": float(m[4]), "name": m[5], "where": m[6].strip()})
        elif section == "l" and LINE_ROW.match(line):
            m = LINE_ROW.match(line)
            lines.append({"runs": int(m[1]), "own": float(m[2]), "share": float(m[3]),
                          "total": float(m[4]), "file": m[5], "line": int(m[6])})
    return header, functions, lines, title


def read_folded(path):
    """{path: microseconds} of a folded file; every line must be 'path number'."""
    stacks = {}
    with open(path, encoding="latin-1") as f:
        for n, line in enumerate(f, 1):
            m = re.match(r"^(\S+) (\d+)\n$", line)
            if check(m, f"{path}:{n}: not 'path number': {line!r}"):
                check(m[1] not in stacks, f"{path}:{n}: path twice: {m[1]}")
                stacks[m[1]] = int(m[2])
    return stacks


def check_times(name, rows):
    for r in rows:
        check(r["own"] <= r["total"] + 0.0015, f"{name}: own above total in {r}")
    check(sum(r["share"] for r in rows) <= 100.0 + 0.05 * len(rows), f"{name}: shares above 100%")
    owns = [r["own"] for r in rows]
    check(owns == sorted(owns, reverse=True), f"{name}: rows not by own time: {owns}")


def write(workdir, name, text):
    with open(os.path.join(workdir, name), "w") as f:
        f.write(text)


PROGRAM = """\
fib(n)
{
    if (n < 2)
        return n;
    return fib(n - 1) + fib(n - 2);
}

by_value(a, b) { return a - b; }

main()
{
    printf("%d\\n", fib(10));
    for (i = 0; i < 30; i++)
        a[i] = (i * 7) % 30;
    qsort(a, 30, "by_value");
    total = 0;
    for (i = 0; i < 30; i++) {
        total += a[i];
    }
    printf("%d\\n", total);
    return 0;
}
"""


def test_report(workdir):
    """Every function and builtin called, every line run, the call paths."""
    write(workdir, "prog.qel", PROGRAM)
    plain = run(workdir, ["prog.qel"], profile=None)
    r = run(workdir, ["prog.qel"])
    check((r.returncode, r.stdout, r.stderr) == (plain.returncode, plain.stdout, plain.stderr),
          f"report: the profiled run printed {r.stdout!r} {r.stderr!r}, status {r.returncode}")
    check(r.stdout == b"55\n435\n", f"report: output {r.stdout!r}")
    header, functions, lines, title = read_report(os.path.join(workdir, "p.txt"))
    if not check(header, "report: no header line"):
        return
    check(header.groups() == ("4", "2", "13"), f"report: header counts {header.groups()}")
    got = {f["name"]: (f["calls"], f["where"]) for f in functions}
    comparisons = got.get("by_value", (0, ""))[0]
    check(comparisons >= 29, f"report: by_value called {comparisons} times")
    want = {"fib": (177, "prog.qel:2"), "by_value": (comparisons, "prog.qel:8"),
            "main": (1, "prog.qel:11"), "_GlobalInitialization": (1, "prog.qel"),
            "printf": (2, "builtin"), "qsort": (1, "builtin")}
    check(got == want, f"report: functions {got}")
    check_times("report functions", functions)
    by_name = {f["name"]: f for f in functions}
    if "main" in by_name and "fib" in by_name:
        check(by_name["main"]["total"] + 0.0015 >= by_name["fib"]["total"], "report: fib's total above main's")
    check(title.startswith("Lines by own time, the first 13 of 13"), f"report: lines title {title!r}")
    runs = {l["line"]: l["runs"] for l in lines}
    want_runs = {3: 177, 4: 89, 5: 88, 8: comparisons, 12: 1, 13: 1, 14: 30, 15: 1, 16: 1, 17: 1,
                 18: 30, 20: 1, 21: 1}
    check(runs == want_runs, f"report: line runs {runs}")
    check({l["file"] for l in lines} == {"prog.qel"}, "report: line files")
    check_times("report lines", lines)

    stacks = read_folded(os.path.join(workdir, "p.txt.folded"))
    want_paths = {"_GlobalInitialization", "main", "main;printf", "main;qsort", "main;qsort;by_value"}
    want_paths |= {"main" + ";fib" * k for k in range(1, 11)}
    check(set(stacks) == want_paths, f"report: folded paths {sorted(stacks)}")


def test_twenty_lines(workdir):
    """Only the 20 lines with the most own time are listed."""
    body = "".join(f"    x{i} = {i};\n" for i in range(25))
    write(workdir, "many.qel", "main()\n{\n" + body + "}\n")
    r = run(workdir, ["many.qel"])
    check(r.returncode == 0 and r.stderr == b"", f"twenty: run {r}")
    header, functions, lines, title = read_report(os.path.join(workdir, "p.txt"))
    check(title.startswith("Lines by own time, the first 20 of 25"), f"twenty: title {title!r}")
    check(len(lines) == 20, f"twenty: {len(lines)} lines listed")
    check(all(3 <= l["line"] <= 27 and l["runs"] == 1 for l in lines), f"twenty: rows {lines}")
    check(len({l["line"] for l in lines}) == 20, "twenty: a line listed twice")


def test_error(workdir):
    """An error ends the run in the middle of calls: they are closed then."""
    write(workdir, "err.qel", """\
down(n)
{
    if (n == 0)
        x = 1 / n;
    return down(n - 1);
}

main() { printf("start\\n"); down(3); printf("not reached\\n"); }
""")
    plain = run(workdir, ["err.qel"], profile=None)
    r = run(workdir, ["err.qel"])
    check(r.returncode == 1 and r.stdout == b"start\n", f"error: run {r}")
    check(r.stderr == plain.stderr and b"Cannot divide by zero." in r.stderr and
          b'Error near: File "err.qel", Line Number 4' in r.stderr, f"error: report {r.stderr!r}")
    header, functions, lines, title = read_report(os.path.join(workdir, "p.txt"))
    got = {f["name"]: f["calls"] for f in functions}
    check(got == {"down": 4, "main": 1, "printf": 1, "_GlobalInitialization": 1}, f"error: functions {got}")
    runs = {l["line"]: l["runs"] for l in lines}
    check(runs == {3: 4, 4: 1, 5: 3, 8: 2}, f"error: line runs {runs}")
    check_times("error functions", functions)
    stacks = read_folded(os.path.join(workdir, "p.txt.folded"))
    check(set(stacks) == {"_GlobalInitialization", "main", "main;printf", "main;down", "main;down;down",
                          "main;down;down;down", "main;down;down;down;down"}, f"error: paths {sorted(stacks)}")


def test_exit(workdir):
    """exit() in a function; the atexit function runs as a call of its own."""
    write(workdir, "ex.qel", """\
cleanup() { printf("bye\\n"); }
leave() { exit(3); }
main() { atexit("cleanup"); leave(); }
""")
    r = run(workdir, ["ex.qel"])
    check(r.returncode == 3 and r.stdout == b"bye\n" and r.stderr == b"", f"exit: run {r}")
    header, functions, lines, title = read_report(os.path.join(workdir, "p.txt"))
    got = {f["name"]: (f["calls"], f["where"]) for f in functions}
    check(got == {"cleanup": (1, "ex.qel:1"), "leave": (1, "ex.qel:2"), "main": (1, "ex.qel:3"),
                  "_GlobalInitialization": (1, "ex.qel"), "atexit": (1, "builtin"),
                  "exit": (1, "builtin"), "printf": (1, "builtin")}, f"exit: functions {got}")
    stacks = read_folded(os.path.join(workdir, "p.txt.folded"))
    check(set(stacks) == {"_GlobalInitialization", "main", "main;atexit", "main;leave", "main;leave;exit",
                          "cleanup", "cleanup;printf"}, f"exit: paths {sorted(stacks)}")


def test_deep(workdir):
    """Paths deeper than 256 calls are cut, the rest gathered in "(deeper)"."""
    write(workdir, "deep.qel", "down(n) { if (n) down(n - 1); }\nmain() { down(299); }\n")
    r = run(workdir, ["deep.qel"])
    check(r.returncode == 0 and r.stderr == b"", f"deep: run {r}")
    header, functions, lines, title = read_report(os.path.join(workdir, "p.txt"))
    check({f["name"]: f["calls"] for f in functions}.get("down") == 300, "deep: calls of down")
    stacks = read_folded(os.path.join(workdir, "p.txt.folded"))
    depths = sorted(len(p.split(";")) for p in stacks if p.startswith("main;"))
    check(depths == list(range(2, 258)), f"deep: path lengths {depths[:3]}..{depths[-3:]}")
    deepest = max(stacks, key=lambda p: len(p.split(";")), default="")
    check(deepest == "main" + ";down" * 255 + ";(deeper)", f"deep: deepest path ends {deepest[-40:]!r}")


def test_setting_read_once(workdir):
    """The setting is read at start-up: a script that changes it profiles
    into the first file still (a tolva it starts reads the new one), and a
    tolva started with the same setting leaves nothing of its own there."""
    write(workdir, "child.qel", "only_in_child() { return 1; }\nmain() { only_in_child(); }\n")
    write(workdir, "same.qel", 'main() { system("tolva child.qel"); }\n')
    write(workdir, "moves.qel", 'main() { TOLVA_PROFILE = "moved.txt"; system("tolva child.qel"); }\n')
    for script, child_file in (("same.qel", None), ("moves.qel", "moved.txt")):
        r = run(workdir, [script])
        check(r.returncode == 0 and r.stderr == b"", f"once: {script}: run {r}")
        header, functions, lines, title = read_report(os.path.join(workdir, "p.txt"))
        names = {f["name"] for f in functions}
        check(names == {"main", "_GlobalInitialization", "system"}, f"once: {script}: functions {names}")
        with open(os.path.join(workdir, "p.txt.folded")) as f:
            check("only_in_child" not in f.read(), f"once: {script}: the child's stacks are in the file")
        if child_file:
            header, functions, lines, title = read_report(os.path.join(workdir, child_file))
            names = {f["name"] for f in functions}
            check("only_in_child" in names, f"once: the child's profile holds {names}")


def test_code_text(workdir):
    """Code on the command line has functions but no source lines."""
    r = run(workdir, ['f(x) { return x; } printf("%d", f(2));'])
    check(r.returncode == 0 and r.stdout == b"2", f"code: run {r}")
    header, functions, lines, title = read_report(os.path.join(workdir, "p.txt"))
    got = {f["name"]: f["where"] for f in functions}
    check(got == {"f": "(no source)", "_GlobalInitialization": "(no source)", "printf": "builtin"},
          f"code: functions {got}")
    check(lines == [] and title.startswith("Lines: none"), f"code: lines {lines} {title!r}")


def test_examples(workdir):
    """Every example prints the same with the profiler on."""
    examples = os.path.join(SOURCE, "examples")
    for name in sorted(os.listdir(examples)):
        if not name.endswith(".qel"):
            continue
        with open(os.path.join(examples, name), encoding="latin-1") as f:
            first = f.readline()
        line = first[first.find("run: ") + 5:].strip()
        stdin = ""
        if "|" in line:
            feed, line = line.split("|", 1)
            stdin = " ".join(shlex.split(feed)[1:]) + "\n"  # echo's words
        args = shlex.split(line)[1:]
        plain = run(SOURCE, args, profile=None, stdin=stdin)
        prof = os.path.join(workdir, "ex.txt")
        r = run(SOURCE, args, profile=prof, stdin=stdin)
        check((r.returncode, r.stdout, r.stderr) == (plain.returncode, plain.stdout, plain.stderr),
              f"examples: {name} printed otherwise when profiled")
        header, functions, lines, title = read_report(prof)
        check(header and any(f["name"] == "main" for f in functions), f"examples: {name}: report")


def test_flamegraph(workdir):
    """The flame graph: a box per path, as wide as its time and its callees'."""
    tool = os.path.join(SOURCE, "tools", "flamegraph.py")
    write(workdir, "in.folded", "main 10\nmain;work 30\nmain;work;inner 20\nmain;idle 0\nstart 40\n")
    out = os.path.join(workdir, "out.svg")
    r = subprocess.run([sys.executable, tool, "--title", "T & t", "in.folded", "out.svg"], cwd=workdir,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if not check(r.returncode == 0, f"flamegraph: {r.stderr!r}"):
        return
    ns = {"s": "http://www.w3.org/2000/svg"}
    root = ET.parse(out).getroot()
    boxes = {}
    for g in root.findall("s:g", ns):
        name = g.find("s:title", ns).text.split(" (")[0]
        rect = g.find("s:rect", ns)
        boxes[name] = (float(rect.get("x")), float(rect.get("y")), float(rect.get("width")), rect.get("fill"))
    check(set(boxes) == {"main", "work", "inner", "start"}, f"flamegraph: boxes {sorted(boxes)}")
    if set(boxes) == {"main", "work", "inner", "start"}:
        full = boxes["main"][2] + boxes["start"][2]
        for name, share in (("main", 60), ("start", 40), ("work", 50), ("inner", 20)):
            check(abs(boxes[name][2] - full * share / 100) < 0.05, f"flamegraph: width of {name}")
        check(boxes["work"][1] < boxes["main"][1] and boxes["inner"][1] < boxes["work"][1],
              "flamegraph: callees are not above their callers")
        check(boxes["main"][0] < boxes["start"][0], "flamegraph: boxes not in the order of their names")
    check(root.find("s:text", ns).text == "T & t", "flamegraph: title")
    again = subprocess.run([sys.executable, tool, "--title", "T & t", "in.folded"], cwd=workdir,
                           stdout=subprocess.PIPE)
    with open(out, "rb") as f:
        check(again.stdout == f.read(), "flamegraph: a second drawing differs")
    write(workdir, "bad.folded", "main 10\nmain;work\n")
    bad = subprocess.run([sys.executable, tool, "bad.folded"], cwd=workdir, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    check(bad.returncode != 0 and b"line 2" in bad.stderr, f"flamegraph: bad line accepted: {bad.stderr!r}")
    guide = os.path.join(SOURCE, "doc", "flamegraph.svg")
    with open(guide) as f:
        check("made by tools/flamegraph.py" in f.read(), "flamegraph: doc/flamegraph.svg not made by the tool")
    check(len(ET.parse(guide).getroot().findall("s:g", ns)) > 10, "flamegraph: doc/flamegraph.svg has few boxes")


def main():
    global TOLVA, SOURCE
    TOLVA, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    tests = [test_report, test_twenty_lines, test_error, test_exit, test_deep, test_setting_read_once,
             test_code_text, test_examples, test_flamegraph]
    for t in tests:
        workdir = tempfile.mkdtemp(prefix="tolva_profile_")
        try:
            before = len(FAILURES)
            t(workdir)
            print(f"{'ok  ' if len(FAILURES) == before else 'FAIL'} {t.__name__}")
        finally:
            shutil.rmtree(workdir, ignore_errors=True)
    for f in FAILURES:
        print("  " + f)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
