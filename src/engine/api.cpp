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
#include "data/memory.h"
#include "engine/call.h"
#include "engine/run_state.h"
#include "engine/temporaries.h"
#include "engine/tree.h"
#include "frontend/function.h"

using namespace engine;

Value call_value(CallContext* caller, FunctionDef* fn, Variable* const* args, int argc) {
  if (fn->is_script) {
    ScriptFunction* sf = static_cast<ScriptFunction*>(fn);
    if (sf->prepared && sf->tree_state && g_run.stack_base) [[likely]]
      return tree_call(sf, caller, args, argc);
  }
  Value inline_slots[8];
  Value* slots = argc <= 8 ? inline_slots : static_cast<Value*>(mem_alloc(sizeof(Value) * argc));
  for (int i = 0; i < argc; i++) {
    slots[i].v = args[i];
    slots[i].tag = S_BORROW;
  }
  CallContext ctx;
  ctx.caller = caller;
  ctx.argc = (uint16_t)argc;
  ctx.argv = slots;
  run_call(ctx, fn);
  for (int i = argc - 1; i >= 0; i--)
    if (slots[i].tag == S_HANDLE) release_temporary(slots[i].v);  // a number given a handle
  if (slots != inline_slots) mem_free(slots);
  return ctx.result;
}

void release_value(const Value& v) {
  if (v.tag == T_OWN || v.tag == T_OWN_LV) release_temporary(v.v);
}

Variable* call_function(CallContext* caller, FunctionDef* fn, Variable* const* args, int argc) {
  return call_function_result(call_value(caller, fn, args, argc));
}

Variable* call_function_result(const Value& r) {
  switch (r.tag) {
    case T_NONE: return nullptr;
    case T_INT: return new_long((int32_t)r.i);
    case T_FLOAT: return new_float(r.f);
    case T_BYTE: return new_byte((uint8_t)r.i);
    default: return r.v;  // T_OWN, or T_OWN_LV with the caller's hold
  }
}

void release_result(Variable* v) {
  if (v) engine::release_temporary(v);
}
