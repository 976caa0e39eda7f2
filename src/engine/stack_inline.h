// stack_inline.h - the engine's own fast forms of the value-stack operations.
//
// Entries come from one free list filled in blocks and never returned to the
// allocator, so pushing and removing cost a few stores.  The public
// operations of stack.h are built on these; the evaluator, the operators and
// the call machinery use them directly to keep the hot paths inline.
#pragma once

#include "data/variable.h"
#include "engine/stack.h"

namespace engine {

extern StackEntry* g_free_entries;

// Refills the free list (a block of entries at a time).
StackEntry* refill_entries();

inline StackEntry* take_entry() {
  StackEntry* e = g_free_entries;
  if (!e) e = refill_entries();
  g_free_entries = e->below;
  return e;
}

// Releases what the entry owns and returns it to the free list.
inline void drop_entry(StackEntry* e) {
  if (e->own == OWN_TEMPORARY) var_free(e->holder.data.var);
  e->below = g_free_entries;
  g_free_entries = e;
}

inline void push_token(ValueStack* s, Token* item, bool lvalue) {
  StackEntry* e = take_entry();
  e->item = item;
  e->own = OWN_STREAM;
  e->lvalue = lvalue;
  e->below = s->top;
  s->top = e;
  s->count++;
}

inline void push_var(ValueStack* s, Variable* v, Ownership own, bool lvalue) {
  StackEntry* e = take_entry();
  e->holder.code = TC_VALUE;
  e->holder.data.var = v;
  e->item = &e->holder;
  e->own = own;
  e->lvalue = lvalue;
  e->below = s->top;
  s->top = e;
  s->count++;
}

inline void pop_top(ValueStack* s) {
  StackEntry* e = s->top;
  s->top = e->below;
  s->count--;
  drop_entry(e);
}

// Removes the entry directly beneath the top one.
inline void pop_second(ValueStack* s) {
  StackEntry* top = s->top;
  StackEntry* e = top->below;
  top->below = e->below;
  s->count--;
  drop_entry(e);
}

// Makes the entry hold `v` with the given ownership, releasing what it held.
inline void entry_set(StackEntry* e, Variable* v, Ownership own, bool lvalue) {
  if (e->own == OWN_TEMPORARY) var_free(e->holder.data.var);
  e->holder.code = TC_VALUE;
  e->holder.data.var = v;
  e->item = &e->holder;
  e->own = own;
  e->lvalue = lvalue;
}

inline void move_top(ValueStack* from, ValueStack* to) {
  StackEntry* e = from->top;
  from->top = e->below;
  from->count--;
  e->below = to->top;
  to->top = e;
  to->count++;
}

inline void clear_stack(ValueStack* s) {
  while (s->top) pop_top(s);
}

// The shared stand-in for values in skip mode: nothing reads or changes it,
// and its entries own nothing.
extern Token g_skip_token;

inline void push_skip(ValueStack* s) { push_token(s, &g_skip_token, false); }

// Makes the entry the skip stand-in, releasing what it held.
inline void entry_to_skip(StackEntry* e) {
  if (e->own == OWN_TEMPORARY) var_free(e->holder.data.var);
  e->item = &g_skip_token;
  e->own = OWN_STREAM;
  e->lvalue = false;
}

// Removes n entries from the top, then pushes the skip stand-in.
inline void skip_placeholder(ValueStack* s, int n) {
  while (n-- > 0) pop_top(s);
  push_skip(s);
}

}  // namespace engine
