// call.cpp - calls of script functions and builtins, and the one-time
// binding of a script function's names.
//
// A call's arguments stay on the caller's stack for the whole call; the
// CallContext lists their handles in argument order.  Contexts, argument
// lists and local slots live on the host stack for the common sizes, so a
// call allocates nothing of its own in the steady state.  The host stack
// is watched: a run that recurses too deeply ends with message 71 while
// there is still room to report it.
#include "engine/call.h"

#include <sys/resource.h>

#include <cstring>

#include "builtins/core/registry.h"
#include "data/environment.h"
#include "data/memory.h"
#include "data/scope.h"
#include "data/value.h"
#include "data/variable.h"
#include "driver/errors.h"
#include "engine/engine_internal.h"
#include "engine/eval.h"
#include "engine/exec.h"
#include "engine/stack_inline.h"
#include "engine/tree.h"
#include "frontend/function.h"

using namespace engine;

namespace {

constexpr int kInlineArgs = 8;
constexpr int kInlineLocals = 16;

// Records the stack base at the first call and derives the lowest frame
// address the engine may reach from the stack limit, keeping a generous
// part of it for whatever runs below the engine's own frames (builtins,
// the error report and the exit callbacks).
[[gnu::noinline]] void init_stack_guard(uintptr_t base) {
  uintptr_t limit = 8u << 20;
  struct rlimit rl;
  if (getrlimit(RLIMIT_STACK, &rl) == 0) {
    if (rl.rlim_cur == RLIM_INFINITY) limit = 256u << 20;
    else limit = (uintptr_t)rl.rlim_cur;
  }
  if (limit > (1u << 30)) limit = 1u << 30;
  // The argument and environment strings and the frames above the first
  // call also lie in the limit; keep three eighths of it in reserve.
  uintptr_t budget = limit / 8 * 5;
  budget = budget > (64u << 10) ? budget - (64u << 10) : budget / 2;
  g_run.stack_base = base;
  g_run.stack_margin = limit - budget;
  g_run.stack_floor = base > budget ? base - budget : 1;
  g_run.skip_token.data.var = var_new(nullptr, QEL_UNKNOWN, 0);
}

}  // namespace

namespace engine {

void grow_chain() {
  int size = g_run.chain_size ? g_run.chain_size * 2 : 64;
  g_run.chain = static_cast<CallContext**>(mem_realloc(g_run.chain, sizeof(CallContext*) * size));
  g_run.chain_size = size;
}

void stack_exhausted() {
  // Give the report and the exit callbacks part of the reserve.
  uintptr_t room = g_run.stack_margin / 2;
  g_run.stack_floor = g_run.stack_floor > room ? g_run.stack_floor - room : 1;
  report_error(MSG_OUT_OF_MEMORY);
}

Variable* create_local(CallContext* ctx, int slot) {
  Variable* v = var_new(nullptr, QEL_UNKNOWN, 0);
  ctx->locals[slot] = v;
  return v;
}

}  // namespace engine

Variable* local_variable(CallContext* ctx, int slot) { return local_fetch(ctx, slot); }

int call_depth() { return g_run.depth; }

Variable* call_argument(CallContext& ctx, int i) {
  return ctx.frame ? frame_argument(ctx, i) : ctx.args[i];
}

CallContext* call_at(int depth) {
  return (depth >= 0 && depth < g_run.depth) ? g_run.chain[depth] : nullptr;
}

namespace {

// Runs the body of the script function fn for the call ctx; inlined into
// invoke_function, so a script call takes one host frame and no virtual
// dispatch.
[[gnu::always_inline]] inline void run_script(ScriptFunction* fn, CallContext& ctx) {
  if (!fn->prepared) prepare_function(fn);
  if (!fn->tree_state) tree_prepare(fn);
  if (fn->tree_state == 1) {
    tree_run(fn, ctx);
    return;
  }
  int n = fn->local_count;
  Variable* inline_locals[kInlineLocals];
  Variable** locals = nullptr;
  if (n > 0) {
    locals = n <= kInlineLocals ? inline_locals
                                : static_cast<Variable**>(mem_alloc(sizeof(Variable*) * n));
    std::memset(locals, 0, sizeof(Variable*) * n);
  }
  ctx.locals = locals;
  ValueStack stack;
  const char* pending = nullptr;
  Token* body = fn->body;
  Token* start = next_token(body);
  for (;;) {
    uint16_t status;
    execute_statement(&ctx, start, &stack, EXEC_RETURN | EXEC_GOTO | EXEC_BLOCK_END, &status,
                      true, &pending);
    if (!pending) break;
    if (status != EXEC_GOTO) report_error(MSG_LABEL_NOT_FOUND, pending);
  }
  for (int i = 0; i < n; i++) var_free(locals[i]);
  if (n > kInlineLocals) mem_free(locals);  // only then was a block taken
  ctx.locals = nullptr;
  clear_stack(&stack);
}

}  // namespace

void run_call(CallContext& ctx, FunctionDef* fn) {
  uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (!g_run.stack_base) init_stack_guard(frame);
  if (frame < g_run.stack_floor) stack_exhausted();
  ctx.function = fn;
  call_enter(&ctx);
  if (fn->is_script) {
    run_script(static_cast<ScriptFunction*>(fn), ctx);
  } else {
    const BuiltinEntry* e = static_cast<BuiltinFunction*>(fn)->entry;
    if (ctx.argc < e->min_args || (e->max_args != ARGS_ANY && ctx.argc > e->max_args))
      report_error(MSG_PARAMETER_COUNT, (int)ctx.argc, call_name(ctx));
    e->handler(ctx);
  }
  g_run.depth--;
}

