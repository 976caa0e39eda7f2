// entry.h - from the process's command line to a finished run.
//
// The command text is built from argv[1..] (arguments joined by single
// spaces, an empty one or one holding white space in double quotes), then
// trimmed, stripped of enclosing quotes and of /BIND= options.  With nothing
// left the usage screen is shown and one line is read at the prompt (edited,
// with history, when standard input and output are a terminal:
// platform/line_editor.h).  The argument vector follows the text: it is
// built from the typed line, loses its /BIND= arguments, and a bare first
// argument that can only be a file name gets the extension .QEL.  The loader then runs a .QEL or .BAT file
// named by argv[1], or the whole command text as code.
#pragma once

#include <cstddef>
#include <cstdio>

struct CommandLine {
  int argc = 0;
  char** argv = nullptr;
  bool argv_built = false;   // argv and its strings belong to the driver
  char* text_buffer = nullptr;  // owned storage of the command text
  const char* text = nullptr;   // the command text: `length` characters
  size_t length = 0;
  char* bind_target = nullptr;  // /BIND= file name, or null
};

// The command text of `argv[1..argc-1]` (owned, release with mem_free).
char* join_arguments(int argc, char** argv);

// The /BIND= option parser: when `text` (of `length` characters) begins
// with a /BIND= option naming a file, makes that file (".exe" added when it
// has no extension) the bind target and answers the characters consumed;
// otherwise 0.
size_t bind_option(CommandLine& cl, const char* text, size_t length);

// Trims the command text, strips one pair of enclosing quotes and takes
// leading /BIND= options, repeating until nothing changes.
void normalize_command_text(CommandLine& cl);

// Replaces the argument vector by argv[0] and the words of the command
// text.
void split_command_text(CommandLine& cl);

// Prints the usage screen to standard output.
void show_usage();

// Prints the version line (the first line of the usage screen).
void show_version();

// The Linux habits --help, -h, -? (usage screen) and --version (version
// line): true when argv[1], alone on the command line, is one of them and
// its answer has been printed; the run then ends with status 0.
bool host_option(int argc, char** argv);

// Reads one line of any length from `in` (its line feed kept); null at the
// end of input.  Release with mem_free.
char* read_whole_line(FILE* in);

// The steps from the raw process arguments to the final command text and
// argument vector, including the usage screen and prompt.
void prepare_command_line(CommandLine& cl, int argc, char** argv);

// True when every character of `arg` may appear in a file name.
bool is_possible_file_name(const char* arg);

// Loads and runs the program the command line names, or binds it into the
// /BIND= target, and ends the run.
[[noreturn]] void run_command_line(CommandLine& cl);

// Runs this bound program: its functions come from its own file and main
// gets every argument, argv[0] (the program's own path) included.  No
// command text, /BIND= or prompt.  Ends the run.
[[noreturn]] void run_bound_program(int argc, char** argv);
