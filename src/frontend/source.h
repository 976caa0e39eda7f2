// source.h - source readers, the line filter, the preprocessor directives
// and the macro table.
//
// The tokenizer reads all text through a stack of SourceReaders: one for
// each open file, one for the text of each macro being expanded, and one for
// code given on the command line.  A file reader delivers one line at a time
// (at most 1000 characters; longer physical lines arrive in pieces, each
// counted as a line) and keeps the physical line number for error
// positions.  A line filter (prefix, start marker, end marker) lets Qel code
// live inside other files: batch files and files included with markers.
#pragma once

#include <cstdint>
#include <cstdio>

struct SourceReader {
  SourceReader* parent;
  char* buffer;           // file: 1001 bytes; text: private copy of the text
  char* cursor;           // next character to consume
  const char* file_name;  // registered name (not owned); null for code text
  uint16_t line;          // physical lines read so far
  FILE* file;             // null for text readers and files read before
  char* prefix;           // line filter texts, owned, or null
  char* start_marker;
  char* end_marker;
  uint16_t prefix_len, start_len, end_len;
  bool skip_shebang;      // the main file: a first line starting "#!" is passed over
  uint16_t anchor_column; // a macro's text: the column of the macro's name on the
                          // file line it was used on (0: columns are the reader's own)
};

// Reads the next accepted line; true with the cursor on its first non-blank
// character, false when the reader has no more lines (always false without
// a file).
bool read_line(SourceReader* r);

// A reader for a copy of `text` with the parent's file name and line number
// (macro replacement texts, code text with a null parent).
SourceReader* open_text_source(SourceReader* parent, const char* text);

// Stores copies of the given filter texts (null: not given).
void set_line_filter(SourceReader* r, const char* prefix, const char* start, const char* end);

// Releases everything the reader owns and frees it.
void close_source(SourceReader* r);

// Runs the directive at the cursor (on the '#'): #include or #define
// (messages 19, 61, 62, 63).  May push a new reader on *top.
void run_directive(SourceReader** top);

// Adds or replaces a macro (names compare without regard to case).
void define_macro(const char* name, const char* replacement);

// The replacement text of the macro named by the first `len` characters of
// `name`, or null.
const char* find_macro(const char* name, size_t len);

// Calls `visit` with the name and replacement of every macro defined so far,
// in no particular order (for listings such as the builtin reference).
void for_each_macro(void (*visit)(const char* name, const char* replacement, void* data), void* data);

// Macro names are hashed on their case-folded characters: start with
// MACRO_HASH_SEED and feed every character to macro_hash_step.  A caller
// that already walks the name (the tokenizer, reading a word) passes the
// hash to find_macro_hashed and so saves a second pass.
constexpr uint32_t MACRO_HASH_SEED = 2166136261u;
inline uint32_t macro_hash_step(uint32_t h, unsigned char c) {
  if (c >= 'A' && c <= 'Z') c += 32;
  return (h ^ c) * 16777619u;
}

// find_macro for a name whose hash is `hash`.
const char* find_macro_hashed(const char* name, size_t len, uint32_t hash);
