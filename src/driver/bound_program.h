// bound_program.h - stand-alone programs: a copy of the interpreter that
// carries its script's functions, already tokenized and name-bound.
//
// The interpreter's image holds one 18-byte BindStats record in its
// initialized data: the offset and the length of the data appended to the
// file, then the text "BindStats" and a NUL.  In the interpreter itself the
// offset is 0.  /BIND= copies the running program file (/proc/self/exe, not
// whatever argv[0] names), finds the unbound record in the copy, appends
// the function records and patches the record's two numbers; a program
// whose offset is not 0 loads its functions from its own file at start-up
// instead of reading any source.
//
// Appended data (integers little-endian; a string is a 16-bit length and
// that many bytes): for each function, newest first, the word 0xFFFF, its
// name, its local count and its tokens from the opening '{' on, each a
// 16-bit code and the payload of that code, ended by 0xFFFE.  Names and
// labels carry their text, locals their slot, closing brackets the number
// of tokens back to their opening partner, values a record: 0xFFFA and an
// environment name, 0xFFFB and a position in the global list, 0xFFFC
// (string) or 0xFFFD (bytes) with a 16-bit count and the bytes, or a type
// code (0 undefined, 2 byte, 3 integer, 4 float) and the value in 0, 1, 4
// or 8 bytes.  The partner links of '?' and ':' are not stored: the
// reader pairs those again as the tokenizer does, so a loaded list is the
// tokenized one without markers.
//
// The reader trusts nothing in the data: every length is checked against
// what is left, every partner against the open brackets (proper nesting,
// matching kind), every local slot against the local count, and each
// function must be exactly one balanced block.  Data that ends early gives
// message 13, anything else malformed message 16, both naming the program
// file; nothing is installed from a file that fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct Token;

// The record as it lies in the image (offset and length little-endian).
struct BindStats {
  uint8_t data_offset[4];
  uint8_t data_length[4];
  char tag[10];
};
static_assert(sizeof(BindStats) == 18, "BindStats is 18 bytes in the file");

// True when this program is a bound program (its record's offset is not 0).
bool program_is_bound();

// Binds the loaded program into `target` (".exe" already added by the
// option parser): messages 13 to 17.  Prepares every script function on the
// way.  An existing target is never touched (message 14); a target that
// fails part-way is removed again.  Returns when the file is complete.
void write_bound_program(const char* target);

// Loads the functions of this bound program from its own file and installs
// them prepared (message 13 when the file cannot be read or its data ends
// early, 16 when the data is malformed).
void read_bound_program();

// ---- the parts of the reader, for tests ------------------------------------

// One function read from bound data, not yet installed.
struct BoundFunction {
  char* name;    // owned
  Token* body;   // the '{' of its own token list, owned
  uint16_t local_count;
};

enum class BoundDataFault { none, truncated, damaged };

// Parses appended bound data of `size` bytes into `out` (appended in file
// order).  On a fault, everything built is released again and `out` is left
// as it was.  Names of environment variables and globals by position are
// resolved in the global context as they are met.
BoundDataFault parse_bound_data(const uint8_t* data, size_t size, std::vector<BoundFunction>* out);

// Installs each function in order as a prepared script function (a later one
// of the same name replaces an earlier one) and empties `functions`.
void install_bound_functions(std::vector<BoundFunction>* functions);

// Releases functions that were parsed but not installed; empties the vector.
void free_bound_functions(std::vector<BoundFunction>* functions);
