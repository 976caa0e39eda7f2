// tokenizer.h - turning source text into token lists, in one pass.
//
// tokenize() reads the main source and everything it includes, pairs every
// bracket with its partner, tells calls from groups and binary from unary
// operators, turns literals into constant Variables, expands macros, cuts
// function definitions into lists of their own and leaves the top-level code
// as the function _GlobalInitialization.
#pragma once

// Tokenizes the main source: the file `file_name` when it ends in .QEL or
// .BAT, otherwise the command text `code_text`.  Answers the path the main
// file was opened under (owned by the caller), or null for code text.
char* tokenize(const char* file_name, const char* code_text);
