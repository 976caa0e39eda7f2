// call.cpp - running a call (a script function or a builtin), the chain of
// running calls, and the one-time binding of a script function's names.
//
// A call's arguments are the caller's for the whole call; the CallContext
// lists their handles in argument order.  The host stack is watched: a run
// that recurses too deeply ends with message 71 while there is still room
// to report it.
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
#include "engine/profile.h"
#include "engine/temporaries.h"
#include "engine/tree.h"
#include "frontend/function.h"

using namespace engine;

namespace {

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

bool same_label(const char* a, const char* b) {
  for (;; a++, b++) {
    unsigned char x = (unsigned char)*a, y = (unsigned char)*b;
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
    if (!x) return true;
  }
}

}  // namespace engine

int call_depth() { return g_run.depth; }

CallContext* call_at(int depth) {
  return (depth >= 0 && depth < g_run.depth) ? g_run.chain[depth] : nullptr;
}

namespace {

// Runs the body of the script function fn for the call ctx, compiling it
// at its first call; inlined into run_call, so a script call takes one host
// frame and no virtual dispatch.
[[gnu::always_inline]] inline void run_script(ScriptFunction* fn, CallContext& ctx) {
  if (!fn->prepared) prepare_function(fn);
  if (!fn->tree_state) tree_prepare(fn);
  tree_run(fn, ctx);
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
    if (g_profiling) profile_enter_builtin(e);
    e->handler(ctx);
    if (g_profiling) profile_leave_call();
  }
  g_run.depth--;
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
        if (n == 32768) {  // parameter slots are 16-bit too
          g_last_visited = t;
          report_error(MSG_OUT_OF_MEMORY);
        }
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
