// run.h - the normal end of a run and the exit callbacks.
//
// Exit callbacks are registered by the builtin registry (one per builtin
// table that needs one) and run newest first, both at the normal end of the
// run (finish_run) and when an error ends it (fail_run).  Each callback is
// unlinked before it is called, so none is ever entered twice.
#pragma once

#include <cstdint>

using ExitCallback = void (*)();

// Adds a callback at the head of the exit list.
void add_exit_callback(ExitCallback cb);

// Runs and unlinks every exit callback, newest first.
void run_exit_callbacks();

// The normal end of the run: message 18 when already ending; otherwise
// synchronizes the environment variables, runs the exit callbacks, flushes
// and ends the process with the low 8 bits of `status` (16 bits are passed).
[[noreturn]] void finish_run(uint16_t status);

// Flushes standard output, remembering the first error that lost text of
// it for the end of the run (see exit_process).
void flush_stdout();

// Flushes every stdio stream and ends the process with `status` at once,
// without running anything else.  The last step of finish_run and fail_run.
// When standard output or standard error lost text (other than to a closed
// pipe) the status is 1, and lost standard output is reported with message
// 114 on standard error.
[[noreturn]] void exit_process(int status);
