// exec.h - running statements straight from the token stream.
//
// Control flow travels as an ExecStatus handed back by every statement and
// filtered by the mask the caller passes down.  Statements that are not
// live (skipped branches, goto search) are scanned in skip mode.
//
// Function bodies (at their first call) and live for and while loops (at
// the loop's first run) are run from statements compiled then: blocks,
// if/else, nested for and while, break, continue, return, expression
// statements and "name = call(...);".  A function body that begins with
// returning a numeric expression is run from that expression's compiled
// unit.  These take the same steps as the walk, in the same order, through
// the same units and evaluator.  Left to the walk: loops and function
// bodies that hold goto, labels, switch or do (a goto search re-enters
// them in the middle, which the walk does by rescanning), loops met in a
// goto search or in skip mode, and everything when TOLVA_ENGINE=walk is
// set (see compiled.h).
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

// Runs the body whose '{' is `body` and whose first statement is at `start`
// when that statement is "return" with a numeric expression the compiled
// form takes, as execute_statement would run it; false, with nothing done,
// otherwise (the caller then runs the body with execute_statement).
bool run_return_body(CallContext* ctx, Token* body, Token* start);

// Runs the body whose '{' is `body` from its statements compiled at the
// first call, as execute_statement from its first statement under
// EXEC_RETURN | EXEC_GOTO | EXEC_BLOCK_END would (status and pending label
// as it leaves them); false, with nothing done, when the body is not of
// the compiled form (the caller then runs it with execute_statement).
bool run_compiled_body(CallContext* ctx, Token* body, ValueStack* stack, uint16_t* status,
                       const char** pending);
