// process.h - running child programs on the host.
//
// A child is started from an argument vector, never through a shell, unless
// the caller asks for the shell by name (run_shell_command): nothing in an
// argument is ever read as shell syntax.  The program is found on PATH as
// execvp finds it.  While the interpreter waits for a child, the terminal's
// interrupt and quit keys belong to the child: the interpreter ignores
// SIGINT and SIGQUIT until the child has ended (as the C library's system
// does), and the child starts with both at their defaults.
//
// A finished child's result is its exit status (0 to 255); a child ended by
// signal n gives 128 + n; a child that could not be started gives -1 with
// errno set (ENOENT for a program not found, EACCES, ENOEXEC, ...).
#pragma once

// Runs argv[0] (searched on PATH) with the null-terminated vector `argv` and
// the current process environment, and waits for it.
int run_program(char* const argv[]);

// Replaces the process by argv[0] (searched on PATH).  Returns only when the
// program could not be started: -1 with errno set.
int overlay_program(char* const argv[]);

// Runs `command` through the shell `shell` (searched on PATH) as
// `shell -c command` and waits for it.
int run_shell_command(const char* shell, const char* command);

// True when `name` names an executable file: the name itself when it holds
// a '/', else the first match on PATH.  False with errno ENOENT otherwise.
bool program_available(const char* name);
