// environment.h - environment variables as script variables.
//
// At start-up the process environment is copied into the interpreter's own
// table, which is installed as `environ` so that getenv, the C library and
// child programs see it.  A script variable whose name has no lowercase
// letter is built from the matching entries on first use (NAME=text,
// NAME.member=..., NAME[i]=...), and env_sync turns every such variable
// back into entries in canonical text form.
#pragma once

#include "data/variable.h"

// Copies the process environment into the table and installs it.  Called
// once at start-up before anything reads the environment.
void env_init();

// Creates the variable `name` from the matching entries (message 111 for an
// entry that cannot be parsed), appends it to the environment list and
// returns it; undefined when nothing matches.
Variable* env_load(const char* name);

// Rewrites the table from the environment variables and installs it.  An
// entry longer than 128 KiB is left out (no host passes one to a child),
// and one variable yields at most 2 MiB of entries: a deep chain of
// structures, whose entries each spell the whole path, stops there.
void env_sync();

// Copies the table into the parent's environment block of the emulated
// machine: the first PSP along the parent links (at most 1000) with an
// environment segment; message 112 when its memory control block is not
// valid, 113 when the table does not fit.  Then, when TOLVA_ENV_FILE names a
// file, replaces it whole with what the script changed as shell commands:
// the entries of each variable it assigned another value, removed or made,
// against the initial ones; a variable only read is left out.  Message 114
// naming the file when it cannot be written.  Called at the normal end of
// a run and before a child program.
void env_write_back();

// The process environment as it was when the interpreter started.
char* const* env_initial();

// The value of entry `name` in the table (exact match of the name, case
// kept), or null.
const char* env_get(const char* name);

// Sets (value non-null) or removes (value null) entry `name` in the table.
void env_put(const char* name, const char* value);
