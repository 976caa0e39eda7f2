// stack.cpp - the value stack: entries from a free list, holders embedded.
#include "engine/stack.h"

#include "data/memory.h"
#include "data/variable.h"
#include "engine/stack_inline.h"

namespace engine {

// Keeps the stack's entries in circulation: blocks feed the free list, pushes take from it and
// removals give back, linked through `below`. Most functions here forward to the inline forms.
StackEntry* refill_entries() {
  constexpr int kBlock = 256;
  StackEntry* block = static_cast<StackEntry*>(mem_alloc(sizeof(StackEntry) * kBlock));
  for (int i = 0; i < kBlock; i++) {
    block[i].below = (i + 1 < kBlock) ? &block[i + 1] : g_run.free_entries;
    // Cleared once per block, since push_var sets only the holder's code and variable.
    block[i].holder.prev = block[i].holder.next = block[i].holder.match = nullptr;
  }
  g_run.free_entries = block;
  return block;
}

}  // namespace engine

using namespace engine;

void stack_push_token(ValueStack* s, Token* item, bool lvalue) { push_token(s, item, lvalue); }

void stack_push_var(ValueStack* s, Variable* v, Ownership own, bool lvalue) {
  push_var(s, v, own, lvalue);
}

StackEntry* stack_peek(const ValueStack* s, int n) {
  StackEntry* e = s->top;
  while (e && n > 1) {
    e = e->below;
    n--;
  }
  // An n below 1 gives null, as does one past the bottom.
  return n >= 1 ? e : nullptr;
}

void stack_remove(ValueStack* s, int count, int n) {
  if (count <= 0) return;
  if (n <= 1) {
    while (count-- > 0 && s->top) pop_top(s);
    return;
  }
  // The entry just above the removed ones is needed to close the gap.
  StackEntry* above = stack_peek(s, n - 1);
  if (!above) return;
  while (count-- > 0 && above->below) {
    StackEntry* e = above->below;
    above->below = e->below;
    s->count--;
    // Unlinked first, because drop_entry overwrites `below`.
    drop_entry(e);
  }
}

void stack_clear(ValueStack* s) { clear_stack(s); }

void stack_move_top(ValueStack* from, ValueStack* to) {
  if (from->top) move_top(from, to);
}

void push_placeholder(ValueStack* s, int n) {
  stack_remove(s, n, 1);
  push_var(s, var_new(nullptr, QEL_UNKNOWN, 0), OWN_TEMPORARY, false);
}
