#!/usr/bin/env python3
"""Checks tools/setup on a scratch copy of the source tree in both orders:
`example` then `test` (the test run must find and run the normal build's
tests, not report success over none), and `test` then `example` (the normal
build must keep its tests afterwards).

usage: setup_script.py SOURCE_DIR

The copy holds the files git knows (tracked or new, not ignored) and no build
folder, so nothing of an earlier build is reused.  To stay quick `test`
builds only the interpreter (TOLVA_SETUP_TARGET=tolva; `example` builds the
two programs it always builds) and runs only the usage cases
(TOLVA_SETUP_TESTS); every mode still configures its folders as a user run
would.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

ONLY = r"^case\.usage$"


def copy_tree(source, dest):
    try:
        names = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                               cwd=source, capture_output=True, check=True).stdout.split(b"\0")
    except (OSError, subprocess.CalledProcessError):
        names = None
    if names is None:
        shutil.copytree(source, dest, ignore=shutil.ignore_patterns("build*", ".git"), dirs_exist_ok=True)
        return
    for raw in names:
        if not raw:
            continue
        name = raw.decode()
        src = os.path.join(source, name)
        if not os.path.isfile(src):
            continue  # deleted but still tracked
        dst = os.path.join(dest, name)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy2(src, dst)


def run(cmd, cwd, env):
    p = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=900)
    return p.returncode, p.stdout


def section(output, title):
    """The output of one build's ctest run, from its '== title' line."""
    start = output.find("== " + title)
    if start < 0:
        return None
    end = output.find("\n== ", start + 1)
    return output[start:] if end < 0 else output[start:end]


def check_test_run(output, problems, when):
    for title in ("normal build", "sanitizer build"):
        part = section(output, title)
        if part is None:
            problems.append(f"{when}: no '== {title}' section")
            continue
        if "No tests were found" in part:
            problems.append(f"{when}: {title} found no tests")
        m = re.search(r"(\d+)% tests passed, (\d+) tests failed out of (\d+)", part)
        if not m or m.group(3) == "0" or m.group(1) != "100":
            problems.append(f"{when}: {title} did not pass its tests:\n{part[-1500:]}")


def main():
    source = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix="tolva-setup-")
    problems = []
    try:
        copy_tree(source, scratch)
        env = dict(os.environ)
        env.update(TOLVA_JOBS=env.get("TOLVA_JOBS", "4"), TOLVA_SETUP_TARGET="tolva",
                   TOLVA_SETUP_TESTS=ONLY)
        steps = [("example", "example first"), ("test", "test after example"),
                 ("example", "example after test")]
        for mode, when in steps:
            status, output = run(["bash", "tools/setup", mode], scratch, env)
            if status != 0:
                problems.append(f"{when}: status {status}\n{output[-2000:]}")
                break
            if mode == "example" and "world" not in output:
                problems.append(f"{when}: the example did not greet 'world':\n{output[-1000:]}")
            if mode == "test":
                check_test_run(output, problems, when)
        if not problems:
            # After `test` then `example` the normal build still has its tests.
            status, output = run(["ctest", "--no-tests=error", "-R", ONLY], os.path.join(scratch, "build"), env)
            if status != 0 or "100% tests passed" not in output:
                problems.append(f"ctest in build/ after example: status {status}\n{output[-1500:]}")
            status, output = run(["ctest", "-N"], os.path.join(scratch, "build"), env)
            m = re.search(r"Total Tests: (\d+)", output)
            if not m or int(m.group(1)) < 2:
                problems.append(f"build/ lists too few tests after example:\n{output[-800:]}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for p in problems:
        print("FAIL " + p)
    if not problems:
        print("ok: example, test, example on a scratch copy")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