bool invoke_function(CallContext* caller, ValueStack* stack, int argc, FunctionDef* fn) {
  CallContext ctx;
  ctx.caller = caller;
  ctx.stack = stack;
  ctx.argc = (uint16_t)argc;
  Variable* inline_args[kInlineArgs];
  Variable** args = inline_args;
  if (argc > kInlineArgs) args = static_cast<Variable**>(mem_alloc(sizeof(Variable*) * argc));
  StackEntry* e = stack->top;
  for (int i = argc - 1; i >= 0; i--) {
    args[i] = entry_var(e);
    e = e->below;
  }
  ctx.args = args;
  run_call(ctx, fn);
  if (args != inline_args) mem_free(args);
  for (int i = 0; i < argc; i++) pop_top(stack);
  if (!ctx.result) return false;
  if (ctx.result_mode == RETURN_REF) push_var(stack, ctx.result, OWN_REFERENCE, true);
  else push_var(stack, ctx.result, OWN_TEMPORARY, false);
  return true;
}

bool call_with_arguments(CallContext* ctx, ValueStack* stack, Token* call) {
  Token* close = call->match;
  int count = 0;
  Token* t = next_token(call);
  if (t != close) {
    ValueStack work;
    for (;;) {
      bool by_reference = true;
      if (t->code == TC_ASSIGN) {
        by_reference = false;
        t = next_token(t);
      }
      Token* nx;
      if ((t->code == TC_LOCAL || (t->code == TC_VALUE && t->data.var->name)) && by_reference &&
          ((nx = next_token(t)) == close || nx->code == TC_ARG_COMMA)) {
        // A lone variable: passed by reference as it is.
        if (t->code == TC_LOCAL) push_var(stack, local_fetch(ctx, t->data.slot), OWN_REFERENCE, true);
        else push_token(stack, t, true);
        t = nx;
      } else {
        bool hv = false;
        bool ok = eval_expression(ctx, &work, &t, close, &hv, true, false, true);
        if (!ok || !hv || (t != close && t->code != TC_ARG_COMMA)) report_error(MSG_CALL_ARGUMENT_FAILED, count + 1);
        move_top(&work, stack);
        StackEntry* top = stack->top;
        if (!(by_reference && top->lvalue)) {
          if (temporary_is_private(top)) {
            top->lvalue = true;  // the temporary itself serves as the copy
          } else {
            Variable* v = entry_var(top);
            Variable* copy = var_new(nullptr, QEL_UNKNOWN, 0);
            if (var_is_defined(v, false)) var_assign(copy, v);
            entry_set(top, copy, OWN_TEMPORARY, true);
          }
        }
      }
      count++;
      if (t == close) break;
      t = next_token(t);
    }
    clear_stack(&work);
  }
  bool pushed = invoke_function(ctx, stack, count, call->data.fn);
  g_last_visited = close;  // later errors belong to the caller's line
  return pushed;
}

void ScriptFunction::call(CallContext& ctx) { run_script(this, ctx); }

void prepare_function(ScriptFunction* fn) {
  if (fn->prepared) return;
  Token* body = fn->body;
  Token* p = prev_token(body);
  VarList own_scope;
  VarList* scope = global_list();
  bool function_scope = p != nullptr;
  int n = 0;
  if (function_scope) {
    scope = &own_scope;
    if (p->code == TC_CALL_END && p->match) {
      Token* open = p->match;
      for (Token* t = prev_token(p); t && t != open; t = prev_token(t)) {
        if (t->code != TC_NAME) continue;
        if (n == 32768) report_error(MSG_OUT_OF_MEMORY);  // parameter slots are 16-bit too
        varlist_append(scope, var_new(t->data.text, QEL_UNKNOWN, 0));
        n++;
      }
      // The parameter list is not needed any more; the markers stay so
      // that positions keep their lines.
      for (Token* t = open; t && t != body;) {
        Token* next = t->next;
        if (t->code >= TC_EMPTY) delete_token(t);
        t = next;
      }
    }
  }
  int locals = 0;
  for (Token* t = body; t; t = t->next) {
    if (t->code != TC_NAME) continue;
    char* name = t->data.text;
    Variable* v;
    int slot = 0;
    bool is_local = false;
    if (is_env_name(name)) {
      v = global_find(name);
      if (!v) v = env_load(name);
    } else {
      int at = 0;
      v = varlist_find(scope, name, &at);
      if (v) {
        if (function_scope) {
          is_local = true;
          slot = at - n;
        }
      } else {
        if (function_scope) v = varlist_find(global_list(), name);
        if (!v) {
          v = var_new(name, QEL_UNKNOWN, 0);
          at = varlist_append(scope, v);
          if (function_scope) {
            is_local = true;
            slot = at - n;
            locals++;
          }
        }
      }
    }
    if (is_local && slot > 32767) {  // slots are 16-bit
      g_last_visited = t;
      report_error(MSG_OUT_OF_MEMORY);
    }
    mem_free(name);
    if (is_local) {
      t->code = TC_LOCAL;
      t->data.slot = (int16_t)slot;
    } else {
      t->code = TC_VALUE;
      t->data.var = v;
    }
  }
  fn->local_count = (uint16_t)locals;
  fn->prepared = 1;
  if (function_scope) varlist_release(&own_scope);
}
