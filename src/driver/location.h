// location.h - finding script files and batch mode.
//
// Relative names are searched in the current directory, the script's
// directory, QELPATH, the interpreter's directory and PATH (lists split at
// ';' and ':').  Each file name part is read at most once per run.  Names
// are handed to the host as platform/files.h says ('\' is '/', a drive is
// dropped, an existing file is found without regard to case).  A file's
// registered name, which error positions show, is its name part as it is
// on disk, whatever case the script or the command line wrote it in.
#pragma once

#include "frontend/source.h"

// The interpreter's directory (set at start-up) and the script's directory
// (set when the main source is open); null when absent.
extern char* g_interpreter_dir;
extern char* g_script_dir;

// Sets g_interpreter_dir from argv[0].
void locate_interpreter(const char* argv0);

// Opens the main source: a .QEL or .BAT file named `file_name`, or (null or
// any other ending) a reader for the command text `code_text`.  `*path`
// receives the path the file was opened under (owned by the caller, release
// with mem_free), or null for code text.
SourceReader* open_main_source(const char* file_name, const char* code_text, char** path);

// Records the bare name (no extension) that the driver gave the extension
// .QEL.  When NAME.QEL is found nowhere and NAME itself is a file whose
// first line begins with "#!" - a script the kernel started through that
// line - NAME is the main script, and error positions name it as it is on
// disk.  Null forgets the name.
void note_bare_script_name(const char* name);

// Opens a source file with the default extension `ext` (may be empty) as a
// reader on top of `parent` (message 60 when it cannot be opened).  A file
// whose name part was read before gives a reader without file.  `*path`
// (when given) receives the opened path, owned by the caller.
SourceReader* open_source_file(SourceReader* parent, const char* name, const char* ext, char** path);

// The absolute directory of `path` (owned by the caller), or null.
char* directory_of(const char* path);
