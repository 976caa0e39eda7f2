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

// Rewrites the table from the environment variables and installs it.
void env_sync();

// The value of entry `name` in the table (exact match of the name, case
// kept), or null.
const char* env_get(const char* name);

// Sets (value non-null) or removes (value null) entry `name` in the table.
void env_put(const char* name, const char* value);
