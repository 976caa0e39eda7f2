// tree.h - script functions compiled into trees of nodes, and run from them.
//
// At its first call (after its names are bound) a script function's body,
// the top-level code's included, is compiled once from its tokens into a
// tree (nodes.h): a node per operator, operand, call, index and member, and
// a statement record per statement.  Running the function runs the tree;
// the tokens stay the program's stored form and are not read again.  Every
// function compiles: badly formed code becomes nodes that report it when
// running reaches it (compile.cpp).
//
// Values travel as a tagged Value: a number (integer, float or byte) held
// in the value itself, a reference to a frame slot, or a handle that is
// borrowed or owned, assignable or not.  A call's parameters and locals are
// slots of its frame: a number, undefined, a handle, or (for a caller's
// local or parameter passed by reference) an alias of the caller's slot.  A
// slot gets a handle only when something needs one (passing it on by
// reference, indexing it, giving it members, a value that is not a number),
// and keeps it for the rest of the call.  A node keeps the token its errors
// name; the error path sets the position (g_last_visited) from it, nothing
// stores it eagerly.  A goto searches the body from its start for its
// label, entering blocks, loops, branches and switch bodies in the middle.
#pragma once

#include "engine/value.h"

struct CallContext;
struct ScriptFunction;
struct Variable;

// Compiles fn's body: fn->tree_state becomes 1, fn->tree its tree.
void tree_prepare(ScriptFunction* fn);

// Runs the compiled body of fn for the call ctx, whose arguments are slots
// (ctx.argv); the result, if any, is left in ctx.result.
void tree_run(ScriptFunction* fn, CallContext& ctx);

// Calls the compiled fn (prepared and compiled) with the argument handles
// (borrowed: the caller keeps them alive) as a call of its own from
// `caller`: what call_value answers.
engine::Value tree_call(ScriptFunction* fn, CallContext* caller, Variable* const* args, int argc);
