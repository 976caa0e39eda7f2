// call.h - calls of script functions and builtins.
//
// Arguments are evaluated onto the caller's stack; lvalues are passed by
// reference (the callee sees the caller's variable) unless written with a
// leading '=', everything else as an assignable copy.  A script function is
// prepared on its first call: its names are bound to parameters, locals,
// globals or environment variables and the tokens rewritten, so running it
// never looks anything up by name.
#pragma once

#include "engine/api.h"
#include "engine/stack.h"

struct CallContext;
struct FunctionDef;
struct ScriptFunction;
struct Variable;

// Evaluates the arguments of the TC_CALL_BOUND token `call` and invokes its
// function; true when a result was pushed on `stack`.
bool call_with_arguments(CallContext* ctx, ValueStack* stack, Token* call);

// Calls `fn` with the top `argc` entries of `stack` as arguments (first
// argument deepest); the arguments are removed.  True when a result was
// pushed on `stack`.  `caller` may be null.
bool invoke_function(CallContext* caller, ValueStack* stack, int argc, FunctionDef* fn);

// Runs `fn` for the context `ctx`, whose caller, argc and args are set:
// watches the host stack, numbers the call, keeps it on the chain of
// running calls and checks a builtin's argument count.  The result is left
// in ctx.result.
void run_call(CallContext& ctx, FunctionDef* fn);

// prepare_function, local_variable, call_depth and call_at: see api.h.
