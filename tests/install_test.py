#!/usr/bin/env python3
"""Installs builds into scratch prefixes with `cmake --install` and checks
what a user finds there: bin/tolva runs a script and answers --version,
bin/tolva2pm is there when the build has it, the manual page reads with
`man -l` and holds its sections, the shell function in
share/tolva/tolva-env.sh brings a script's environment back, Vim finds the
Qel file type and syntax under share/vim/vimfiles, the TextMate grammar
reads as JSON, the flame-graph drawer is share/tolva/flamegraph.py, and the
documents (the guide's picture included) sit under share/doc/tolva.

Two builds are installed: BUILD_DIR, which the suite runs in (made by
`tools/setup build` or `test`: everything built), and, given SOURCE_DIR, a
scratch copy of the tree after `tools/setup example` alone.  With a program
of that copy removed, the install must fail at once, naming it, and leave
the prefix empty.

usage: install_test.py BUILD_DIR CMAKE [SOURCE_DIR]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "EXIT STATUS",
            "FILES", "EXAMPLES"]
ENV_VARS = ["QELPATH", "TOLVA_ENV_FILE", "TOLVA_ENV_SIZE", "COMSPEC"]


def check_install(build, cmake, problems):
    """Installs `build` into a scratch prefix and checks what is there."""
    prefix = tempfile.mkdtemp(prefix="tolva-install-")
    try:
        p = subprocess.run([cmake, "--install", build, "--prefix", prefix],
                           capture_output=True, text=True)
        if p.returncode != 0:
            problems.append(f"cmake --install {build}: {p.stdout} {p.stderr}")
            return
        tolva = os.path.join(prefix, "bin", "tolva")
        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        with open(os.path.join(prefix, "hi.qel"), "w") as f:
            f.write('main(argc, argv) { printf("hi %s\\n", argv[1]); return 3; }\n')
        p = subprocess.run([tolva, "hi", "there"], cwd=prefix, env=env, capture_output=True, text=True)
        if (p.returncode, p.stdout, p.stderr) != (3, "hi there\n", ""):
            problems.append(f"installed tolva ran hi.qel: {p.returncode} {p.stdout!r} {p.stderr!r}")
        p = subprocess.run([tolva, "--version"], env=env, capture_output=True, text=True)
        if p.returncode != 0 or not p.stdout.startswith("Tolva Qel interpreter, version 1.9"):
            problems.append(f"installed tolva --version: {p.returncode} {p.stdout!r}")

        cache = open(os.path.join(build, "CMakeCache.txt")).read()
        if "TOLVA_PMBRIDGE:BOOL=ON" in cache and not os.access(os.path.join(prefix, "bin", "tolva2pm"), os.X_OK):
            problems.append("bin/tolva2pm not installed")

        page = os.path.join(prefix, "share", "man", "man1", "tolva.1")
        if not os.path.isfile(page):
            problems.append("no share/man/man1/tolva.1")
        elif shutil.which("man") is None:
            problems.append("man is missing (Debian package man-db)")
        else:
            p = subprocess.run(["man", "--warnings", "-l", "-P", "cat", page], capture_output=True, text=True,
                               env=dict(env, MANWIDTH="80"))
            text = p.stdout
            if p.returncode != 0 or p.stderr.strip():
                problems.append(f"man -l: status {p.returncode}, {p.stderr!r}")
            for name in SECTIONS:
                if f"\n{name}\n" not in text:
                    problems.append(f"the page has no section {name}")
            for var in ENV_VARS:
                if var not in text:
                    problems.append(f"the page does not name {var}")
        script = os.path.join(prefix, "share", "tolva", "tolva-env.sh")
        if not os.path.isfile(script):
            problems.append("share/tolva/tolva-env.sh not installed")
        else:
            # The installed shell function runs the installed program and
            # brings the script's variable back into the shell.
            p = subprocess.run(["sh", "-c", '. "$1"; TOLVA_BIN="$2" tolva "TOLVA_SEEN = \\"yes\\""; '
                                'echo "$? $TOLVA_SEEN"', "sh", script, tolva],
                               env=env, capture_output=True, text=True)
            if p.stdout != "0 yes\n":
                problems.append(f"installed tolva-env.sh: {p.stdout!r} {p.stderr!r}")
        # Editor support: Vim's files where Vim looks (share/vim/vimfiles on
        # its runtime path), the TextMate grammar beside the shell function.
        for rel in ("vim/vimfiles/syntax/qel.vim", "vim/vimfiles/syntax/qelbat.vim",
                    "vim/vimfiles/ftdetect/qel.vim"):
            if not os.path.isfile(os.path.join(prefix, "share", rel)):
                problems.append(f"share/{rel} not installed")
        grammar = os.path.join(prefix, "share", "tolva", "textmate", "qel.tmLanguage.json")
        try:
            with open(grammar) as f:
                if json.load(f).get("scopeName") != "source.qel":
                    problems.append("the installed TextMate grammar is not source.qel")
        except (OSError, ValueError) as e:
            problems.append(f"share/tolva/textmate/qel.tmLanguage.json: {e}")
        vimfiles = os.path.join(prefix, "share", "vim", "vimfiles")
        if shutil.which("vim"):
            p = subprocess.run(["vim", "-N", "-u", "NONE", "-i", "NONE", "-n", "-es", "--cmd", "set rtp^=" + vimfiles,
                                "--cmd", "filetype on", "--cmd", "syntax on",
                                "-c", "$put =&filetype . ' ' . synIDattr(synID(1, 1, 1), 'name')",
                                "-c", "$p", "-c", "qa!", os.path.join(prefix, "hi.qel")],
                               env=dict(env, HOME=prefix), stdin=subprocess.DEVNULL, capture_output=True, text=True)
            if p.stdout.strip() != "qel qelFunction":
                problems.append(f"vim with the installed files: {p.stdout!r} {p.stderr!r}")
        for doc in ("README.md", "guide.md", "builtins.md", "flamegraph.svg"):
            if not os.path.isfile(os.path.join(prefix, "share", "doc", "tolva", doc)):
                problems.append(f"share/doc/tolva/{doc} not installed")
        if not os.access(os.path.join(prefix, "share", "tolva", "flamegraph.py"), os.X_OK):
            problems.append("share/tolva/flamegraph.py not installed as a program")
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


def check_after_example(source, cmake, problems):
    """`tools/setup example` on a scratch copy, then the install; then the
    install of that build with a program missing."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from setup_script import copy_tree
    scratch = tempfile.mkdtemp(prefix="tolva-install-example-")
    prefix = tempfile.mkdtemp(prefix="tolva-install-partial-")
    try:
        copy_tree(source, scratch)
        env = dict(os.environ)
        env.setdefault("TOLVA_JOBS", "4")
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TOLVA_SETUP_TARGET", "TOLVA_SETUP_TESTS"):
            env.pop(k, None)
        p = subprocess.run(["bash", "tools/setup", "example"], cwd=scratch, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
        if p.returncode != 0 or "world" not in p.stdout:
            problems.append(f"tools/setup example: status {p.returncode}\n{p.stdout[-1500:]}")
            return
        build = os.path.join(scratch, "build")
        before = len(problems)
        check_install(build, cmake, problems)
        for i in range(before, len(problems)):
            problems[i] = "after tools/setup example: " + problems[i]
        cache = open(os.path.join(build, "CMakeCache.txt")).read()
        missing = os.path.join(build, "tolva2pm" if "TOLVA_PMBRIDGE:BOOL=ON" in cache else "tolva")
        os.remove(missing)
        p = subprocess.run([cmake, "--install", build, "--prefix", prefix], capture_output=True, text=True)
        left = [os.path.join(d, f) for d, _, files in os.walk(prefix) for f in files]
        if p.returncode == 0 or missing not in p.stdout + p.stderr or left:
            problems.append(f"install with {missing} missing: status {p.returncode}, "
                            f"files left {left}\n{p.stdout}{p.stderr}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        shutil.rmtree(prefix, ignore_errors=True)


def main():
    build, cmake = sys.argv[1], sys.argv[2]
    problems = []
    check_install(build, cmake, problems)
    if len(sys.argv) > 3:
        check_after_example(sys.argv[3], cmake, problems)
    for pr in problems:
        print("FAIL " + pr)
    if not problems:
        print("ok: installed program, manual page and documents, after either set-up")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
