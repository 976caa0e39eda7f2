// api.h - what the engine offers the builtins and the driver: calling a
// function with argument handles, releasing what a call answered, the chain
// of running calls, a call's local variables, and preparing a script
// function ahead of its first call.
//
// This is the engine's one public header.  Everything else under engine/
// (the value stack, the evaluator, the statements, the call machinery) is
// the engine's own; a builtin or the driver sees the engine only through
// these functions and the call context of builtins/core/registry.h.
#pragma once

struct CallContext;
struct FunctionDef;
struct ScriptFunction;
struct Variable;

// Calls fn with the given argument handles (passed by reference, as a script
// call passes a lone variable) and answers its result as a new handle the
// caller owns (a builtin's reference answer excepted: see below), or null
// when it returned nothing.  `caller` is the builtin's own context (may be
// null).
//
// In full:
// - args[0 .. argc-1] (0 <= argc <= 65535; args may be null when argc is
//   0) stay the caller's, who keeps each handle alive until the call
//   returns: the call takes no hold of its own on them.  The callee sees
//   each handle itself as an assignable parameter, so whatever it assigns
//   to or changes in a parameter lands in that handle (a comparison
//   function that changes its parameters changes the very variables it was
//   given).  An argument need not be defined.
// - The callee runs as a call of its own: call_depth() is one more while it
//   runs and call_at(call_depth() - 1) is its context, whose caller is
//   `caller`.  A builtin callee checks its argument count (message 106).
// - The answered handle is the caller's to release, with var_free or
//   release_result.  For a value the callee returned (a script function's
//   return, a builtin's RETURN_OWNED or RETURN_COPY result) it is a handle
//   of its own that no one else holds; its body may be shared as any
//   copy's is (returning an array answers a view on that array's body).
//   For a builtin's RETURN_REF result it is the referenced variable itself,
//   held once more for the caller: reading it reads that variable, writing
//   to it writes there, and releasing it only lets go of the hold.
// - Errors in the callee end the run as everywhere (report_error); nothing
//   returns to the caller then.
Variable* call_function(CallContext* caller, FunctionDef* fn, Variable* const* args, int argc);

// Releases a handle that call_function answered (null: nothing), as
// var_free does; a plain number that nothing else refers to is kept by the
// engine to serve as the next number it makes (cheaper for callers that
// call once per element).
void release_result(Variable* v);

// The chain of running calls (script functions and builtins), outermost
// first: call_at(0) .. call_at(call_depth() - 1), the innermost last; null
// for a depth outside that.  Every call gets a serial number of its own
// (CallContext::serial, never reused in a run), so a record that names a
// call by depth and serial can tell whether that call is still running.
int call_depth();
CallContext* call_at(int depth);

// Binds the names of fn once (parameters, locals, globals, environment),
// as its first call does; a prepared function is left as it is.  Gives
// fn->local_count its final value.
void prepare_function(ScriptFunction* fn);

// The handle of argument i (< ctx.argc) of a script call; what arg_get
// answers.  A call run from its compiled tree may hold an argument as a
// number: it is given a handle here, which the call then keeps using.
Variable* call_argument(CallContext& ctx, int i);
