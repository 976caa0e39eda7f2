// engine_internal.h - what the parts of the engine share among themselves:
// the call chain, the host stack guard and the delivery of a call's result.
//
// The host stack is watched so that runaway recursion (of calls, or of the
// evaluation of a very deep tree) ends the run with message 71 instead of
// overflowing.
#pragma once

#include <cstdint>

#include "builtins/core/registry.h"
#include "data/variable.h"
#include "engine/run_state.h"

namespace engine {

// Makes the owned variable r the call's result (what return_var with
// RETURN_OWNED does; the common case, nothing delivered yet, inline).
inline void set_result(CallContext* ctx, Variable* r) {
  if (ctx->result.tag == T_NONE) {
    ctx->result.v = r;
    ctx->result.tag = T_OWN;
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

}  // namespace engine
