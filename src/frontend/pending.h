// pending.h - the function the tokenizer is in, and the rule that cuts a
// function definition out of the top-level code.
//
// While tokenizing there is always the record of _GlobalInitialization and
// at most one more for the function being defined.  Each counts the
// brackets and conditionals it has opened and not yet closed; when the
// function's closing brace arrives, finish_function checks the counters
// (message 26) and registers the ScriptFunction.
#pragma once

#include <cstdint>

#include "frontend/source.h"
#include "frontend/token.h"

struct PendingFunction {
  uint16_t open_blocks;
  uint16_t open_calls;
  uint16_t open_groups;
  uint16_t open_indexes;
  uint16_t open_conds;
  char* name;         // owned copy
  Token* body_start;  // the first TC_BLOCK_BEGIN of the function
};

// True when the '{' token `brace` (whose previous token is a TC_CALL_END,
// at the top level of _GlobalInitialization) begins a function definition:
// the token before the call's name is a statement boundary (code 0x0014 or
// less) or a TC_MEMBER.
bool is_definition(Token* brace);

// Begins a function at the '{' token `body_start`.  Without a token before
// it this is _GlobalInitialization.  Otherwise the definition's header
// (TC_CALL_BEGIN .. TC_CALL_END) is cut from the list it was read into and
// given TC_FILE/TC_LINE markers of `reader` (none for code text); *resume
// receives the last token left before the cut.  The parameters are checked
// (message 20) and their commas removed.  The record is released by
// finish_function.
PendingFunction* start_function(Token* body_start, const SourceReader* reader, Token** resume);

// Checks the counters (message 26), registers the ScriptFunction and
// releases the record.
void finish_function(PendingFunction* pending);

// The token before (after) `t` that is not a marker, or null.
inline Token* token_before(Token* t) {
  Token* p = t->prev;
  while (p && p->code < 4) p = p->prev;
  return p;
}
inline Token* token_after(Token* t) {
  Token* n = t->next;
  while (n && n->code < 4) n = n->next;
  return n;
}
