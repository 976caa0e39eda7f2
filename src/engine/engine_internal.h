// engine_internal.h - what the parts of the engine share among themselves.
//
// Local slots and parameters are reached through the running call's
// CallContext; the host stack is watched so that runaway recursion ends the
// run with message 71 instead of overflowing.
#pragma once

#include <cstdint>

#include "builtins/core/registry.h"
#include "data/variable.h"
#include "engine/run_state.h"
#include "engine/stack.h"
#include "engine/stack_inline.h"

namespace engine {

// Makes the owned variable r the call's result (what return_var with
// RETURN_OWNED does; the common case, nothing delivered yet, inline).
inline void set_result(CallContext* ctx, Variable* r) {
  if (!ctx->result) {
    ctx->result = r;
    ctx->result_mode = RETURN_OWNED;
  } else {
    return_var(*ctx, r, RETURN_OWNED);
  }
}

// True when two label names are the same without regard to case.
bool same_label(const char* a, const char* b);

// Reports message 71: the host stack is nearly used up.
[[noreturn]] void stack_exhausted();

// Makes RunState::chain longer.
void grow_chain();

// Numbers the call and puts it on the chain; g_run.depth-- takes it off.
inline void call_enter(CallContext* ctx) {
  if (++g_run.serial == 0) g_run.serial = 1;
  ctx->serial = g_run.serial;
  if (g_run.depth == g_run.chain_size) grow_chain();
  g_run.chain[g_run.depth++] = ctx;
}

inline void check_stack() {
  if (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < g_run.stack_floor)
    stack_exhausted();
}

// Creates the variable of an unused local slot.
Variable* create_local(CallContext* ctx, int slot);

// The variable of local slot s (>= 0) or of parameter -s-1.
inline Variable* local_fetch(CallContext* ctx, int slot) {
  if (slot >= 0) {
    Variable* v = ctx->locals[slot];
    return v ? v : create_local(ctx, slot);
  }
  int i = -slot - 1;
  if (i < ctx->argc) return ctx->args[i];
  return arg_get(*ctx, i);  // message 50
}

// True when the temporary entry's variable is private to the entry, so that
// handing the variable itself on is the same as handing on a copy of it.
inline bool temporary_is_private(const StackEntry* e) {
  if (e->own != OWN_TEMPORARY) return false;
  const Variable* v = e->holder.data.var;
  if (v->is_element || v->name || v->refs != 1) return false;
  const VarData* b = v->body;
  if (b->type == QEL_UNKNOWN) return b->dims == 0 && b->ref_count == 1;
  if (b->dims >= 1) return true;  // a view: a copy would share the body anyway
  return b->type != QEL_STRUCT && b->ref_count == 1;
}

// Index, member and array-initializer steps of the evaluator.
void index_value(CallContext* frame, ValueStack* stack, Token* open);
void member_value(ValueStack* stack, Atom name);
Variable* eval_array_init(CallContext* frame, Token* open, VarType type, int dims);

}  // namespace engine
