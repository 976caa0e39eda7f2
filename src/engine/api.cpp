// api.cpp - calls made for builtins and the driver, on the engine's own call
// path.
//
// call_function puts the argument handles on a value stack of its own as
// assignable entries that own nothing (the caller holds the handles), which
// the callee sees as a script call's lone variables, and calls through
// invoke_function.  The result entry's hold is handed to the caller as it
// stands: a temporary is the caller's to free, a reference keeps the hold
// push_var took.  Nothing here allocates in the steady state: the stack's
// entries come from the engine's free list.
#include "engine/api.h"

#include "engine/call.h"
#include "engine/stack.h"
#include "engine/stack_inline.h"

Variable* call_function(CallContext* caller, FunctionDef* fn, Variable* const* args, int argc) {
  // The argument entries own nothing: the caller keeps the handles alive.
  ValueStack stack;
  for (int i = 0; i < argc; ++i) engine::push_var(&stack, args[i], OWN_STREAM, true);
  if (!invoke_function(caller, &stack, argc, fn)) return nullptr;
  StackEntry* e = stack.top;
  Variable* result = entry_var(e);
  e->own = OWN_STREAM;  // the entry's hold goes to the caller
  engine::pop_top(&stack);
  return result;
}

void release_result(Variable* v) {
  if (v) engine::release_temporary(v);
}
