// line_editor.h - one line read at a prompt, with editing and history on a
// terminal.
//
// When standard input and standard output are both a terminal, the line is
// read through libedit: the cursor keys move in the line and through the
// history, Ctrl-R searches the history backwards, and ~/.editrc is read as
// for every libedit program.  The history is the file ~/.tolva_history
// (one plain line per entry, the newest last, at most 1000 kept, mode
// 0600); the line read is added to it.  Without a terminal nothing of this
// happens: the caller reads the line as it always did.
#pragma once

#include <string>

// True when standard input and standard output are both a terminal, so
// that a line read at a prompt is edited.
bool line_editing_available();

// Shows `prompt` and reads one edited line into *line (its line feed kept,
// as a plain read gives it); false at the end of input (Ctrl-D on an empty
// line), after which the cursor has gone to the next line.  Only to be called when line_editing_available().  The terminal's
// modes are the same afterwards as before.
bool read_edited_line(const char* prompt, std::string* line);

// The history file: $HOME/.tolva_history, or empty when HOME is not set.
std::string history_file_path();
