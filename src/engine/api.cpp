// api.cpp - calls made for builtins and the driver, on the engine's own call
// path.
//
// call_function hands the argument handles to the callee as they are (the
// caller holds them), as a script call passes its lone variables, and gives
// the caller the result with a hold of its own: a temporary is the caller's
// to free, a reference is held once more.
#include "engine/api.h"

#include "builtins/core/registry.h"
#include "data/variable.h"
#include "engine/call.h"
#include "engine/temporaries.h"

Variable* call_function(CallContext* caller, FunctionDef* fn, Variable* const* args, int argc) {
  CallContext ctx;
  ctx.caller = caller;
  ctx.argc = (uint16_t)argc;
  ctx.args = const_cast<Variable**>(args);
  run_call(ctx, fn);
  Variable* r = ctx.result;
  if (r && ctx.result_mode == RETURN_REF) var_retain(r);  // the caller's hold
  return r;
}

void release_result(Variable* v) {
  if (v) engine::release_temporary(v);
}
