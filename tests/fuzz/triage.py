#!/usr/bin/env python3
"""Sorts the findings of a fuzzing run into faults and acceptable ends.

usage: triage.py TOLVA RUNDIR            the crashes and hangs of RUNDIR/out/f*
       triage.py --queue TOLVA RUNDIR    every distinct queue entry (memory check)

Findings: every distinct file of RUNDIR/out/f*/crashes and .../hangs runs
with TOLVA (best the ordinary sanitizer build, build-asan/tolva) in a fresh
directory with an empty standard input and a 10-second bound.  One line
each says how it ended: a signal or a sanitizer report (a fault), a
numbered message or a status (an acceptable end; a seed that is only slow
in the instrumented build ends so), or "still running".  For a run still
running, the innermost frames of the interpreter thread (through gdb, when
it is installed) say where the time goes: in the statement executor, the
evaluator or the emulated processor running the script's own code it is
the script's own endless loop; in the tokenizer, the preprocessor or a
builtin's own code it is a hang of the interpreter.

--queue: AFL looks at signals and time only, not at memory.  Every distinct
queue entry runs with TOLVA, which must be a sandboxed build without
sanitizers (queue scripts open files and start programs):

    cmake -S . -B build-sandbox -DCMAKE_BUILD_TYPE=Release -DTOLVA_SANITIZE=OFF \\
      -DTOLVA_FUZZ_SANDBOX=ON -DTOLVA_TESTS=OFF -DTOLVA_BENCH=OFF -DTOLVA_PMBRIDGE=OFF
    cmake --build build-sandbox --target tolva

A line is printed for each entry that ends by a signal, outlives 5 seconds,
or peaks above 256 MB of resident memory, with the first line of its
standard error.  Deep recursion peaks near the interpreter's 1 GiB stack
reserve before it ends with message 71; that is the script's own memory.
"""
import concurrent.futures
import glob
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

REPORTS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:",
           b"ERROR: UndefinedBehaviorSanitizer")
FINDING_BOUND = 10
QUEUE_BOUND = 5
QUEUE_MEMORY_MB = 256


def distinct(paths):
    seen, out = set(), []
    for p in sorted(paths):
        with open(p, "rb") as f:
            h = hashlib.md5(f.read()).hexdigest()
        if h not in seen:
            seen.add(h)
            out.append(p)
    return out


def first_line(err):
    for line in err.decode("latin-1").replace("\a", "").replace("\r", "").splitlines():
        if line.strip():
            return line.strip()
    return ""


def frames(pid):
    """The innermost function names of every thread of `pid`, or ''."""
    if not shutil.which("gdb"):
        return ""
    try:
        g = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 8"],
                           capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        return ""
    threads, names = [], []
    for line in g.stdout.splitlines():
        m = re.match(r"#(\d+)\s+(?:0x[0-9a-f]+ in )?(.+?) \(", line)
        if not m:
            continue
        if m.group(1) == "0":
            names = []
            threads.append(names)
        names.append(m.group(2).split("::")[-1])
    # The main thread only waits for the interpreter thread.
    busy = [t for t in threads if not any("futex" in n or "pthread" in n for n in t)]
    return " < ".join((busy or threads or [[]])[0][:8])


def run(tolva, path, bound, sanitized, want_frames):
    """(how it ended, peak resident MB, first line of standard error)."""
    d = tempfile.mkdtemp(prefix="tolva-triage-")
    try:
        shutil.copyfile(path, os.path.join(d, "prog.qel"))
        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
        if sanitized:
            env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1:allocator_may_return_null=1"
            env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
        p = subprocess.Popen([tolva, "prog.qel"], cwd=d, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             preexec_fn=os.setsid)
        start = time.time()
        err = b""
        os.set_blocking(p.stderr.fileno(), False)
        while True:
            chunk = p.stderr.read()
            if chunk:
                err = (err + chunk)[-200000:]
            pid, status, usage = os.wait4(p.pid, os.WNOHANG)
            if pid:
                break
            if time.time() - start > bound:
                where = frames(p.pid) if want_frames else ""
                os.killpg(p.pid, signal.SIGKILL)
                _, _, usage = os.wait4(p.pid, 0)
                how = f"still running after {bound} s" + (f" in {where}" if where else "")
                return how, usage.ru_maxrss // 1024, first_line(err)
            time.sleep(0.01)
        err += p.stderr.read() or b""
        p.stderr.close()
        rss = usage.ru_maxrss // 1024
        for r in REPORTS:
            if r in err:
                return "SANITIZER REPORT", rss, err.decode("latin-1")[-2000:]
        if os.WIFSIGNALED(status):
            return f"SIGNAL {os.WTERMSIG(status)}", rss, first_line(err)
        return f"status {os.WEXITSTATUS(status)}", rss, first_line(err)
    finally:
        shutil.rmtree(d, ignore_errors=True)


def main():
    args = sys.argv[1:]
    queue = bool(args) and args[0] == "--queue"
    if queue:
        args = args[1:]
    if len(args) != 2:
        print(__doc__)
        return 2
    tolva, rundir = os.path.abspath(args[0]), args[1]
    with open(tolva, "rb") as f:
        binary = f.read()
    sanitized = b"__asan_init" in binary
    if queue:
        if sanitized or b"cannot enter the sandbox" not in binary:
            print("triage.py --queue: TOLVA must be a sandboxed build without sanitizers")
            return 2
        files = distinct(glob.glob(os.path.join(rundir, "out", "f*", "queue", "id*")))
        print(f"{len(files)} distinct queue entries", flush=True)
        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            results = pool.map(lambda f: run(tolva, f, QUEUE_BOUND, False, False), files)
            for path, (how, rss, err) in zip(files, results):
                if not how.startswith("status") or rss > QUEUE_MEMORY_MB:
                    print(f"{how}, {rss} MB: {path}\n    {err[:200]}", flush=True)
        return 0
    files = distinct(glob.glob(os.path.join(rundir, "out", "f*", "crashes", "id*")) +
                     glob.glob(os.path.join(rundir, "out", "f*", "hangs", "id*")))
    print(f"{len(files)} distinct findings", flush=True)
    faults = 0
    for path in files:
        how, rss, err = run(tolva, path, FINDING_BOUND, sanitized, True)
        faults += how.startswith(("SIGNAL", "SANITIZER"))
        print(f"{how}, {rss} MB: {path}\n    {err[:300]}", flush=True)
    print(f"{faults} ended by a signal or a sanitizer report")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
