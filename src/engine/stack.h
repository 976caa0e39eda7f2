// stack.h - the value stack of the expression evaluator.
//
// Operands and pending operators both lie on a ValueStack as entries whose
// item is a token: operator entries hold the operator token of the stream,
// operand entries a TC_VALUE token whose data is the Variable.  The entry's
// ownership says what removing it releases: nothing (a token of the
// stream), its holder (a reference to a variable owned elsewhere), or its
// holder and the variable (a temporary).  Holders are embedded in the
// entries, and entries come from a free list, so pushing and removing do not
// allocate in the steady state.
#pragma once

#include <cstdint>

#include "frontend/token.h"

struct Variable;

enum Ownership : uint8_t {
  OWN_STREAM = 0,     // item is a stream token; nothing is released
  OWN_REFERENCE = 1,  // item is the entry's holder; the variable is not freed
  OWN_TEMPORARY = 2,  // item is the entry's holder; the variable is freed
};

struct StackEntry {
  Token* item;        // a stream token, or &holder
  StackEntry* below;
  uint8_t own;
  uint8_t lvalue;
  Token holder;       // code TC_VALUE, data.var (used unless OWN_STREAM)
};

struct ValueStack {
  uint16_t count = 0;
  StackEntry* top = nullptr;
};

// The variable of an operand entry.
inline Variable* entry_var(const StackEntry* e) { return e->item->data.var; }

// Pushes a stream token (operators, literal TC_VALUE tokens).
void stack_push_token(ValueStack* s, Token* item, bool lvalue);

// Pushes a holder for `v` with the given ownership (REFERENCE or TEMPORARY).
void stack_push_var(ValueStack* s, Variable* v, Ownership own, bool lvalue);

// The n-th entry from the top (1 = top), or null.
StackEntry* stack_peek(const ValueStack* s, int n);

// Removes `count` entries starting with the n-th from the top (the entries
// above stay), releasing each as its ownership says.
void stack_remove(ValueStack* s, int count, int n = 1);

// Removes every entry.
void stack_clear(ValueStack* s);

// Unlinks the top entry of `from` and pushes it on `to`, ownership and
// lvalue flag unchanged.
void stack_move_top(ValueStack* from, ValueStack* to);

// stack_remove(s, n, 1) when n > 0, then pushes a placeholder: a new
// nameless undefined temporary, not an lvalue.
void push_placeholder(ValueStack* s, int n);
