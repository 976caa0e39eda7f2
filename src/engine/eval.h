// eval.h - evaluating one expression straight from the token stream.
//
// There is no syntax tree: operands and pending operators are kept on a
// ValueStack while the tokens are walked, and exactly one entry, the result,
// is left on top of the given stack.  In skip mode (evaluate false) the same
// tokens are consumed and the same number of entries left, but nothing is
// computed, called, read or changed: placeholders stand in for values.
#pragma once

#include "engine/stack.h"

struct CallContext;

// Evaluates the expression at *pos onto `stack`; *pos ends on the first
// token after what was consumed.  `end` is a bound token (or null) the
// expression may not begin at.  *has_value is shared by every nested
// evaluation of one expression and is true when a value was pushed.
// Answers whether anything was produced (an empty statement ";" with
// consume_semicolon produces without a value).
bool eval_expression(CallContext* frame, ValueStack* stack, Token** pos, Token* end,
                     bool* has_value, bool evaluate, bool consume_semicolon,
                     bool allow_comma);

// Evaluates a condition (no bound, no ';' consumed); message 42 when it gave
// nothing.  Answers its truth value when evaluating, 0 in skip mode; the
// result is removed from the stack.
bool eval_condition(CallContext* frame, ValueStack* stack, Token** pos, bool evaluate);
