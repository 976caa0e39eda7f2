// token.h - the token stream: the one representation of a loaded program.
//
// The tokenizer turns source text into doubly linked lists of Tokens, one
// list per function; the engine compiles each function's list once, at its
// first call, and runs the compiled form.  `match` links partners: an
// opening bracket and its closing bracket point at each other, and so do a
// `?` and its `:`.  TC_FILE and TC_LINE markers are interleaved so that
// every token can be traced to its source line; next_token/prev_token step
// over them.  The position of a failure is a token (g_last_visited), which
// whoever reports the failure sets; the error reporter walks back from it to
// the markers.
//
// Tokens are small fixed records taken from a free list filled in blocks.
#pragma once

#include <cstdint>

struct Variable;
struct FunctionDef;

enum TokenCode : uint16_t {
#define TOKEN(name, code, spelling) name = code,
#include "frontend/token_codes.def"
#undef TOKEN
};

// The precedence class of a code: its high byte (0 for non-operators).
inline unsigned token_class(uint16_t code) { return code >> 8; }

// Payload of a token, by code:
//   TC_FILE        file: registered file name (not owned), or null for code text
//   TC_LINE        line: 16-bit line number
//   TC_NAME, TC_LABEL, TC_GOTO, TC_CALL_BEGIN
//                  text: owned copy of the name (null for a TC_GOTO without name)
//   TC_MEMBER      text: the member name as an interned atom (data/atom.h;
//                  not owned), or null when no name followed
//   TC_VALUE       var: the Variable; owned when it has no name (a literal),
//                  else it belongs to a scope (global or environment list)
//   TC_LOCAL       slot: >= 0 local slot, < 0 parameter number -slot-1
//   TC_CALL_BOUND  fn: the FunctionDef (not owned)
union TokenData {
  void* ptr;
  char* text;
  const char* file;
  Variable* var;
  FunctionDef* fn;
  int16_t slot;
  uint16_t line;
};

// `column` is where the token begins on its source line (1 for the first
// character; in code text, counted from the start of the text), set by the
// tokenizer for error reports; 0 when unknown (a marker, a token the engine
// made, a bound program, a function header's token read on a line before
// its brace's).  A token from a macro's text has the column of the macro's
// name.
struct Token {
  uint16_t code;
  uint16_t column;  // in the padding before `data`: costs no memory
  TokenData data;
  Token* prev;
  Token* next;
  Token* match;

  Token() = default;
  // The five fields of a token made by hand; its column is unknown.
  constexpr Token(uint16_t code_, TokenData data_, Token* prev_, Token* next_, Token* match_)
      : code(code_), column(0), data(data_), prev(prev_), next(next_), match(match_) {}
};
static_assert(sizeof(Token) == 40, "a token is five words");

// The token the position of a failure names (a marker or not), or null
// when there is none: set by the tokenizer while it reads and by the engine
// before it reports.  The error reporter walks back from it.
extern Token* g_last_visited;

// The next token after `t` that is not a marker, or null at the end of the
// list.
inline Token* next_token(Token* t) {
  Token* n = t->next;
  while (n && n->code < 4) n = n->next;
  return n;
}

// The previous token before `t` that is not a marker, or null at the start.
inline Token* prev_token(Token* t) {
  Token* p = t->prev;
  while (p && p->code < 4) p = p->prev;
  return p;
}

// A new TC_EMPTY token without payload or partner, linked in directly after
// `after` (between it and its old successor), or standing alone for null.
Token* new_token(Token* after);

// A new stand-alone token with the given code and payload (no neighbours);
// used for holders and for operator tokens made by the engine.
Token* new_loose_token(uint16_t code, TokenData data);

// Releases the payload the token owns (see TokenData), links its neighbours
// to each other and frees the token.
void delete_token(Token* t);

// Walks from `t` to the first token of its list and deletes every token.
void free_token_list(Token* t);

// The display text of a code ("UNTRANSLATABLE TOKEN!!" for codes without
// one).
const char* token_spelling(uint16_t code);

// The position of the last visited token, the error position: walks back
// from g_last_visited to the nearest TC_LINE and then TC_FILE marker.
// False when there is no position (nothing visited, markers missing, or
// code text).  With `column` given, *column receives the column of the
// token itself (0 when it has none or is a marker).
bool token_position(const char** file, unsigned* line, unsigned* column = nullptr);
