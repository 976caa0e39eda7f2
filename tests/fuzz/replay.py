#!/usr/bin/env python3
"""Replays the fuzzing corpus against a tolva binary.

usage: replay.py TOLVA [FILE...]

Runs every file of tests/fuzz/corpus/ (or the files given) as a script, each
in a fresh directory with an empty standard input, a time bound and a memory
bound.  A run fails when it ends by a signal, when its standard error holds
a sanitizer report, or when it outlives the time bound (a hang of the
interpreter).  A file whose name contains 'loops' is a script that loops by
design: it must still be running at its shorter bound, and is then stopped.
Prints one line per failure and "N replayed, M failed"; exits 1 on any
failure or when there is nothing to replay.
"""
import concurrent.futures
import glob
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile

TIME_BOUND = 10        # seconds for a script that must end
LOOP_BOUND = 2         # seconds a looping script must keep running
MEMORY_BOUND = 2 << 30  # address space of a normal build (its stack reserve is 1 GiB)
SANITIZER_MB = 1024    # malloc limit of a sanitizer build
REPORTS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:",
           b"ERROR: UndefinedBehaviorSanitizer")
HERE = os.path.dirname(os.path.abspath(__file__))


def is_sanitized(tolva):
    with open(tolva, "rb") as f:
        return b"__asan_init" in f.read()


def replay(tolva, sanitized, path):
    """The problem with one corpus file, or None."""
    loops = "loops" in os.path.basename(path)
    d = tempfile.mkdtemp(prefix="tolva-replay-")
    try:
        script = os.path.join(d, "prog.qel")
        shutil.copyfile(path, script)
        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
        if sanitized:
            env["ASAN_OPTIONS"] = (os.environ.get("ASAN_OPTIONS", "detect_leaks=0") +
                                   f":abort_on_error=1:allocator_may_return_null=1"
                                   f":malloc_limit_mb={SANITIZER_MB}")
            env["UBSAN_OPTIONS"] = os.environ.get("UBSAN_OPTIONS", "print_stacktrace=1") + \
                ":halt_on_error=1"

        def bound():
            os.setsid()
            if not sanitized:
                resource.setrlimit(resource.RLIMIT_AS, (MEMORY_BOUND, MEMORY_BOUND))
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

        p = subprocess.Popen([tolva, script], cwd=d, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             preexec_fn=bound)
        try:
            _, err = p.communicate(timeout=LOOP_BOUND if loops else TIME_BOUND)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
            return None if loops else f"still running after {TIME_BOUND} s"
        err = err[-100000:]
        for r in REPORTS:
            if r in err:
                return "sanitizer report:\n" + err.decode("latin-1")[-3000:]
        if p.returncode < 0:
            return f"ended by signal {-p.returncode}"
        if loops:
            return f"a looping script ended within {LOOP_BOUND} s (status {p.returncode})"
        return None
    finally:
        shutil.rmtree(d, ignore_errors=True)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    tolva = os.path.abspath(sys.argv[1])
    files = sys.argv[2:] or sorted(glob.glob(os.path.join(HERE, "corpus", "*")))
    if not files:
        print("nothing to replay")
        return 1
    sanitized = is_sanitized(tolva)
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for path, problem in zip(files, pool.map(lambda f: replay(tolva, sanitized, f), files)):
            if problem:
                failed += 1
                print(f"FAIL {os.path.basename(path)}: {problem}")
    print(f"{len(files)} replayed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
