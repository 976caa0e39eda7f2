// exec.h - running statements straight from the token stream.
//
// Control flow travels as an ExecStatus handed back by every statement and
// filtered by the mask the caller passes down.  Statements that are not
// live (skipped branches, goto search) are scanned in skip mode.  This runs
// what the compiled trees do not take (tree.h): the script's top-level code
// and the functions left to the walk.
#pragma once

#include <cstdint>

#include "engine/stack.h"

struct CallContext;

enum ExecStatus : uint16_t {
  EXEC_RETURN = 0x01,
  EXEC_GOTO = 0x02,
  EXEC_BLOCK_END = 0x04,
  EXEC_DONE = 0x08,
  EXEC_CONTINUE = 0x10,
  EXEC_BREAK = 0x20,
};

// Runs statements from `pos` under `mask` (see the status table) and answers
// the position after the last statement run; the final status through
// `status_out` when given.  `*pending` is the label of a goto being carried
// out (null for none).
Token* execute_statement(CallContext* ctx, Token* pos, ValueStack* stack, uint16_t mask,
                         uint16_t* status_out, bool execute, const char** pending);
