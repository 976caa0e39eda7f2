// stack_inline.h - the engine's own fast forms of the value-stack operations.
//
// Entries come from one free list filled in blocks and never returned to the
// allocator, so pushing and removing cost a few stores.  The public
// operations of stack.h are built on these; the evaluator, the operators and
// the call machinery use them directly to keep the hot paths inline.
#pragma once

#include "data/variable.h"
#include "engine/run_state.h"
#include "engine/stack.h"

namespace engine {

// Refills the free list (a block of entries at a time).
StackEntry* refill_entries();

inline StackEntry* take_entry() {
  StackEntry* e = g_run.free_entries;
  if (!e) e = refill_entries();
  g_run.free_entries = e->below;
  return e;
}

// Numeric scalar temporaries that were let go (RunState::spare_numbers) are
// kept with their bodies to serve as the next ones: a handle and its body
// taken back here are in the state var_free would leave them to, less the
// trip through the free lists.

// Frees a temporary's variable, keeping a plain numeric scalar that nothing
// else refers to for reuse.
inline void release_temporary(Variable* v) {
  VarData* b = v->body;
  if (v->refs == 1 && !v->name && !v->is_element && b->ref_count == 1 && b->dims == 0 &&
      b->type >= QEL_BYTE &&
      !b->parents && g_run.spare_count < kSpareNumbers) {
    g_run.spare_numbers[g_run.spare_count++] = v;
    return;
  }
  var_free(v);
}

// A spare handle made a fresh scalar of `type` (element size `size`).
inline Variable* spare_number(VarType type, uint8_t size) {
  Variable* v = g_run.spare_numbers[--g_run.spare_count];
  VarData* b = v->body;
  b->type = type;
  b->elem_size = size;
  b->is_string = 0;
  b->count = 0;
  b->low = 0;
  v->index = 0;
  return v;
}

// What var_new_long, var_new_float and var_new_byte give.
inline Variable* new_long(int32_t x) {
  if (!g_run.spare_count) return var_new_long(x);
  Variable* v = spare_number(QEL_INT, 4);
  v->body->u.storage = nullptr;  // the whole union zero, as in a new body
  v->body->u.l = x;
  return v;
}

inline Variable* new_float(double x) {
  if (!g_run.spare_count) return var_new_float(x);
  Variable* v = spare_number(QEL_FLOAT, 8);
  v->body->u.f = x;
  return v;
}

inline Variable* new_byte(uint8_t x) {
  if (!g_run.spare_count) return var_new_byte(x);
  Variable* v = spare_number(QEL_BYTE, 1);
  v->body->u.storage = nullptr;
  v->body->u.b = x;
  return v;
}

// Releases what the entry owns and returns it to the free list.
inline void drop_entry(StackEntry* e) {
  if (e->own == OWN_TEMPORARY) release_temporary(e->holder.data.var);
  else if (e->own == OWN_REFERENCE) var_free(e->holder.data.var);
  e->below = g_run.free_entries;
  g_run.free_entries = e;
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

// A reference entry holds the variable (var_retain), so that it outlives a
// structure or array that drops it while the entry still refers to it.
inline void push_var(ValueStack* s, Variable* v, Ownership own, bool lvalue) {
  if (own == OWN_REFERENCE) var_retain(v);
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
  if (own == OWN_REFERENCE) var_retain(v);
  if (e->own == OWN_TEMPORARY) release_temporary(e->holder.data.var);
  else if (e->own == OWN_REFERENCE) var_free(e->holder.data.var);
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

// The shared stand-in for values in skip mode (RunState::skip_token):
// nothing reads or changes it, and its entries own nothing.
inline void push_skip(ValueStack* s) { push_token(s, &g_run.skip_token, false); }

// Makes the entry the skip stand-in, releasing what it held.
inline void entry_to_skip(StackEntry* e) {
  if (e->own == OWN_TEMPORARY) release_temporary(e->holder.data.var);
  else if (e->own == OWN_REFERENCE) var_free(e->holder.data.var);
  e->item = &g_run.skip_token;
  e->own = OWN_STREAM;
  e->lvalue = false;
}

// Removes n entries from the top, then pushes the skip stand-in.
inline void skip_placeholder(ValueStack* s, int n) {
  while (n-- > 0) pop_top(s);
  push_skip(s);
}

}  // namespace engine
