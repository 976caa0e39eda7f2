// call.h - running a call of a script function or a builtin.
//
// A script function is prepared on its first call (its names are bound to
// parameters, locals, globals or environment variables and the tokens
// rewritten) and compiled into its tree, so running it never looks
// anything up by name.
#pragma once

#include "engine/api.h"

struct CallContext;
struct FunctionDef;

// Runs `fn` for the context `ctx`, whose caller, argc and args are set:
// watches the host stack, numbers the call, keeps it on the chain of
// running calls and checks a builtin's argument count.  The result is left
// in ctx.result.
void run_call(CallContext& ctx, FunctionDef* fn);

// prepare_function, call_depth and call_at: see api.h.
