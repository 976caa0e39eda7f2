// sandbox.h - the closed run mode of the fuzzing build.
//
// Built only when the compile definition TOLVA_FUZZ_SANDBOX is set (the
// CMake option TOLVA_FUZZ_SANDBOX, used by tests/fuzz/ and never by the
// shipped program).  sandbox_enter() shuts the process in before any script
// runs: files can be read and written only below the current directory (the
// fuzzer's scratch directory) and /proc can be read (the sanitizers read
// their own maps there); starting programs (exec, and fork or clone other
// than of a thread) fails with EPERM; one file grows to at most 16 MiB (a
// longer write fails with EFBIG instead of raising SIGXFSZ).  Where the
// kernel cannot give this, sandbox_enter reports it and ends the process
// with status 2 rather than run an unguarded script.
#pragma once

#ifdef TOLVA_FUZZ_SANDBOX
void sandbox_enter();
#endif
