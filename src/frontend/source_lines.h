// source_lines.h - the text of the source lines, kept for error reports on
// a terminal.
//
// When the driver asks for it (standard error is a terminal), every line a
// file reader reads is kept as it came from the file, before the tokenizer
// cuts comments off or writes into it, under the registered file name and
// the line number that TC_LINE markers carry; a line longer than 1000
// characters is kept in the same pieces that are counted as lines.  Code
// text and bound programs have no lines.  source_context then shows a
// line with a caret under a column.
#pragma once

#include <string>

// True once keep_source_lines() was called; read_line checks it for every
// line.
extern bool g_keep_source_lines;

// From now on, lines read from files are kept.
void keep_source_lines();

// Keeps `text` (a NUL-ended line piece, its line feed included) as line
// `line` of the file registered as `file_name` (the registered copy itself:
// files are told apart by that pointer).
void note_source_line(const char* file_name, unsigned line, const char* text);

// The kept text of line `line` of `file_name`, or null.
const char* source_line(const char* file_name, unsigned line);

// The lines shown under an error report: line `line` of `file_name` as it
// reads on a terminal (tabs expanded to every eighth column, control
// characters and bytes that are no UTF-8 shown as '?', no line end) and,
// when `column` (1 for the first character) lies on it, a line with a
// caret under that column; each line ends in "\n".  Empty when the line
// was not kept.
std::string source_context(const char* file_name, unsigned line, unsigned column);
